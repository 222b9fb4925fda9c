#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/task.hpp"
#include "tavlo_online/http.hpp"
#include "tavlo_online/token_box.hpp"

namespace tavlo::plugins::tavlo_online {

inline constexpr std::string_view kPluginId = "tavlo_online";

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
};

// Aborts the push channel and the menu push and clears `online`. Returns the
// aborted tasks so that an asynchronous caller can wait for their end.
std::vector<Task> stop_tasks(Shared& shared);

// Waits until every task has ended.
asio::awaitable<void> wait_all(std::vector<Task> tasks);

}  // namespace tavlo::plugins::tavlo_online
