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
    std::mutex mutex;
    std::vector<std::move_only_function<void()>> waiters;
};

}  // namespace detail

// A handle on one background coroutine. Copies share the task; dropping
// every handle leaves the task running on its own.
class Task {
public:
    // Starts f() (a callable returning asio::awaitable<void>) on a strand of
    // the executor. An exception other than the abort is written as a
    // diagnostic line.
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

// Runs f() on the blocking executor and resumes the caller on its own
// executor with f's result. f must not wait on the io_context.
//
// The hop is not cancellable: store work runs to its end, and an aborted
// caller ends at its next wait. (Asio forwards a cancellation into a
// coroutine spawned on another executor through a pointer that may be gone
// by the time the forward runs, so none is connected.)
//
// In coroutines a closure or an aggregate is never built inside a co_await
// expression: g++ 12 relocates such temporaries into the frame bytewise,
// which breaks members that point into themselves (std::string). Name it first.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(const asio::any_io_executor& blocking, F f) {
    using R = std::invoke_result_t<F&>;
    static_assert(std::is_default_constructible_v<R>, "the hop to the blocking pool needs a default-constructible result");
    auto body = [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    return asio::co_spawn(blocking, std::move(body),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace tavlo::plugins
