/*
 * Fans events out to receivers through a bounded ring, and tracks which devices are online and
 * which sessions a revocation must reach. A sender writes a slot and wakes the parked receivers;
 * each one reads at its own position, and one that falls behind is told how much it missed.
 * Channel, presence, sessions and settings have a mutex each. Resumptions and revocations are
 * collected under the lock and carried out after it is released.
 */
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <functional>
#include <utility>

#include "tavlo/hub/realtime.hpp"
#include "tavlo/hub/state_inner.hpp"

namespace tavlo::hub::realtime {

namespace detail {

// A suspended recv(): resumed by posting to the executor it waits on.
using Resume = std::function<void()>;

// std::function needs a copyable target and a completion handler may be move-only, so the handler
// sits behind a shared_ptr. It may be called once only. The tracked executor counts as outstanding
// work, so its context doesn't run dry while the wait is parked.
template <class Handler>
std::pair<Resume, asio::any_io_executor> parked(Handler handler) {
    asio::any_io_executor ex =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto held = std::make_shared<Handler>(std::move(handler));
    return {[held] { std::move(*held)(); }, std::move(ex)};
}

// One receiver's place in the channel and its pending wait, if any. Guarded
// by the channel's mutex.
struct Waiter {
    std::uint64_t position = 0;  // of the next value this receiver takes
    // Stays set once set: every later recv() yields Closed.
    bool cancelled = false;
    std::optional<Resume> pending;
    asio::any_io_executor executor;  // keeps the pending wait's executor busy
};

// A ring of the last `capacity` values. Position p lives in slot p % capacity;
// `next` is the position of the next value sent.
struct Channel {
    explicit Channel(std::size_t cap) : capacity(cap), ring(cap) {}

    const std::size_t capacity;
    std::mutex mutex;
    struct Slot {
        std::shared_ptr<const Wire> wire;
        bool start = false;  // the tail's start mark, at wire->seq
    };
    std::vector<Slot> ring;
    std::uint64_t next = 0;
    bool closed = false;
    std::size_t receivers = 0;
    // May still hold a waiter that cancel() has already woken; wake() skips it because its pending
    // is empty.
    std::vector<std::shared_ptr<Waiter>> waiting;

    // Whether recv() of this waiter would not wait; under the lock.
    bool ready(const Waiter& w) const { return w.cancelled || closed || w.position < next; }

    // Call with the lock held. It moves the resumption out and clears pending, so a wait is
    // resumed once even if a send and a cancel both reach it.
    static void wake(const std::shared_ptr<Waiter>& w, std::vector<std::pair<Resume, asio::any_io_executor>>& out) {
        if (!w->pending) return;
        out.emplace_back(std::move(*w->pending), std::move(w->executor));
        w->pending.reset();
        w->executor = {};
    }
};

using Wakeups = std::vector<std::pair<Resume, asio::any_io_executor>>;

// Call without the channel's lock. Posting keeps receiver code off the sender's stack.
void run(Wakeups& wakeups) {
    for (auto& [handler, executor] : wakeups) asio::post(executor, std::move(handler));
}

}  // namespace detail

// ---------------------------------------------------------------- receiver

Receiver::Receiver(std::shared_ptr<detail::Channel> channel, std::uint64_t position)
    : channel_(std::move(channel)), waiter_(std::make_shared<detail::Waiter>()) {
    waiter_->position = position;
}

Receiver::Receiver(Receiver&&) noexcept = default;

// The old subscription moves into a local whose destructor gives up its place in the count. A
// moved-from receiver has no channel, so its destructor does nothing and try_recv() yields Closed.
Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        Receiver old(std::move(*this));
        channel_ = std::move(other.channel_);
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

Receiver::~Receiver() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    assert(!waiter_->pending && "a receiver dropped while waiting");
    --channel_->receivers;
}

// Returns nullopt only when a wait is needed. Cancellation comes before unread values, while
// closing comes after them, so a closed channel is still drained.
std::optional<Receiver::Received> Receiver::try_recv() {
    if (!channel_) return Received{Closed{}};
    auto& ch = *channel_;
    std::lock_guard lock(ch.mutex);
    auto& pos = waiter_->position;
    if (waiter_->cancelled) return Received{Closed{}};
    // With capacity 4, next 10 and position 3, the oldest value kept is 6: the receiver hears
    // Lagged{3} and goes on from 6. The first test keeps the unsigned subtraction from wrapping
    // while the ring is not yet full.
    if (ch.next > ch.capacity && pos < ch.next - ch.capacity) {
        const std::uint64_t oldest = ch.next - ch.capacity;
        const std::uint64_t missed = oldest - pos;
        pos = oldest;
        return Received{Lagged{missed}};
    }
    if (pos < ch.next) {
        const auto& slot = ch.ring[pos % ch.capacity];
        ++pos;
        if (slot.start) return Received{Started{slot.wire->seq}};
        return Received{slot.wire};
    }
    if (ch.closed) return Received{Closed{}};
    return std::nullopt;
}

