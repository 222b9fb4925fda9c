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
//
// Only the awaitable is seen here: the posting is compiled once, in
// blocking.cpp, so that every caller's unit stays free of the executor
// machinery.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace tavlo::net {

// Blocking work that takes turns, on a thread of its own: its work runs
// one at a time on one thread that stays warm (a strand of the pool ran
// each work on whichever thread was free, and the same writes took a
// tenth longer), and work waiting for its turn holds no thread of the pool,
// so the pool's threads stay free for work that does not wait (reads beside
// the writes that take turns in the store anyway).
class Lane {
public:
    Lane();
    ~Lane();
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Runs the work already handed to the lane, then takes no more.
    void join();

    // Called on the lane around each of its works; set before the first.
    // The hub keeps the store's write turn across them. leave answers
    // whether the callers of the works that ended must wait on: their
    // writes are not yet on the disk. They are then told by tell_held.
    void around(std::function<void()> enter, std::function<bool()> leave);
    // On the lane: resumes every caller held so far; with a failure, that
    // is thrown in each instead of its own answer (its writes are gone).
    void tell_held(std::exception_ptr failure) const;
    // Whether work waits behind the one running.
    bool more_waiting() const;
    // Whether nothing runs or waits on the lane.
    bool idle() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// A call of a closure that lives in the caller's frame, and where a
// failure found after it ran is given to the caller.
struct Work {
    void (*call)(void*) noexcept;
    void* closure;
    std::exception_ptr* failure = nullptr;

    template <class C>
    static Work of(C& c, std::exception_ptr* failure = nullptr) {
        return Work{[](void* p) noexcept { (*static_cast<C*>(p))(); }, &c, failure};
    }
};

// Runs work on the pool, then resumes the awaiting coroutine on its executor.
boost::asio::awaitable<void> hop(boost::asio::any_io_executor pool, Work work);
boost::asio::awaitable<void> hop(boost::asio::thread_pool* pool, Work work);
// On the lane; when *wrote says that the work wrote nothing, its caller is
// resumed at once instead of being held for the commit.
boost::asio::awaitable<void> hop(const Lane* lane, Work work, const bool* wrote = nullptr);
// Runs first on the pool; then, when *go, second on the lane; then resumes.
boost::asio::awaitable<void> hop(boost::asio::thread_pool* pool, Work first, const Lane* lane, Work second,
                                 const bool* go);
// Posts work to the lane without waiting for it.
void post(const Lane& lane, std::function<void()> work);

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
    co_await hop(std::move(pool), Work::of(body, &failure));
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// first() gives the answer (engaged) or leaves the request to second(),
// the part that writes; a throw of either ends the run.
template <class F, class G>
boost::asio::awaitable<std::invoke_result_t<G&>> run_then(boost::asio::thread_pool* pool, const Lane* lane, F first,
                                                           G second, bool quick_reads) {
    using R = std::invoke_result_t<G&>;
    std::optional<R> result;
    std::exception_ptr failure;
    bool go = false;
    auto one = [&]() noexcept {
        try {
            result = first();
            go = !result;
        } catch (...) {
            failure = std::current_exception();
        }
    };
    auto two = [&]() noexcept {
        try {
            result.emplace(second());
        } catch (...) {
            failure = std::current_exception();
        }
    };
    // An idle lane reads for its own write: one thread's wake-up less on the way.
    if (quick_reads && lane && lane->idle()) {
        auto both = [&]() noexcept {
            one();
            if (go) two();
        };
        co_await hop(lane, Work::of(both, &failure), &go);
    } else {
        co_await hop(pool, Work::of(one), lane, Work::of(two, &failure), &go);
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

// run_then, then, when second() set *back, third(result) on `back_pool`:
// long work that must not hold the lane (a backup's copy).
template <class F, class G, class H>
boost::asio::awaitable<std::invoke_result_t<G&>> run_then_back(boost::asio::thread_pool* pool, const Lane* lane,
                                                                F first, G second, boost::asio::thread_pool* back_pool,
                                                                H third, const bool* back, bool quick_reads) {
    auto result = co_await run_then(pool, lane, std::move(first), std::move(second), quick_reads);
    if (*back) {
        std::exception_ptr failure;
        auto three = [&]() noexcept {
            try {
                third(result);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        co_await hop(back_pool, Work::of(three));
        if (failure) std::rethrow_exception(failure);
    }
    co_return result;
}

}  // namespace detail

// Reads on the pool, then the writes they lead to on the lane, in one hop:
// the reads never wait for the lane's turn. first() returns
// std::optional<R>: engaged, it is the result and nothing is written;
// second() returns R. quick_reads (no slow check, no big body among them)
// run on the lane itself when it has nothing else to do.
template <class F, class G>
boost::asio::awaitable<std::invoke_result_t<G&>> run_blocking_then(boost::asio::thread_pool& pool, const Lane* lane,
                                                                    F first, G second, bool quick_reads) {
    return detail::run_then(&pool, lane, std::move(first), std::move(second), quick_reads);
}

// The same, and then, when second() set *back, third(R&) on back_pool
// within the same trip.
template <class F, class G, class H>
boost::asio::awaitable<std::invoke_result_t<G&>> run_blocking_then_back(boost::asio::thread_pool& pool, const Lane* lane,
                                                                         F first, G second,
                                                                         boost::asio::thread_pool& back_pool, H third,
                                                                         const bool* back, bool quick_reads) {
    return detail::run_then_back(&pool, lane, std::move(first), std::move(second), &back_pool, std::move(third), back,
                                 quick_reads);
}

// On an executor (a pool's, a strand's). A template, so that a call with a
// pool never asks whether the incomplete pool converts to an executor.
template <class Executor, class F>
    requires(!std::is_same_v<std::remove_cvref_t<Executor>, boost::asio::thread_pool> &&
             !std::is_same_v<std::remove_cvref_t<Executor>, Lane>)
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F f) {
    return detail::run_on(boost::asio::any_io_executor(std::move(pool)), std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F f) {
    return detail::run_on(&pool, std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Lane& lane, F f) {
    return detail::run_on(&lane, std::move(f));
}

}  // namespace tavlo::net
