#pragma once

// The kitchen screens' routes: the board and the status of sent items.
//
//   GET  /kitchen        board      a "kds" device, or staff with use_kitchen; query stationId
//   POST /kitchen/items  set_items  the same; 204
//
// A kitchen display passes on its device alone: no staff session is read,
// and its changes carry no staff id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::kitchen {

// The query of the board.
struct BoardQuery {
    std::optional<std::string> station_id;  // absent: every work area; used as given

    static BoardQuery read(QueryReader& q);
};

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::kitchen
