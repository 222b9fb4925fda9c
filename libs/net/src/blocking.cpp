/*
 * Moves a function to another set of threads and brings the awaiting coroutine back afterwards.
 * The hop overloads differ only in how they post; hop_with packs the work and the resumption into
 * one job, run in that order on the pool.
 */
#include "tavlo/net/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "tavlo/net/warm_pool.hpp"

namespace tavlo::net::detail {

namespace {

namespace asio = boost::asio;

// The coroutine's resumption, posted to its own executor.
template <class Handler>
auto resumer(Handler handler) {
    // The caller's executor stays busy until it has resumed there.
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    // The guard is a member of this closure, so it is released only after the post below has
    // queued the handler, leaving no gap in which the executor looks idle.
    return [handler = std::move(handler), back = std::move(back)]() mutable {
        auto ex = back.get_executor();
        asio::post(ex, std::move(handler));
    };
}

// Posts work with post, then resumes the coroutine where it was.
template <class Post>
asio::awaitable<void> hop_with(Post post, std::move_only_function<void()> work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [post](auto handler, std::move_only_function<void()> w) mutable {
            post([w = std::move(w), resume = resumer(std::move(handler))]() mutable {
                // Must not throw, or the resumption below is skipped; run_on sees to this by
                // catching inside its noexcept body.
                w();
                resume();
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace

asio::awaitable<void> hop(WarmPool* pool, std::move_only_function<void()> work) {
    return hop_with([pool](auto f) { pool->post(std::move(f)); }, std::move(work));
}

asio::awaitable<void> hop(asio::any_io_executor pool, std::move_only_function<void()> work) {
    return hop_with([pool](auto f) { asio::post(pool, std::move(f)); }, std::move(work));
}

asio::awaitable<void> hop(asio::thread_pool* pool, std::move_only_function<void()> work) {
    return hop(asio::any_io_executor(pool->get_executor()), std::move(work));
}

}  // namespace tavlo::net::detail
