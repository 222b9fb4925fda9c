#pragma once

// The route table: every route of the API is one row, and the router, the
// device scopes and the OpenAPI document are all read from the rows, so a
// route cannot be served undocumented or documented unserved.
//
// A route module is one source file, src/routes/<module>.cpp, with a header
// include/tavlo/hub/routes/<module>.hpp, in namespace
// tavlo::hub::routes::<module>. It declares its handlers and one function
//
//   void add_routes(RouteTable& table);
//
// that adds one row per handler:
//
//   table.add({
//       .method = Method::post,
//       .path = "/ingredients",                 // under /api/v1; {name} matches one segment
//       .handler = create,                      // Task<Response> create(Request&)
//       .operation = openapi::Operation{...},   // see openapi.hpp
//   });
//
// Rows are protected (device authentication, idempotency for POST) unless
// they say .access = Access::open; .body_limit raises the body limit of the
// route; .scopes lets kitchen screens or table tablets call it. The module's
// add_routes is then called once from routes::table() (src/routes/table.cpp),
// and its rows appear in the golden files of the tests
// (libs/hub/tests/README.md says how to regenerate them).

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::hub {

using Handler = std::function<Task<Response>(Request&)>;

// Public routes pass no device authentication and no idempotency layer.
enum class Access { open, device };

// Device kinds that may call a route beyond registers and mobiles, which may
// call every protected route.
namespace scope {
enum Flags : unsigned { none = 0, kds = 1u << 0, table = 1u << 1 };
}

// The body limit of the photo routes.
inline constexpr std::size_t kPhotoBodyLimit = 15'728'640;

struct Route {
    Method method = Method::get;
    std::string path{};  // route template without the API prefix
    Handler handler{};
    Access access = Access::device;
    std::size_t body_limit = kDefaultBodyLimit;
    unsigned scopes = scope::none;
    // The row's documented operation; only /openapi.json and /ws have none.
    std::optional<openapi::Operation> operation{};
    // A POST whose effects all happen in its rq.write transactions, nothing
    // with an effect before the first: the idempotency claim of a new key
    // goes into that transaction, so the request commits once.
    bool claims_in_write = false;
};

class RouteTable {
public:
    // Adds a row. Two rows for one method and template are a programming
    // error and stop the process.
    void add(Route route);
    const std::vector<Route>& rows() const { return rows_; }

private:
    std::vector<Route> rows_;
};

// The API prefix of every route.
inline constexpr std::string_view kApiPrefix = net::kApiPrefix;

namespace routes {

// Every route of the hub, module by module.
RouteTable table();

// The fallback of unmatched paths: 404 "not_found", "No such endpoint".
Task<Response> not_found(Request& rq);
// GET /openapi.json: the document, built anew.
Task<Response> openapi_json(Request& rq);

}  // namespace routes

}  // namespace tavlo::hub
