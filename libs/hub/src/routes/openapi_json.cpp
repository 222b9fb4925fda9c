/*
 * Answers unknown endpoints with an error and serves the API specification as JSON; neither
 * handler reads the request.
 */
#include "tavlo/hub/openapi.hpp"

#include <nlohmann/json.hpp>
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes {

Task<Response> not_found(Request&) { co_return ApiError::not_found("No such endpoint").to_response(); }

Task<Response> openapi_json(Request&) {
    co_return make_response(Status::ok, openapi::spec_json(), "application/json");
}

}  // namespace tavlo::hub::routes
