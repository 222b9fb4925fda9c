/*
 * Takes the hub through its life with the service: connect starts an approval task, tick keeps the
 * channel, heartbeat and menu going while a link is stored, and disconnect or stop ends the work.
 * The methods read the link afresh through link(), so a change counts from the next call.
 * Background tasks sit in slots, the approval in pending_ and the socket and menu tasks in Shared,
 * each under its own mutex. A task is taken out of its slot under the lock, then aborted and,
 * outside the destructor, waited for without it.
 */
#include "tavlo_online/plugin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/menu_sync.hpp"
#include "tavlo_online/reports.hpp"
#include "tavlo_online/socket.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// now + seconds × 1000 without overflow.
std::int64_t expiry(std::int64_t now, std::int64_t seconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Dividing the room that is left avoids multiplying seconds before it is known to fit; this
    // needs a now that is not negative. With now 1,000 and 600 seconds the result is 601,000,
    // while a huge seconds gives max.
    if (seconds > (max - now) / 1000) return max;
    if (seconds < 0 && seconds < (min - now) / 1000) return min;
    return now + seconds * 1000;
}

}  // namespace

std::string configured_url() {
    if (const char* v = std::getenv("TAVLO_ONLINE_URL"); v && core::text::is_valid_utf8(v)) return v;
    return std::string(kDefaultUrl);
}

// Emptying the slots under their locks means a second call finds nothing to abort. The handles are
// returned because abort is not followed by a wait here; wait_all does that where the caller can
// suspend.
std::vector<Task> stop_tasks(Shared& shared) {
    std::vector<Task> stopped;
    {
        std::lock_guard lock(shared.socket_mutex);
        if (shared.socket_task) stopped.push_back(*std::exchange(shared.socket_task, std::nullopt));
    }
    {
        std::lock_guard lock(shared.menu_mutex);
        if (shared.menu_task) stopped.push_back(*std::exchange(shared.menu_task, std::nullopt));
    }
    for (const auto& t : stopped) t.abort();
    shared.online.store(false);
    return stopped;
}

asio::awaitable<void> wait_all(std::vector<Task> tasks) {
    for (const auto& t : tasks) co_await t.wait();
}

std::expected<std::shared_ptr<TavloOnline>, Error> TavloOnline::make(Runtime runtime, std::string base_url,
                                                                     const std::filesystem::path& data_dir,
                                                                     http::Options options) {
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(Error::other(client.error()));
    auto box = TokenBox::load_or_create(data_dir);
    if (!box) return std::unexpected(Error::other("tavlo online: " + box.error()));
    auto shared = std::make_shared<Shared>(std::move(runtime), std::move(*client), *box);
    return std::make_shared<TavloOnline>(std::move(base_url), std::move(shared));
}

std::expected<std::shared_ptr<TavloOnline>, Error> TavloOnline::make_default(Runtime runtime,
                                                                             const std::filesystem::path& data_dir) {
    return make(std::move(runtime), configured_url(), data_dir);
}

// A destructor cannot co_await, so the tasks are aborted but not waited for. The approval task
// holds its own shared_ptr to Shared, which may therefore outlive the plugin.
TavloOnline::~TavloOnline() {
    cancel_pending();
    stop_tasks(*shared_);
}

std::optional<Task> TavloOnline::cancel_pending() const {
    std::optional<std::pair<core::plugin::PendingConnect, Task>> taken;
    {
        std::lock_guard lock(pending_mutex_);
        taken = std::exchange(pending_, std::nullopt);
    }
    if (!taken) return std::nullopt;
    taken->second.abort();
    return taken->second;
}

// The menu push comes first because report may sleep out a retry delay or fail, and neither should
// hold the menu back.
Result<void> TavloOnline::on_event(Ctx ctx, store::events::Event event) const {
    if (menu_sync::affects_menu(event)) schedule_menu_push(shared_, ctx);
    co_return co_await report(std::move(ctx), shared_, std::move(event));
}

// Scheduled orders are sent before the link is looked at, so they go out on an unlinked hub too.
// The rest needs a link.
Result<void> TavloOnline::tick(Ctx ctx) const {
    auto send = [](const store::Store& s) -> std::expected<store::online_orders::DuePass, Error> {
        return store::online_orders::send_due(s, core::id::now_ms());
    };
    auto due = co_await ctx.blocking(std::move(send));
    if (!due) co_return std::unexpected(due.error());
    if (due->failure) log::line("tavlo online: sending scheduled orders: " + due->failure->to_string());
    // Refused orders are tried at every tick, so refused_noted limits the log to the first
    // refusal. Once the order is sent its id is erased, and a later refusal would be written
    // again.
    for (const auto& r : due->refused) {
        bool first = false;
        {
            std::lock_guard lock(shared_->noted_mutex);
            first = shared_->refused_noted.insert(r.online_order_id).second;
        }
        if (first) {
            log::line("tavlo online: scheduled order " + r.online_order_id + " not sent: " + r.reason +
                      "; trying again at every tick");
        }
    }
    for (auto& sent : due->sent) {
        {
            std::lock_guard lock(shared_->noted_mutex);
            shared_->refused_noted.erase(sent.online_order_id);
        }
        if (shared_->runtime.print_sent && !sent.sent_item_ids.empty()) {
            co_await shared_->runtime.print_sent(std::move(sent.order_id), std::move(sent.sent_item_ids));
        }
    }

    auto linked = co_await link(ctx, shared_);
    if (!linked) co_return std::unexpected(linked.error());
    if (!*linked) co_return ok();
    ensure_socket(shared_, ctx);
    cloud::Cloud cloud(shared_->client, (*linked)->link.cloud_url, (*linked)->token);
    // A failed heartbeat is logged and passed to api_answered, where null means success, but it
    // does not end the tick: the menu is still synced, and that result is the tick's.
    auto beat = co_await cloud.heartbeat(shared_->online.load());
    api_answered(*shared_, beat ? nullptr : &beat.error());
    if (!beat) log::line("tavlo online: heartbeat: " + beat.error().to_string());
    co_return co_await sync_menu(ctx, shared_);
}

