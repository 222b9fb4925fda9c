#pragma once

// Background tasks in tests: a runtime of their own (a network thread and a
// blocking pool), a clock that moves only when the test moves it, and a
// wait for a condition that another thread makes true.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <thread>

#include "tavlo/hub/task_clock.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/plugins/testing/fake_clock.hpp"

namespace tavlo::hub::testing {

using plugins::testing::FakeClock;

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
