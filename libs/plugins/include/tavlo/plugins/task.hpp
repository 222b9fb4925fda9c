#pragma once

// Background tasks of the plugins: coroutines on the hub's io_context that
// can be aborted and awaited, and the hop to the blocking pool.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo/net/blocking.hpp"

namespace tavlo::plugins {

namespace asio = boost::asio;

// What the hub hands to the plugins: the executor of its io_context (the
// loop and every plugin task run there) and the executor of its blocking
// pool (every store call runs there, never on a network thread).
struct Runtime {
    // Prints the kitchen tickets of lines a plugin sent to the kitchen on its
    // own (an order's id and the sent lines' ids), called after the send's
    // commit. It reports its own failures; empty in hubs that do not print.
    using PrintSent = std::function<asio::awaitable<void>(std::string order_id, std::vector<std::string> sent_item_ids)>;

    asio::any_io_executor io;
    asio::any_io_executor blocking;
    PrintSent print_sent = {};
};

namespace detail {

struct TaskState {
    explicit TaskState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

    // Called on the strand when the coroutine has ended, however it ended.
    void finish(std::exception_ptr error);

    // Calls done() once the task has finished (at once when it has).
    void when_done(std::move_only_function<void()> done);

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted and cleared only on the strand
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};  // set on the strand before the signal
    std::mutex mutex;
    std::vector<std::move_only_function<void()>> waiters;
};

}  // namespace detail

// A handle on one background coroutine. Copies share the task; dropping
// every handle leaves the task running on its own.
class Task {
public:
    // Starts f() (a callable returning asio::awaitable<void>) on a strand of
    // the executor. An exception that ends a task not aborted is written as
    // a diagnostic line.
    template <class F>
    static Task spawn(const asio::any_io_executor& ex, F f) {
        auto state = std::make_shared<detail::TaskState>(ex);
        asio::co_spawn(state->strand, std::move(f),
                       asio::bind_cancellation_slot(state->signal.slot(),
                                                    [state](std::exception_ptr e) { state->finish(e); }));
        return Task(std::move(state));
    }

    // Ends the task at its next waiting point. Thread-safe; does nothing to a
    // task that has finished.
    void abort() const;

    // Whether the coroutine has ended.
    bool finished() const { return state_->done.load(); }

    // Completes once the task has finished.
    asio::awaitable<void> wait() const {
        auto initiate = [state = state_](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            auto work = asio::make_work_guard(ex);
            state->when_done([h = std::move(handler), work = std::move(work)]() mutable {
                auto target = work.get_executor();
                asio::post(target, [h = std::move(h)]() mutable { std::move(h)(); });
                work.reset();
            });
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
    }

private:
    explicit Task(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::TaskState> state_;
};

// The hop to the blocking pool is the network base's.
using net::run_blocking;

}  // namespace tavlo::plugins
