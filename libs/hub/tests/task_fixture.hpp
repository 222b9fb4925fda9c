#pragma once

// Background tasks in tests: a runtime of their own (a network thread and a
// blocking pool), a clock that moves only when the test moves it, and a
// wait for a condition that another thread makes true.

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tavlo/core/id.hpp"
#include "tavlo/hub/task_clock.hpp"
#include "tavlo/plugins/task.hpp"

namespace tavlo::hub::testing {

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

// Polls `done` until it holds or `limit` has passed; its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An io_context on one thread and a blocking pool, for running one task.
class TaskRuntime {
public:
    TaskRuntime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~TaskRuntime() { stop(); }

    boost::asio::any_io_executor io() { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

    // Aborts the task and waits until it has finished.
    static bool abort_and_wait(const plugins::Task& task,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        task.abort();
        return eventually([&] { return task.finished(); }, limit);
    }

    void stop() {
        if (!thread_.joinable()) return;
        pool_.join();
        work_.reset();
        io_.stop();
        thread_.join();
    }

private:
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{2};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace tavlo::hub::testing
