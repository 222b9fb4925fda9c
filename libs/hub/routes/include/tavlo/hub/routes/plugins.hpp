#pragma once

// The built-in plugins as the owner manages them: list them, switch one on
// or off, link it to its cloud account and unlink it again.

#include "tavlo/core/plugin.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/plugins/plugin.hpp"

namespace tavlo::hub::routes::plugins {

// Each reads the plugin's switch (false without a row) in its step, then
// asks the plugin after it, with no transaction spanning the two.
Handler list();
Handler update();
Handler connect();
Handler cancel_connect();
Handler disconnect();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::plugins
