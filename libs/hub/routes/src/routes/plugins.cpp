#include "tavlo/hub/routes/plugins.hpp"

#include <string>

#include "adapter.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/plugins.hpp"

namespace tavlo::hub::routes::plugins {

namespace {

using core::plugin::PendingConnect;
using core::plugin::PluginInfo;
using core::plugin::UpdatePluginInput;
using staff_auth::CurrentStaff;
using staff_auth::Permission;
using tavlo::plugins::PluginPtr;

// The plugin the path names, compared byte for byte.
PluginPtr find(const Request& rq) {
    auto plugin = rq.state().plugins().get(rq.param(0));
    if (!plugin) throw ApiError::not_found("No such plugin");
    return plugin;
}

tavlo::plugins::Ctx ctx(const Request& rq, const tavlo::plugins::Plugin& plugin) {
    return rq.state().plugins().ctx(rq.state().store(), plugin);
}

Task<std::optional<store::plugins::PluginRow>> row(Request& rq, const tavlo::plugins::Plugin& plugin) {
    const std::string id(plugin.id());
    auto read = [&id](store::Db db) { return store::plugins::get(db, id); };
    co_return co_await rq.run(std::move(read));
}

}  // namespace

Task<core::plugin::PluginInfo> info(Request& rq, const tavlo::plugins::Plugin& plugin) {
    auto stored = co_await row(rq, plugin);
    auto status = co_await plugin.status(ctx(rq, plugin));
    if (!status) throw api_error(status.error());
    PluginInfo out;
    out.id = std::string(plugin.id());
    out.enabled = stored && stored->enabled;
    out.status = std::move(*status);
    co_return out;
}

Task<bool> enabled(Request& rq, const tavlo::plugins::Plugin& plugin) {
    auto stored = co_await row(rq, plugin);
    co_return stored && stored->enabled;
}

Task<Response> list(Request& rq) {
    permit(rq);
    std::vector<PluginInfo> out;
    for (const auto& plugin : rq.state().plugins().plugins()) out.push_back(co_await info(rq, *plugin));
    co_return json_answer(out);
}

Task<Response> update(Request& rq) {
    const CurrentStaff& me = staff_of(rq);
    auto input = co_await rq.body<UpdatePluginInput>();
    permit(rq);
    auto plugin = find(rq);
    const std::string id(plugin->id());
    const std::optional<std::string> staff_id = me.id;
    auto change = [&](store::Transaction& tx) {
        return store::plugins::set_enabled(tx, id, input.enabled, staff_id);
    };
    co_await rq.write(std::move(change));
    if (!input.enabled) {
        // Switching off is committed; a plugin that cannot stop cleanly
        // only says so.
        auto stopped = co_await plugin->stop(ctx(rq, *plugin));
        if (!stopped) error::report("plugin stop: ", stopped.error().to_string());
    }
    co_return json_answer(co_await info(rq, *plugin));
}

Task<Response> connect(Request& rq) {
    permit(rq);
    auto plugin = find(rq);
    if (!co_await enabled(rq, *plugin)) {
        throw ApiError(Status::conflict, "plugin_disabled", "Turn the plugin on first");
    }
    auto pending = co_await plugin->connect(ctx(rq, *plugin));
    if (!pending) throw api_error(pending.error());
    co_return json_answer(*pending);
}

Task<Response> cancel_connect(Request& rq) {
    permit(rq);
    auto plugin = find(rq);
    auto done = co_await plugin->cancel_connect(ctx(rq, *plugin));
    if (!done) throw api_error(done.error());
    co_return no_content();
}

Task<Response> disconnect(Request& rq) {
    permit(rq);
    auto plugin = find(rq);
    auto done = co_await plugin->disconnect(ctx(rq, *plugin));
    if (!done) throw api_error(done.error());
    co_return json_answer(co_await info(rq, *plugin));
}

void add_routes(RouteTable& table) {
    table.add({
        .method = Method::get,
        .path = "/plugins",
        .handler = list,
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "listPlugins",
                .tag = "plugins",
                .summary = "The plugins this hub ships, on or off, and where each stands with its account.",
                .responses = {openapi::reply_array<PluginInfo>(200)},
            },
    });
    table.add({
        .method = Method::patch,
        .path = "/plugins/{id}",
        .handler = update,
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "updatePlugin",
                .tag = "plugins",
                .summary = "Turns a plugin on or off. It sees events from when it was first turned\n"
                           "on; off stops its background work (it stays connected).",
                .request = openapi::body<UpdatePluginInput>(),
                .responses = {openapi::reply<PluginInfo>(200), openapi::error(404)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/plugins/{id}/connect",
        .handler = connect,
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "connectPlugin",
                .tag = "plugins",
                .summary = "Starts connecting the plugin to its account: show the code and open\n"
                           "`verifyUrl`; it connects once the owner approves there.",
                .responses = {openapi::reply<PendingConnect>(200),
                              openapi::error(409, "`plugin_disabled`, `plugin_unsupported`"),
                              openapi::error(502, "`plugin_cloud_unreachable`")},
            },
    });
    table.add({
        .method = Method::delete_,
        .path = "/plugins/{id}/connect",
        .handler = cancel_connect,
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "cancelPluginConnect",
                .tag = "plugins",
                .summary = "Stops waiting for the owner's approval.",
                .responses = {openapi::empty(204)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/plugins/{id}/disconnect",
        .handler = disconnect,
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "disconnectPlugin",
                .tag = "plugins",
                .summary = "Unlinks the plugin from its account (here and, when reachable, there).",
                .responses = {openapi::reply<PluginInfo>(200), openapi::error(409)},
            },
    });
}

}  // namespace tavlo::hub::routes::plugins
