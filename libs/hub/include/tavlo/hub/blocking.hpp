#pragma once

// Running blocking work (SQLite, Argon2, file I/O) off the network threads:
// the coroutine hands the function to the blocking pool and resumes on its
// own executor when it has finished. An exception thrown by the function is
// rethrown in the coroutine.

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "tavlo/hub/http.hpp"

namespace tavlo::hub {

template <class F>
Task<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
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

}  // namespace tavlo::hub
