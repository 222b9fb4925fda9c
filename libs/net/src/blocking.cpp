#include "tavlo/net/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <vector>

namespace tavlo::net {

struct Lane::Impl {
    boost::asio::thread_pool thread{1};
    boost::asio::thread_pool::executor_type executor = thread.get_executor();
    std::atomic<int> queued{0};
    std::atomic<bool> running{false};
    std::function<void()> enter;
    std::function<bool()> leave;
    // Callers whose works ended while the lane held their answers; only
    // touched on the lane.
    struct Held {
        std::exception_ptr* failure;
        std::move_only_function<void()> resume;
    };
    std::vector<Held> held;

    // Counted from when it is handed to the lane until it starts; then
    // run, and its caller resumed (by resume) once the lane lets it go:
    // at once when *wrote says that it wrote nothing.
    template <class R>
    auto counted(detail::Work work, R resume, const bool* wrote = nullptr) {
        queued.fetch_add(1, std::memory_order_relaxed);
        return [this, work, resume = std::move(resume), wrote]() mutable {
            queued.fetch_sub(1, std::memory_order_relaxed);
            running.store(true, std::memory_order_relaxed);
            struct Ran {
                std::atomic<bool>& r;
                ~Ran() { r.store(false, std::memory_order_relaxed); }
            } ran{running};
            if (enter) enter();
            work.call(work.closure);
            if (wrote && !*wrote) {
                resume();
            } else {
                held.push_back(Held{work.failure, std::move(resume)});
            }
            if (!leave || !leave()) tell(nullptr);
        };
    }

    void tell(const std::exception_ptr& failure) {
        auto told = std::move(held);
        held.clear();
        for (auto& h : told) {
            if (failure && h.failure) *h.failure = failure;
            h.resume();
        }
    }
};

Lane::Lane() : impl_(std::make_unique<Impl>()) {}

Lane::~Lane() { join(); }

void Lane::join() { impl_->thread.join(); }

void Lane::around(std::function<void()> enter, std::function<bool()> leave) {
    impl_->enter = std::move(enter);
    impl_->leave = std::move(leave);
}

bool Lane::more_waiting() const { return impl_->queued.load(std::memory_order_relaxed) > 0; }

bool Lane::idle() const {
    return impl_->queued.load(std::memory_order_relaxed) == 0 && !impl_->running.load(std::memory_order_relaxed);
}

void Lane::tell_held(std::exception_ptr failure) const { impl_->tell(failure); }

}  // namespace tavlo::net

namespace tavlo::net::detail {

namespace {

namespace asio = boost::asio;

// The coroutine's resumption, posted to its own executor.
template <class Handler>
auto resumer(Handler handler) {
    // The caller's executor stays busy until it has resumed there.
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    return [handler = std::move(handler), back = std::move(back)]() mutable {
        auto ex = back.get_executor();
        asio::post(ex, std::move(handler));
    };
}

template <class Executor>
asio::awaitable<void> hop_to(Executor pool, Work work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool, work](auto handler) {
            asio::post(pool, [work, resume = resumer(std::move(handler))]() mutable {
                work.call(work.closure);
                resume();
            });
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> hop(asio::any_io_executor pool, Work work) { return hop_to(std::move(pool), work); }

asio::awaitable<void> hop(asio::thread_pool* pool, Work work) { return hop_to(pool->get_executor(), work); }

asio::awaitable<void> hop(const Lane* lane, Work work, const bool* wrote) {
    auto& impl = lane->impl();
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&impl, work, wrote](auto handler) {
            asio::post(impl.executor, impl.counted(work, resumer(std::move(handler)), wrote));
        },
        asio::use_awaitable);
}

asio::awaitable<void> hop(asio::thread_pool* pool, Work first, const Lane* lane, Work second, const bool* go) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [pool, first, lane, second, go](auto handler) {
            asio::post(pool->get_executor(), [=, resume = resumer(std::move(handler))]() mutable {
                first.call(first.closure);
                if (!*go) {
                    resume();
                    return;
                }
                // Without a lane the writes follow on this thread.
                if (!lane) {
                    second.call(second.closure);
                    resume();
                    return;
                }
                auto& impl = lane->impl();
                asio::post(impl.executor, impl.counted(second, std::move(resume)));
            });
        },
        asio::use_awaitable);
}

void post(const Lane& lane, std::function<void()> work) {
    auto& impl = lane.impl();
    auto call = std::make_shared<std::function<void()>>(std::move(work));
    // Nobody waits for it: its writes are committed with the works around it.
    const Work run{[](void* f) noexcept { (*static_cast<std::function<void()>*>(f))(); }, call.get()};
    asio::post(impl.executor, impl.counted(run, [call] {}));
}

}  // namespace tavlo::net::detail
