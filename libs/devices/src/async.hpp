#pragma once

// Coroutine helpers of the transports: racing an operation against a time limit, and running a
// blocking step on a thread pool while the caller waits in a way that can be cancelled.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlo::devices::detail {

namespace asio = boost::asio;

// The operation's result, or nothing when `limit` (an awaitable that ends when time is up) ends
// first; the loser is cancelled and has unwound when this returns.
template <class T>
asio::awaitable<std::optional<T>> first_or_timeout(asio::awaitable<T> op, asio::awaitable<void> limit) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || std::move(limit));
    if (result.index() == 0) co_return std::get<0>(std::move(result));
    co_return std::nullopt;
}

// A thread pool for steps that block (name resolution, device files), shared by every transport.
asio::thread_pool& blocking_pool();

template <class R>
using ReplyChannel =
    asio::experimental::concurrent_channel<asio::system_executor, void(boost::system::error_code, std::optional<R>)>;

template <class R>
asio::awaitable<std::optional<R>> receive(std::shared_ptr<ReplyChannel<R>> channel) {
    co_return co_await channel->async_receive(asio::use_awaitable);
}

// Runs fn() on `pool`; the awaitable gives its result, or nothing when the task threw or was
// dropped unrun. Cancelling the wait leaves the task to finish on its own: fn must own everything
// it touches. Not a coroutine itself, so that fn is moved into the task before anything suspends.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> offload(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    auto channel = std::make_shared<ReplyChannel<R>>(asio::system_executor(), 1);

    // Answers exactly once: with the result, or with nothing if the task is destroyed unrun.
    struct Reply {
        std::shared_ptr<ReplyChannel<R>> channel;
        bool sent = false;
        explicit Reply(std::shared_ptr<ReplyChannel<R>> c) : channel(std::move(c)) {}
        Reply(Reply&& other) noexcept : channel(std::move(other.channel)), sent(std::exchange(other.sent, true)) {}
        Reply& operator=(Reply&&) = delete;
        void send(std::optional<R> value) {
            sent = true;
            channel->try_send(boost::system::error_code{}, std::move(value));
        }
        ~Reply() {
            if (!sent && channel) send(std::nullopt);
        }
    };

    asio::post(pool, [reply = Reply(channel), fn = std::move(fn)]() mutable {
        std::optional<R> value;
        try {
            value.emplace(fn());
        } catch (...) {
        }
        reply.send(std::move(value));
    });
    return receive<R>(std::move(channel));
}

}  // namespace tavlo::devices::detail
