#pragma once

// The built-in plugins as the owner manages them: list them, switch one on
// or off, link it to its cloud account and unlink it again.

#include "tavlo/core/plugin.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/plugins/plugin.hpp"

namespace tavlo::hub::routes::plugins {

// One plugin's switch (false without a row) and its status, in that order:
// the row is read first, then the plugin is asked, with no transaction
// spanning the two.
Task<core::plugin::PluginInfo> info(Request& rq, const tavlo::plugins::Plugin& plugin);
// Whether the plugin's row exists and says enabled.
Task<bool> enabled(Request& rq, const tavlo::plugins::Plugin& plugin);

Task<Response> list(Request& rq);
Task<Response> update(Request& rq);
Task<Response> connect(Request& rq);
Task<Response> cancel_connect(Request& rq);
Task<Response> disconnect(Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::plugins
