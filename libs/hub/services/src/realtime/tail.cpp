#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::hub::realtime {

namespace {

std::mutex start_hook_mutex;
std::function<void()>& start_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void Tail::set_start_hook(std::function<void()> hook) {
    std::lock_guard lock(start_hook_mutex);
    start_hook() = std::move(hook);
}

void Tail::init() {
    std::function<void()> hook;
    {
        std::lock_guard lock(start_hook_mutex);
        hook = start_hook();
    }
    if (hook) hook();
    auto head = store::events::latest_seq(state_.store());
    // Without a head every event is broadcast; sessions drop what they have.
    if (!head) error::report("realtime tail: ", "no head, starting from the first event: " + head.error().to_string());
    cursor_ = head ? *head : 0;
    // Sessions that subscribed before now never get the events up to here
    // from the channel: the mark tells them to read those from the log.
    rt_->start(cursor_);
}

std::optional<std::size_t> Tail::step() {
    // Nobody to send to: the cursor moves to the head without unpacking the
    // events, which would all be dropped. Receivers are counted after the
    // head is read, so one that subscribes later reads its own head later
    // still and replays everything up to it from the log.
    if (rt_->receivers() == 0) {
        auto head = store::events::latest_seq(state_.store());
        if (head && rt_->receivers() == 0) {
            if (failing_) error::report("realtime tail: ", "reading events again");
            failing_ = false;
            if (*head > cursor_) cursor_ = *head;
            return 0;
        }
    }
    auto page = store::events::since(state_.store(), cursor_, kPage);
    if (!page) {
        // The next step tries again from the same cursor: nothing is lost.
        if (!failing_) error::report("realtime tail: ", "cannot read events, retrying: " + page.error().to_string());
        failing_ = true;
        return std::nullopt;
    }
    if (failing_) error::report("realtime tail: ", "reading events again");
    failing_ = false;
    for (const auto& event : *page) {
        rt_->send(wire(event));
        cursor_ = event.seq;
    }
    return page->size();
}

void Tail::start(const asio::any_io_executor& ex, asio::thread_pool& blocking, std::chrono::milliseconds period) {
    blocking_ = &blocking;
    period_ = period;
    auto strand = asio::make_strand(ex);
    timer_.emplace(strand);
    started_ = true;
    listener_ = state_.store().pool().on_commit([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->wake();
    });
    asio::co_spawn(strand, loop(shared_from_this()), [self = shared_from_this()](std::exception_ptr e) {
        if (e) error::report("realtime tail: ", "ended by an exception");
        self->ended_.set_value();
    });
}

Task<void> Tail::loop(std::shared_ptr<Tail> self) {
    auto init = [&] { self->init(); };
    auto step = [&] { (void)self->step(); };
    co_await run_blocking(*self->blocking_, init);
    auto next = std::chrono::steady_clock::now();
    while (!self->stopping_) {
        self->woken_ = false;
        co_await run_blocking(*self->blocking_, step);
        if (self->stopping_) break;
        // A commit during the step may be after its read: read again.
        if (self->woken_) continue;
        // A page that took longer than the period is followed at once.
        next += self->period_;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;
        self->timer_->expires_at(next);
        co_await self->timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// On the committing thread: the loop's wait ends at once (a wake during a
// step is seen by the loop after it).
void Tail::wake() {
    if (woken_.exchange(true) || !timer_) return;
    asio::post(timer_->get_executor(), [self = shared_from_this()] { self->timer_->cancel(); });
}

void Tail::stop() {
    if (!started_ || stopping_.exchange(true)) return;
    state_.store().pool().end_on_commit(listener_);
    asio::post(timer_->get_executor(), [self = shared_from_this()] { self->timer_->cancel(); });
    ended_.get_future().wait();
}

std::shared_ptr<Tail> tail(const AppState& state, const asio::any_io_executor& ex, asio::thread_pool& blocking) {
    auto t = std::make_shared<Tail>(state);
    t->start(ex, blocking);
    return t;
}

}  // namespace tavlo::hub::realtime