// A wake-up carries no value; the loop looks again through try_recv(). One recv() at a time, since
// a waiter has room for a single pending wait.
asio::awaitable<Receiver::Received> Receiver::recv() {
    while (true) {
        if (auto got = try_recv()) co_return std::move(*got);
        auto channel = channel_;
        auto waiter = waiter_;
        // Named first: g++ 12 miscompiles a capturing lambda written inside co_await.
        auto park = [channel, waiter](auto handler) {
                auto [resume, ex] = detail::parked(std::move(handler));
                detail::Wakeups now;
                {
                    std::lock_guard lock(channel->mutex);
                    waiter->pending.emplace(std::move(resume));
                    waiter->executor = std::move(ex);
                    // Something may have come between the look and the wait.
                    if (channel->ready(*waiter)) {
                        detail::Channel::wake(waiter, now);
                    } else {
                        channel->waiting.push_back(waiter);
                    }
                }
                detail::run(now);
            };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
    }
}

// The flag is set under the same lock that parks a wait, so a recv() about to park sees it in
// ready() and doesn't sleep on.
void Receiver::cancel() {
    if (!channel_) return;
    detail::Wakeups now;
    {
        std::lock_guard lock(channel_->mutex);
        waiter_->cancelled = true;
        detail::Channel::wake(waiter_, now);
    }
    detail::run(now);
}

// ---------------------------------------------------------------- registry

Realtime::Realtime(std::size_t capacity) : channel_(std::make_shared<detail::Channel>(capacity == 0 ? 1 : capacity)) {}

Realtime::~Realtime() { close(); }

// Starts at next, so the receiver sees only what is sent after this call.
Receiver Realtime::subscribe() {
    std::lock_guard lock(channel_->mutex);
    ++channel_->receivers;
    return Receiver(channel_, channel_->next);
}

void Realtime::send(Wire w) { put(std::move(w), false); }

// Puts a mark in the ring in order with the events; of its Wire only seq is set, and receivers get
// it as Started.
void Realtime::start(std::int64_t head) {
    Wire mark;
    mark.seq = head;
    put(std::move(mark), true);
}

void Realtime::put(Wire w, bool start) {
    auto value = std::make_shared<const Wire>(std::move(w));
    detail::Wakeups now;
    {
        std::lock_guard lock(channel_->mutex);
        // With no receivers the value is dropped and next stays put; a later subscriber couldn't
        // have read it anyway.
        if (channel_->closed || channel_->receivers == 0) return;
        channel_->ring[channel_->next % channel_->capacity] = {std::move(value), start};
        ++channel_->next;
        for (auto& waiter : channel_->waiting) detail::Channel::wake(waiter, now);
        channel_->waiting.clear();
    }
    detail::run(now);
}

// Final: put() drops whatever comes after it. Parked receivers wake and find Closed.
void Realtime::close() {
    detail::Wakeups now;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->closed = true;
        for (auto& waiter : channel_->waiting) detail::Channel::wake(waiter, now);
        channel_->waiting.clear();
    }
    detail::run(now);
}

std::size_t Realtime::receivers() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->receivers;
}

// Counts connections, so a device with two sessions stays online until both have disconnected.
void Realtime::connected(const std::string& device_id) {
    std::lock_guard lock(presence_mutex_);
    ++presence_[device_id];
}

void Realtime::disconnected(const std::string& device_id) {
    std::lock_guard lock(presence_mutex_);
    auto it = presence_.find(device_id);
    if (it == presence_.end()) return;
    if (it->second <= 1) {
        presence_.erase(it);
    } else {
        --it->second;
    }
}

bool Realtime::is_online(std::string_view device_id) const {
    std::lock_guard lock(presence_mutex_);
    return presence_.find(device_id) != presence_.end();
}

// Read this before checking a token and pass it to attach(), which can then tell whether a
// revocation came in between.
std::uint64_t Realtime::revocation_epoch() const {
    std::lock_guard lock(sessions_mutex_);
    return epoch_;
}

// If the caller read epoch 4 and a revocation then made it 5, 5 > 4 refuses the session. A caller
// that read 5 is accepted.
bool Realtime::attach(const std::string& device_id, const std::shared_ptr<Revocable>& session, std::uint64_t epoch) {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = revoked_at_.find(device_id); it != revoked_at_.end() && it->second > epoch) return false;
    sessions_.emplace(device_id, session);
    return true;
}

// Also sweeps out the device's entries whose sessions have already expired.
void Realtime::detach(const std::string& device_id, const Revocable* session) {
    std::lock_guard lock(sessions_mutex_);
    auto [first, last] = sessions_.equal_range(device_id);
    for (auto it = first; it != last;) {
        auto live = it->second.lock();
        if (!live || live.get() == session) {
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// The epoch is recorded and the live sessions gathered under one lock, so a session signing in at
// the same time is either found here or refused by attach(). The strong references keep the
// sessions alive until they are told.
void Realtime::revoke(std::string_view device_id) {
    std::vector<std::shared_ptr<Revocable>> hit;
    {
        std::lock_guard lock(sessions_mutex_);
        revoked_at_[std::string(device_id)] = ++epoch_;
        auto [first, last] = sessions_.equal_range(device_id);
        for (auto it = first; it != last; ++it) {
            if (auto live = it->second.lock()) hit.push_back(std::move(live));
        }
    }
    for (auto& s : hit) s->revoke();
}

void Realtime::set_settings(Settings settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
}

// Returns a copy whose clock is set, falling back to the steady clock; the stored settings stay as
// they were.
Settings Realtime::settings() const {
    std::lock_guard lock(settings_mutex_);
    Settings s = settings_;
    if (!s.clock) s.clock = steady_clock();
    return s;
}

// ---------------------------------------------------------------- per state

std::shared_ptr<Realtime> of(const AppState& state) { return state.inner().realtime; }

}  // namespace tavlo::hub::realtime
