#pragma once

// Time for background tasks (the hub's and the plugins'): the wall clock
// they compare with stored instants, and the waits between their checks.
// The hub uses the real clocks; a test hands in its own and moves time on
// by hand.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavlo::plugins {

class TaskClock {
public:
    virtual ~TaskClock() = default;
    // Unix milliseconds.
    virtual std::int64_t now_ms() const = 0;
    // Completes after `d` has passed on this clock; ends early, with the
    // abort, when the task is aborted.
    virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const = 0;

    // core::id::now_ms and a steady timer.
    static std::shared_ptr<const TaskClock> real();
};

}  // namespace tavlo::plugins