Result<core::plugin::PluginStatus> TavloOnline::status(Ctx ctx) const {
    auto linked = co_await link(ctx, shared_);
    if (!linked) co_return std::unexpected(linked.error());
    core::plugin::PluginStatus st;
    st.connected = linked->has_value();
    {
        const std::int64_t now = shared_->clock->now_ms();
        std::lock_guard lock(pending_mutex_);
        // A connect that has finished or run out stays in pending_ but is no longer shown; at
        // exactly expires_at it already counts as over.
        if (pending_ && !pending_->second.finished() && pending_->first.expires_at > now) st.pending = pending_->first;
    }
    st.online = st.connected && shared_->online.load();
    // Only a linked hub works with the service.
    if (!st.connected) co_return st;
    auto h = health(*shared_);
    // The events are counted just when something waits. If the count fails, the status is still
    // given, with h.waiting as health left it.
    if (h.waiting_since) {
        auto count = [](const store::Store& s) -> std::expected<std::int64_t, Error> {
            return waiting_reports(s);
        };
        auto waiting = co_await ctx.blocking(std::move(count));
        if (waiting) h.waiting = *waiting;
    }
    st.health = std::move(h);
    co_return st;
}

Result<core::plugin::PendingConnect> TavloOnline::connect(Ctx ctx) const {
    // Waits for the old approval to end, so that it cannot store a link while the new connect is
    // starting.
    if (auto old = cancel_pending()) co_await old->wait();
    auto read = [](const store::Store& s) { return store::setup::location(store::Db(s)); };
    auto location = co_await ctx.blocking(std::move(read));
    if (!location) co_return std::unexpected(Error(location.error()));
    std::optional<std::string> name;
    if (*location) name = (*location)->name;

    cloud::Cloud cloud(shared_->client, base_url_, std::nullopt);
    auto started = co_await cloud.start_connect(name);
    if (!started) co_return std::unexpected(started.error());

    // The service gives seconds, the plugin keeps Unix ms. The poll interval below is clamped to
    // between one second and a day: 0 becomes 1, 5 stays 5 and 100,000 becomes 86,400.
    const std::int64_t expires_at = expiry(shared_->clock->now_ms(), started->expires_in);
    // At least a second between polls, and never a wait the clock cannot hold.
    const auto interval = std::chrono::seconds(std::clamp<std::uint64_t>(started->interval, 1, 86'400));
    core::plugin::PendingConnect pending{started->user_code, started->verify_url, expires_at};

    // The lambda captures copies and the shared_ptr, not this, so the task does not depend on the
    // plugin object or on this coroutine's frame.
    Task task = Task::spawn(shared_->runtime.io, [cloud, code = started->device_code, ctx, interval,
                                                  shared = shared_, expires_at] {
        return approval(cloud, code, ctx, interval, shared, expires_at);
    });
    std::optional<Task> replaced;
    {
        // The slot was emptied at the start, but another connect may have filled it during the
        // calls since. The last to get here keeps the slot, and the earlier task is aborted after
        // the lock is released.
        std::lock_guard lock(pending_mutex_);
        if (pending_) replaced = pending_->second;
        pending_.emplace(pending, task);
    }
    // A connect that ran at the same time loses: one approval task at most.
    if (replaced) replaced->abort();
    co_return pending;
}

Result<void> TavloOnline::cancel_connect(Ctx) const {
    if (auto old = cancel_pending()) co_await old->wait();
    co_return ok();
}

// Unlike disconnect this keeps the stored link, so the hub is still linked at the next start. If
// the link cannot be read, the notice is left out and stop still succeeds.
Result<void> TavloOnline::stop(Ctx ctx) const {
    if (auto old = cancel_pending()) co_await old->wait();
    co_await wait_all(stop_tasks(*shared_));
    auto linked = co_await link(ctx, shared_);
    if (linked && *linked) {
        cloud::Cloud cloud(shared_->client, (*linked)->link.cloud_url, (*linked)->token);
        co_await offline_notice(std::move(cloud), shared_->timing.offline_notice);
    }
    co_return ok();
}

Result<void> TavloOnline::disconnect(Ctx ctx) const {
    // A pending approval must not store a link after it is forgotten.
    if (auto old = cancel_pending()) co_await old->wait();
    // Read before forget, because the service is told at the end with this URL and token.
    auto linked = co_await link(ctx, shared_);
    if (!linked) {
        co_await wait_all(stop_tasks(*shared_));
        co_return std::unexpected(linked.error());
    }
    // Forgotten before the tasks stop: a tick in between finds no link and
    // cannot start the channel again with the old token.
    auto forgotten = co_await forget(ctx);
    // The tasks stop even when forgetting failed. In that case the service is not told, and the
    // caller gets the error.
    co_await wait_all(stop_tasks(*shared_));
    if (!forgotten) co_return forgotten;
    if (*linked) {
        cloud::Cloud cloud(shared_->client, (*linked)->link.cloud_url, (*linked)->token);
        // The link is already forgotten here, so a failure is logged and the disconnect still
        // counts as done.
        auto told = co_await cloud.disconnect();
        if (!told) log::line("tavlo online: disconnect: " + told.error().to_string());
    }
    co_return ok();
}

}  // namespace tavlo::plugins::tavlo_online
