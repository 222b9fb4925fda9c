#pragma once

// The hub's route table: every route module's rows, in the order of the
// document's tags.
//
// A route module is one source file, src/routes/<module>.cpp, with a header
// include/tavlo/hub/routes/<module>.hpp, in namespace
// tavlo::hub::routes::<module>. It declares its handlers and one function
//
//   void add_routes(RouteTable& table);
//
// that adds one row per handler (tavlo/hub/route.hpp says what a row holds).
// Most handlers are made by the adapter of src/routes/adapter.hpp from a
// plain function of the identity, the ids, the query record and the body.
// The module's add_routes is then called once from routes::table()
// (src/routes/table.cpp), and its rows appear in the golden files of the
// tests (libs/hub/tests/README.md says how to regenerate them).

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"

namespace tavlo::hub {

// The body limit of the photo routes.
inline constexpr std::size_t kPhotoBodyLimit = 15'728'640;

namespace routes {

// Every route of the hub, module by module.
RouteTable table();

// GET /openapi.json: the document, built anew.
Task<Response> openapi_json(Request& rq);

}  // namespace routes

namespace openapi {

// The document of the hub's own route table, as a value and as text.
nlohmann::ordered_json document();
std::string spec_json();

}  // namespace openapi

}  // namespace tavlo::hub
