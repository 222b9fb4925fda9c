#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::plugins {

// How often the loop runs its delivery pass and its tick pass.
struct LoopTiming {
    std::chrono::milliseconds period{1000};
    std::chrono::milliseconds tick_every{30'000};
};

// The built-in plugins, in registration order, and their loop. Copies share
// one immutable list of plugin objects.
class Registry {
public:
    // At most this many events per plugin and pass.
    static constexpr std::int64_t kPageSize = 100;

    Registry(std::vector<PluginPtr> plugins, Runtime runtime);

    // The hub's registry: the online-ordering plugin with its default
    // settings. `data_dir` is the hub's data folder (where the database and
    // the TLS key live); the plugin keeps the key that seals its hub token
    // there. Fails only when the HTTP client or that key cannot be set up,
    // which is a fatal start-up error.
    static std::expected<Registry, Error> builtin(Runtime runtime, const std::filesystem::path& data_dir);

    const std::vector<PluginPtr>& plugins() const { return *plugins_; }
    const Runtime& runtime() const { return runtime_; }

    // The first plugin whose id equals the text byte for byte.
    PluginPtr get(std::string_view id) const;

    // A fresh context for one call of the plugin.
    Ctx ctx(const store::Store& store, const Plugin& plugin) const;

    // The registered plugins whose row says enabled, in registration order.
    asio::awaitable<std::expected<std::vector<PluginPtr>, Error>> enabled(store::Store store) const;

    // One delivery pass: every switched-on plugin gets up to kPageSize events
    // after its cursor; the cursor is saved after each handled event.
    asio::awaitable<std::expected<void, Error>> deliver(store::Store store) const;

    // One tick pass over the switched-on plugins.
    asio::awaitable<std::expected<void, Error>> tick(store::Store store) const;

    // The loop: a delivery pass every period, a tick pass on the first pass
    // and then whenever tick_every has passed since the last one. Never
    // returns; it ends only by being aborted.
    asio::awaitable<void> run(store::Store store, LoopTiming timing = {}) const;

    // Starts run() as a background task on the io executor. The hub keeps
    // the handle and aborts it at shutdown.
    Task start(store::Store store, LoopTiming timing = {}) const;

private:
    std::shared_ptr<const std::vector<PluginPtr>> plugins_;
    Runtime runtime_;
};

}  // namespace tavlo::plugins
