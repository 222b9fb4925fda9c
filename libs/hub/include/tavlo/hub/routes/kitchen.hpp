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
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::kitchen {

// The query of the board.
struct BoardQuery {
    std::optional<std::string> station_id;  // absent: every work area; used as given
};

// Reads the query string: other keys are skipped; stationId given twice is
// the reason text of the plain-text 400 "Failed to deserialize query
// string: <reason>".
std::expected<BoardQuery, std::string> parse_query(std::string_view query_string);

Task<Response> board(Request& rq);
Task<Response> set_items(Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::kitchen
