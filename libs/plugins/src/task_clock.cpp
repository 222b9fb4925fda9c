/*
 * Offers a TaskClock that waits on an Asio timer, handed out by real() as one shared instance.
 */
#include "tavlo/plugins/task_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo/core/id.hpp"

namespace tavlo::plugins {

namespace {

class RealClock final : public TaskClock {
public:
    std::int64_t now_ms() const override { return core::id::now_ms(); }
    boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) const override {
        // The timer lives in the coroutine's frame on the awaiting task's executor, and a
        // cancelled wait leaves by exception.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<const TaskClock> TaskClock::real() {
    static const auto clock = std::make_shared<const RealClock>();
    return clock;
}

}  // namespace tavlo::plugins
