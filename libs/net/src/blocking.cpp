#include "tavlo/net/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>

namespace tavlo::net {

struct Lane::Impl {
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    std::atomic<int> queued{0};
    std::function<void()> enter;
    std::function<void()> leave;

    // Counted from when it is handed to the strand until it starts.
    template <class F>
    auto counted(F f) {
        queued.fetch_add(1, std::memory_order_relaxed);
        return [this, f = std::move(f)]() mutable {
            queued.fetch_sub(1, std::memory_order_relaxed);
            if (enter) enter();
            f();
            if (leave) leave();
        };
    }
};

Lane::Lane(boost::asio::thread_pool& pool) : impl_(new Impl{boost::asio::make_strand(pool.get_executor()), {0}, {}, {}}) {}

Lane::~Lane() = default;

void Lane::around(std::function<void()> enter, std::function<void()> leave) {
    impl_->enter = std::move(enter);
    impl_->leave = std::move(leave);
}

bool Lane::more_waiting() const { return impl_->queued.load(std::memory_order_relaxed) > 0; }

}  // namespace tavlo::net

namespace tavlo::net::detail {

namespace {

namespace asio = boost::asio;

// `wrap` may put something around the posted work (the lane counts it).
template <class Executor, class Wrap = std::identity>
asio::awaitable<void> hop_to(Executor pool, Work work, Wrap wrap = {}) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool, work, wrap](auto handler) {
            // The caller's executor stays busy until it has resumed there.
            auto back = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool, wrap([work, handler = std::move(handler), back = std::move(back)]() mutable {
                work.call(work.closure);
                auto ex = back.get_executor();
                asio::post(ex, std::move(handler));
            }));
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> hop(asio::any_io_executor pool, Work work) { return hop_to(std::move(pool), work); }

asio::awaitable<void> hop(asio::thread_pool* pool, Work work) { return hop_to(pool->get_executor(), work); }

asio::awaitable<void> hop(const Lane* lane, Work work) {
    auto& impl = lane->impl();
    return hop_to(impl.strand, work, [&impl](auto f) { return impl.counted(std::move(f)); });
}

asio::awaitable<void> hop(asio::thread_pool* pool, Work first, const Lane* lane, Work second, const bool* go) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool, first, lane, second, go](auto handler) {
            auto back = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(pool->get_executor(), [=, handler = std::move(handler), back = std::move(back)]() mutable {
                first.call(first.closure);
                auto resume = [handler = std::move(handler), back = std::move(back)]() mutable {
                    auto ex = back.get_executor();
                    asio::post(ex, std::move(handler));
                };
                if (!*go) {
                    resume();
                    return;
                }
                auto written = [second, resume = std::move(resume)]() mutable {
                    second.call(second.closure);
                    resume();
                };
                // Without a lane the writes follow on this thread.
                if (!lane) {
                    written();
                    return;
                }
                auto& impl = lane->impl();
                asio::dispatch(impl.strand, impl.counted(std::move(written)));
            });
        },
        asio::use_awaitable);
}

void post(const Lane& lane, std::function<void()> work) {
    auto& impl = lane.impl();
    asio::post(impl.strand, impl.counted(std::move(work)));
}

}  // namespace tavlo::net::detail
