/*
 * Serves the staff endpoints that list plugins, switch them on or off and link them to an account.
 * A handler works in two stages: a step that finds the plugin and reads or writes its stored flag
 * on the step's own connection, then a returned coroutine that talks to the plugin and builds the
 * answer. That connection is not passed on, so whatever the coroutine needs from the store is
 * captured as a plain value. Most answers end in `info`, which joins the captured flag with a
 * status asked of the plugin at that moment.
 */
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
    // `param(0)` is the `{id}` of the path, so this suits just the routes that have one. The
    // handlers call it inside their step, which means an unknown id ends in 404 before anything is
    // stored or the plugin is called.
    auto plugin = rq.state().plugins().get(rq.param(0));
    if (!plugin) throw ApiError::not_found("No such plugin");
    return plugin;
}

// The context is built from the hub's store handle, not from the step's connection, so it can
// still be made in the coroutine that runs afterwards. Each plugin call gets a fresh one.
tavlo::plugins::Ctx ctx(const Request& rq, const tavlo::plugins::Plugin& plugin) {
    return rq.state().plugins().ctx(rq.state().store(), plugin);
}

// Whether the plugin is switched on, read on the step's connection.
bool enabled_in(store::Db db, const tavlo::plugins::Plugin& plugin) {
    // There are three outcomes: a store error is thrown, a plugin with no stored row counts as
    // off, and a row gives its own flag. A plugin nobody has switched on yet therefore reads as
    // false instead of failing.
    auto stored = store::plugins::get(db, std::string(plugin.id()));
    if (!stored) throw api_error(stored.error());
    return *stored && (*stored)->enabled;
}

// The plugin's state as the API shows it, asked of the plugin after the step.
Task<PluginInfo> info(const Request& rq, const tavlo::plugins::Plugin& plugin, bool enabled) {
    // `enabled` comes from the caller and is not read again, so the answer shows the flag as the
    // step saw or set it. An error from `status` fails the request but does not undo what the step
    // stored.
    auto status = co_await plugin.status(ctx(rq, plugin));
    if (!status) throw api_error(status.error());
    PluginInfo out;
    out.id = std::string(plugin.id());
    out.enabled = enabled;
    out.status = std::move(*status);
    co_return out;
}

// After the step: the plugin's state.
StepAnswer answer_info(PluginPtr plugin, bool enabled) {
    // The empty first member says that the step has no response of its own; the coroutine makes
    // it, which is why its `Response` parameter is left unnamed.
    return {{}, [plugin = std::move(plugin), enabled](Request& r, Response) -> Task<Response> {
                co_return json_answer(co_await info(r, *plugin, enabled));
            }};
}

}  // namespace

Handler list() {
    return own_run([](Request& rq, store::Db db) -> StepAnswer {
        std::vector<std::pair<PluginPtr, bool>> all;
        // All flags are read now, while the connection is at hand, and paired with their plugin,
        // for example (A, true) and (B, false). The coroutine below then needs no database read of
        // its own for them.
        for (const auto& plugin : rq.state().plugins().plugins()) all.emplace_back(plugin, enabled_in(db, *plugin));
        return {{}, [all = std::move(all)](Request& r, Response) -> Task<Response> {
                    std::vector<PluginInfo> out;
                    // Plugins are asked one after another, so the answer keeps the registry's
                    // order and the waiting times add up. One status error fails the whole list.
                    for (const auto& [plugin, on] : all) out.push_back(co_await info(r, *plugin, on));
                    co_return json_answer(out);
                }};
    });
}

Handler update() {
    return write<UpdatePluginInput>([](store::Transaction& tx, const Call& c, UpdatePluginInput input) -> StepAnswer {
        const Request& rq = c.rq;
        const CurrentStaff& me = c.staff();
        auto plugin = find(rq);
        // The flag is written before the plugin hears of the change, together with the staff
        // member who made it. A store error leaves by the throw, so no coroutine is returned and
        // `stop` is not called.
        if (auto r = store::plugins::set_enabled(tx, std::string(plugin->id()), input.enabled, me.id); !r)
            throw api_error(r.error());
        // The handle is moved out only here because `set_enabled` above still reads the id through
        // it. Switching on makes no start call from this handler; the plugin is just asked for its
        // status.
        if (input.enabled) return answer_info(std::move(plugin), true);
        return {{}, [plugin = std::move(plugin)](Request& r, Response) -> Task<Response> {
                    // Switching off is committed; a plugin that cannot stop
                    // cleanly only says so.
                    auto stopped = co_await plugin->stop(ctx(r, *plugin));
                    if (!stopped) error::report("plugin stop: ", stopped.error().to_string());
                    co_return json_answer(co_await info(r, *plugin, false));
                }};
    });
}

Handler connect() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            auto plugin = find(rq);
            // The flag is checked in the step, so a plugin that is off is refused with 409 before
            // its `connect` runs and could contact the account.
            if (!enabled_in(tx, *plugin)) throw ApiError(Status::conflict, "plugin_disabled", "Turn the plugin on first");
            return {{}, [plugin = std::move(plugin)](Request& r, Response) -> Task<Response> {
                        // On success the answer is what the plugin returned for the pending
                        // connection, not a `PluginInfo`: the link still waits for approval, and
                        // its later state is seen through the list.
                        auto pending = co_await plugin->connect(ctx(r, *plugin));
                        if (!pending) throw api_error(pending.error());
                        co_return json_answer(*pending);
                    }};
        },
        false);
}

Handler cancel_connect() {
    return own_run([](Request& rq, store::Db) -> StepAnswer {
        // The capture calls `find` while the step is still running, so a wrong id is a 404 from
        // the step. The on/off flag is not looked at: a pending connection can be cancelled even
        // if the plugin was switched off meanwhile.
        return {{}, [plugin = find(rq)](Request& r, Response) -> Task<Response> {
                    auto done = co_await plugin->cancel_connect(ctx(r, *plugin));
                    if (!done) throw api_error(done.error());
                    co_return no_content();
                }};
    });
}

Handler disconnect() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            auto plugin = find(rq);
            // The flag is read only to be shown in the answer. Unlike connecting, unlinking does
            // not require the plugin to be on, and it leaves the flag as it was.
            const bool on = enabled_in(tx, *plugin);
            return {{}, [plugin = std::move(plugin), on](Request& r, Response) -> Task<Response> {
                        auto done = co_await plugin->disconnect(ctx(r, *plugin));
                        if (!done) throw api_error(done.error());
                        // The status is asked after `disconnect` has returned, so the answer
                        // describes the plugin as unlinking left it.
                        co_return json_answer(co_await info(r, *plugin, on));
                    }};
        },
        false);
}

void add_routes(RouteTable& table) {
    // This and the routes below all require a staff identity with `manage_settings`, reading the
    // list included.
    table.add({
        .method = Method::get,
        .path = "/plugins",
        .handler = list(),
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
        .handler = update(),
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
        .handler = connect(),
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
    // Shares its path with the route that starts connecting; the method alone tells them apart,
    // POST to begin and DELETE to give up.
    table.add({
        .method = Method::delete_,
        .path = "/plugins/{id}/connect",
        .handler = cancel_connect(),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
        .operation =
            openapi::Operation{
                .id = "cancelPluginConnect",
                .tag = "plugins",
                .summary = "Stops waiting for the owner's approval.",
                .responses = {openapi::empty(204), openapi::error(404)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/plugins/{id}/disconnect",
        .handler = disconnect(),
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
