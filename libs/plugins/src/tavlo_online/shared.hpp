#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavlo/core/plugin.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/plugins/task_clock.hpp"
#include "tavlo_online/http.hpp"
#include "tavlo_online/token_box.hpp"

namespace tavlo::plugins::tavlo_online {

inline constexpr std::string_view kPluginId = "tavlo_online";

// The waits of the plugin's background work. Tests shorten them.
struct Timing {
    std::chrono::milliseconds menu_delay{3'000};  // a menu request's debounce
    // Reconnecting the push channel: the first wait, its ceiling, and how
    // long a connection must have lived for the waits to start again.
    std::chrono::milliseconds backoff_first{1'000};
    std::chrono::milliseconds backoff_max{60'000};
    std::chrono::milliseconds backoff_reset{60'000};
    // One second of the channel's keep-alive: the default period is 30 of
    // them, the server's activity timeout counts in them.
    std::chrono::milliseconds ping_unit{1'000};
    std::chrono::milliseconds offline_notice{3'000};  // the goodbye heartbeat's limit
    // Order reports the service did not take: the first wait before the
    // next try (doubled per try up to its ceiling), and the longest
    // Retry-After that is waited out.
    std::chrono::milliseconds retry_first{1'000};
    std::chrono::milliseconds retry_max{30'000};
    std::chrono::milliseconds retry_after_max{600'000};
    // Told every reconnect wait before it starts (tests watch the back-off).
    std::function<void(std::chrono::milliseconds)> on_reconnect_wait;
};

// The state that the plugin object shares with its background tasks; it
// lives as long as the longest of them. The two task slots are each behind
// their own mutex, held only to look at, take or replace a handle (and to
// start the task), never two at once and never across a wait.
struct Shared {
    Shared(Runtime rt, std::shared_ptr<http::Client> http, TokenBox tokens)
        : runtime(std::move(rt)), client(std::move(http)), box(tokens) {}

    const Runtime runtime;
    const std::shared_ptr<http::Client> client;
    const TokenBox box;

    std::mutex socket_mutex;
    std::optional<Task> socket_task;  // the push channel
    std::mutex menu_mutex;
    std::optional<Task> menu_task;  // the menu push

    std::atomic<bool> online{false};         // the push channel is subscribed
    std::atomic<bool> menu_requested{true};  // a menu push is wanted

    // Set before any task starts; read only afterwards.
    Timing timing;
    // The approval's clock: its expiry and the waits between its polls.
    std::shared_ptr<const TaskClock> clock = TaskClock::real();

    // True for a whole menu push: two pushes side by side would each write
    // their own copy of the sent photos, so a second sync step skips and
    // leaves its request pending.
    std::atomic<bool> menu_pushing{false};

    // What was already written once: inbox messages that cannot be read
    // (by message id) and scheduled sends refused by a closed work area (by
    // pre-order id).
    std::mutex noted_mutex;
    std::set<std::string, std::less<>> unreadable_noted;
    std::set<std::string, std::less<>> refused_noted;

    // The event whose report could not be delivered: its last wait, when
    // its next try is due, why it failed and since when (Unix ms) reports
    // wait behind it. Written by the event handler, one event at a time.
    std::mutex retry_mutex;
    std::int64_t retry_seq = 0;
    std::chrono::milliseconds retry_wait{0};
    std::chrono::steady_clock::time_point retry_due{};
    std::optional<Error> retry_error;
    std::int64_t waiting_since_ms = 0;

    // What staff are told (health.hpp): how the service's API answered the
    // latest request and since when (Unix ms), the messages not taken, newest
    // first, and whether order updates went untold while not linked.
    std::mutex health_mutex;
    core::plugin::ApiState api = core::plugin::ApiState::unknown;
    std::int64_t api_since = 0;
    std::optional<std::string> api_problem;
    std::deque<core::plugin::RefusedMessage> refused;
    bool unsent_while_unlinked = false;
};

// Aborts the push channel and the menu push and clears `online`. Returns the
// aborted tasks so that an asynchronous caller can wait for their end.
std::vector<Task> stop_tasks(Shared& shared);

// Waits until every task has ended.
asio::awaitable<void> wait_all(std::vector<Task> tasks);

}  // namespace tavlo::plugins::tavlo_online
