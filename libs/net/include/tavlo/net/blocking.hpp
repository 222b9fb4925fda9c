#pragma once

// Running blocking work (SQLite, Argon2, file and device I/O, a browse)
// off the network threads: the coroutine hands the function to a pool and
// resumes on its own executor when it has finished. An exception thrown by
// the function is rethrown in the coroutine.
//
// The hop is not cancellable: the work runs to its end, and an aborted
// caller ends at its next wait.
//
// In coroutines a closure or an aggregate is never built inside a co_await
// expression: g++ 12 relocates such temporaries into the frame bytewise,
// which breaks members that point into themselves (std::string). Name it first.
//
// Only the awaitable is seen here: the posting is compiled once, in
// blocking.cpp, so that every caller's unit stays free of the executor
// machinery.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace tavlo::net {

class WarmPool;

namespace detail {

// Runs work on the pool, then resumes the awaiting coroutine on its executor.
boost::asio::awaitable<void> hop(boost::asio::any_io_executor pool, std::move_only_function<void()> work);
boost::asio::awaitable<void> hop(boost::asio::thread_pool* pool, std::move_only_function<void()> work);
boost::asio::awaitable<void> hop(WarmPool* pool, std::move_only_function<void()> work);

template <class Pool, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Pool pool, F f) {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot result{};
    std::exception_ptr failure;
    auto body = [&]() noexcept {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
            } else {
                result.emplace(f());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    };
    co_await hop(std::move(pool), [&body] { body(); });
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// On an executor (a pool's, a strand's). A template, so that a call with a
// pool never asks whether the incomplete pool converts to an executor.
template <class Executor, class F>
    requires(!std::is_same_v<std::remove_cvref_t<Executor>, boost::asio::thread_pool> &&
             !std::is_same_v<std::remove_cvref_t<Executor>, WarmPool>)
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F f) {
    return detail::run_on(boost::asio::any_io_executor(std::move(pool)), std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
    return detail::run_on(&pool, std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(WarmPool& pool, F f) {
    return detail::run_on(&pool, std::move(f));
}

}  // namespace tavlo::net
