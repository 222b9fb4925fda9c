/*
 * Drives the built-in plugins: run() repeats a delivery pass and, less often, a tick pass. Both
 * passes first ask enabled() which plugins are switched on, so a change takes effect with the next
 * pass. The registry's store calls hop to the blocking pool, while plugins are awaited one after
 * another on the loop's executor. An error returned by a plugin is logged and the pass goes on to
 * the next one; a store error ends the pass, and pass() logs it so that the loop continues.
 */
#include "tavlo/plugins/registry.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavlo/plugins/log.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo_online/plugin.hpp"

namespace tavlo::plugins {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
std::expected<T, Error> lift(std::expected<T, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return std::move(*r);
}

// There is no value to move out of a void result, so this overload is chosen over the template for
// it.
std::expected<void, Error> lift(std::expected<void, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return {};
}

// Runs one pass of the loop and logs its failure, or what it threw. A failure
// caught while the loop is being aborted ends the loop: answers true then.
asio::awaitable<bool> pass(asio::awaitable<std::expected<void, Error>> step, std::string_view what) {
    // Kept as text until after the try block, because co_await is not allowed inside a catch
    // handler and the abort check below needs it.
    std::optional<std::string> failure;
    try {
        auto r = co_await std::move(step);
        if (!r) failure = r.error().to_string();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure) co_return false;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return true;
    log::line(std::string(what) + " failed: " + *failure);
    co_return false;
}

}  // namespace

Registry::Registry(std::vector<PluginPtr> plugins, Runtime runtime)
    : plugins_(std::make_shared<const std::vector<PluginPtr>>(std::move(plugins))), runtime_(std::move(runtime)) {}

std::expected<Registry, Error> Registry::builtin(Runtime runtime, const std::filesystem::path& data_dir) {
    auto online = tavlo_online::TavloOnline::make_default(runtime, data_dir);
    if (!online) return std::unexpected(online.error());
    return Registry({std::move(*online)}, std::move(runtime));
}

PluginPtr Registry::get(std::string_view id) const {
    for (const auto& p : *plugins_) {
        if (p->id() == id) return p;
    }
    return nullptr;
}

Ctx Registry::ctx(const store::Store& store, const Plugin& plugin) const {
    return Ctx(store, plugin.id(), runtime_.blocking);
}

asio::awaitable<std::expected<std::vector<PluginPtr>, Error>> Registry::enabled(store::Store store) const {
    auto list = [store] { return store::plugins::list(store::Db(store)); };
    auto rows = co_await run_blocking(runtime_.blocking, std::move(list));
    if (!rows) co_return std::unexpected(Error(rows.error()));
    // The transparent comparison lets contains() take the plugin's string_view without building a
    // string.
    std::set<std::string, std::less<>> on;
    for (const auto& row : *rows) {
        if (row.enabled) on.insert(row.id);
    }
    std::vector<PluginPtr> out;
    // Walking the registered plugins instead of the rows keeps registration order, skips rows that
    // no plugin claims and treats a plugin without a row as off.
    for (const auto& p : *plugins_) {
        if (on.contains(p->id())) out.push_back(p);
    }
    co_return out;
}

asio::awaitable<std::expected<void, Error>> Registry::deliver(store::Store store) const {
    auto plugins = co_await enabled(store);
    if (!plugins) co_return std::unexpected(plugins.error());
    for (const auto& plugin : *plugins) {
        const Ctx context = ctx(store, *plugin);
        const std::string id(plugin->id());
        auto fetch = [store, id]() -> std::expected<std::vector<store::events::Event>, Error> {
            auto cursor = store::plugins::cursor(store::Db(store), id);
            if (!cursor) return std::unexpected(Error(cursor.error()));
            // A plugin without a saved cursor starts from 0. With 250 events waiting and no
            // failures, three passes handle 100, 100 and 50.
            return lift(store::events::since(store::Db(store), cursor->value_or(0), kPageSize));
        };
        auto page = co_await run_blocking(runtime_.blocking, std::move(fetch));
        if (!page) co_return std::unexpected(page.error());
        for (auto& event : *page) {
            // Read before the event is moved into on_event().
            const std::int64_t seq = event.seq;
            auto handled = co_await plugin->on_event(context, std::move(event));
            if (!handled) {
                log::line("plugin " + id + " failed on event " + std::to_string(seq) + ": " + handled.error().to_string());
                // Leaves the cursor on the last handled event. If 5 succeeds and 6 fails, the
                // cursor stays at 5 and the next pass offers 6 again; going on to 7 would save a
                // later cursor and lose 6.
                break;
            }
            auto save = [store, id, seq] {
                return lift(store::transact(store, [&](store::Tx tx) { return store::plugins::set_cursor(tx, id, seq); }));
            };
            // Saved only after the plugin has succeeded, so a stop between the two steps repeats
            // the event rather than dropping it.
            auto saved = co_await run_blocking(runtime_.blocking, std::move(save));
            if (!saved) co_return std::unexpected(saved.error());
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Registry::tick(store::Store store) const {
    auto plugins = co_await enabled(store);
    if (!plugins) co_return std::unexpected(plugins.error());
    for (const auto& plugin : *plugins) {
        auto r = co_await plugin->tick(ctx(store, *plugin));
        if (!r) log::line("plugin " + std::string(plugin->id()) + " tick failed: " + r.error().to_string());
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<void> Registry::run(store::Store store, LoopTiming timing) const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Already due, so the first pass starts without waiting a period.
    auto next = Clock::now();
    std::optional<Clock::time_point> last_tick;
    for (;;) {
        timer.expires_at(next);
        // An abort during this wait throws, which ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        // A tick taken late (a slow pass) sets the beat anew from now, so
        // missed ticks are never made up in a burst.
        const auto taken = Clock::now();
        // With a period of 1000 ms and a beat due at 5000, waking at 5200 keeps the beat and gives
        // 6000, while waking at 6300 gives 7300.
        next = taken >= next + timing.period ? taken + timing.period : next + timing.period;

        if (co_await pass(deliver(store), "plugin delivery")) co_return;

        const auto now = Clock::now();
        if (last_tick && now - *last_tick < timing.tick_every) continue;
        // Set before the pass runs, so the interval counts from start to start and a failed tick
        // pass also waits for the next one.
        last_tick = now;
        if (co_await pass(tick(store), "plugin ticks")) co_return;
    }
}

Task Registry::start(store::Store store, LoopTiming timing) const {
    // The closure owns a copy of the registry, which run() refers to for as long as it lives, so
    // the loop does not depend on the object start() was called on.
    return Task::spawn(runtime_.io, [self = *this, store = std::move(store), timing]() { return self.run(store, timing); });
}

}  // namespace tavlo::plugins
