#pragma once

// A clock for tests of background tasks: time moves only when the test
// moves it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tavlo/core/id.hpp"
#include "tavlo/plugins/task_clock.hpp"

namespace tavlo::plugins::testing {

// Time that passes only by advance(). A sleep ends once the clock has moved
// past its end (it looks every millisecond of real time). With
// `drive_core_clock` the store's own clock (core::id::now_ms) shows the same time.
class FakeClock final : public TaskClock {
public:
    explicit FakeClock(std::int64_t start, bool drive_core_clock = false)
        : now_(start), drive_core_(drive_core_clock) {
        if (drive_core_) core::id::set_test_clock(start);
    }
    ~FakeClock() override {
        if (drive_core_) core::id::set_test_clock(std::nullopt);
    }

    std::int64_t now_ms() const override { return now_.load(); }

    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
        const std::int64_t until = now_.load() + d.count();
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(d);
        }
        ++sleeping_;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{sleeping_};
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (now_.load() < until) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

    void advance(std::chrono::milliseconds d) { set(now_.load() + d.count()); }
    void set(std::int64_t ms) {
        if (drive_core_) core::id::set_test_clock(ms);
        now_.store(ms);
    }
    // The lengths of every sleep begun so far.
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    // How many sleeps have begun.
    std::size_t sleeps_begun() const {
        std::lock_guard lock(mutex_);
        return sleeps_.size();
    }
    // Whether a task is inside a sleep now.
    bool sleeping() const { return sleeping_.load() > 0; }

private:
    std::atomic<std::int64_t> now_;
    bool drive_core_;
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> sleeps_;
    mutable std::atomic<int> sleeping_{0};
};

}  // namespace tavlo::plugins::testing
