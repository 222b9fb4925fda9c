#pragma once

// First-run setup: whether the hub has its restaurant yet, and creating it
// (location, tax rates, owner, fallback work area) exactly once.

#include <optional>

#include "tavlo/core/setup.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::setup {

struct SetupStatus {
    bool completed = false;
    std::optional<core::setup::Location> location;
};
constexpr auto describe(core::json::Tag<SetupStatus>) {
    namespace json = core::json;
    return json::record<SetupStatus>("SetupStatus", json::field("completed", &SetupStatus::completed),
                                     json::field("location", &SetupStatus::location));
}

Handler get();
Handler post();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::setup

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_SETUP_RECORDS(X) \
    X(tavlo::hub::routes::setup::SetupStatus)
TAVLO_HUB_ROUTES_SETUP_RECORDS(TAVLO_JSON_EXTERN)
