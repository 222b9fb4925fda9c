#pragma once

// Running blocking work (SQLite, Argon2, file and device I/O, a browse)
// off the network threads: the coroutine hands the function to the blocking
// pool and resumes on its own executor when it has finished. An exception
// thrown by the function is rethrown in the coroutine.
//
// The hop is not cancellable: the work runs to its end, and an aborted
// caller ends at its next wait.
//
// In coroutines a closure or an aggregate is never built inside a co_await
// expression: g++ 12 relocates such temporaries into the frame bytewise,
// which breaks members that point into themselves (std::string). Name it first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavlo::net {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F f) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    Slot result{};
    std::exception_ptr failure;
    auto self = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
            auto work = asio::make_work_guard(self);
            asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    failure = std::current_exception();
                }
                auto back = work.get_executor();
                asio::post(back, std::move(handler));
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
    return run_blocking(boost::asio::any_io_executor(pool.get_executor()), std::move(f));
}

}  // namespace tavlo::net
