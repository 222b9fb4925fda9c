/*
 * Builds the OpenAPI document from the hub's own route table, as a JSON value or as text, and
 * serves that text as a route's answer.
 */
#include "tavlo/hub/openapi.hpp"

#include <nlohmann/json.hpp>
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub {

namespace openapi {

nlohmann::ordered_json document() { return document(routes::table()); }

std::string spec_json() { return spec_json(routes::table()); }

}  // namespace openapi

namespace routes {

Task<Response> openapi_json(Request&) {
    co_return make_response(Status::ok, openapi::spec_json(), "application/json");
}

}  // namespace routes

}  // namespace tavlo::hub
