/*
 * Limits how often a PIN can be tried for one key. reserve counts a check as in flight before it
 * runs, and the Reservation it returns settles that count once, as succeeded, failed or abandoned.
 * Reaching kMaxFailures locks the key for kLockMs. Known and unknown keys live in separate maps
 * under one mutex, and a Reservation points back to its table, which must outlive it.
 */
#include "tavlo/hub/pin_attempts.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "tavlo/net/token.hpp"

namespace tavlo::hub::staff_auth {

namespace {

enum Outcome { kAbandoned, kSucceeded, kFailed };

// An idle entry says no more than a missing one, so it can be dropped at any time.
bool idle(const auto& a, std::int64_t now) {
    return a.in_flight == 0 && a.failures == 0 && a.locked_until <= now;
}

}  // namespace

// Emptying the source's table pointer keeps its destructor from settling the same check again.
PinAttempts::Reservation::Reservation(Reservation&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), kind_(other.kind_), key_(std::move(other.key_)),
      now_(other.now_) {}

PinAttempts::Reservation::~Reservation() {
    // A check left early, for instance by an exception, gives back its place without counting as a
    // failure.
    if (table_) table_->resolve(*this, kAbandoned);
}

void PinAttempts::Reservation::succeed() {
    assert(table_ && "reservation resolved twice");
    // The pointer is cleared before the call, so the destructor finds nothing left to settle.
    std::exchange(table_, nullptr)->resolve(*this, kSucceeded);
}

void PinAttempts::Reservation::fail() {
    assert(table_ && "reservation resolved twice");
    std::exchange(table_, nullptr)->resolve(*this, kFailed);
}

// Unknown keys come from clients and may be long: only their digest is kept.
std::string PinAttempts::stored_key(Kind kind, std::string_view key) {
    return kind == Kind::known ? std::string(key) : net::hash_token(key);
}

std::optional<std::int64_t> PinAttempts::locked_for(Kind kind, std::string_view key, std::int64_t now) const {
    const auto k = stored_key(kind, key);
    std::lock_guard lock(mu_);
    const auto& m = map(kind);
    auto it = m.find(k);
    if (it == m.end() || it->second.locked_until <= now) return std::nullopt;
    return it->second.locked_until - now;
}

std::expected<PinAttempts::Reservation, PinAttempts::Refused> PinAttempts::reserve(Kind kind, std::string_view key,
                                                                                   std::int64_t now) {
    auto k = stored_key(kind, key);
    std::lock_guard lock(mu_);
    auto& m = map(kind);
    auto it = m.find(k);
    if (it != m.end()) {
        auto& a = it->second;
        if (a.locked_until > now) return std::unexpected(Refused{a.locked_until - now});
        // Running checks count as if they will fail. Were the limit 5, 3 failures and 2 running
        // checks would refuse the next, so parallel guesses cannot pass the limit.
        if (a.failures + a.in_flight >= kMaxFailures) return std::unexpected(Refused{kBusyRetryMs});
    } else {
        auto& slot = sweep_at_[kind == Kind::known ? 0 : 1];
        if (m.size() >= slot) {
            sweep(m, now);
            // The next sweep waits until the map has doubled: 100 entries left means a sweep at
            // 200. This spreads the cost of full scans over many inserts.
            slot = std::max<std::size_t>(64, 2 * m.size());
        }
        if (kind == Kind::unknown && m.size() >= kUnknownCapacity && !make_room(m, now))
            return std::unexpected(Refused{kBusyRetryMs});
        // k is copied here because the Reservation takes the original below.
        it = m.emplace(k, Attempt{}).first;
    }
    auto& a = it->second;
    ++a.in_flight;
    // A counter instead of the clock gives every use a distinct rank for make_room.
    a.touched = ++tick_;
    return Reservation(this, kind, std::move(k), now);
}

std::size_t PinAttempts::size(Kind kind) const {
    std::lock_guard lock(mu_);
    return map(kind).size();
}

void PinAttempts::sweep(Map& m, std::int64_t now) {
    std::erase_if(m, [now](const auto& e) { return idle(e.second, now); });
}

// Frees one slot of a full table: idle entries first, else the least
// recently used entry without a check in flight (a lock on a key that names
// nothing protects nothing). False when every entry is in flight.
bool PinAttempts::make_room(Map& m, std::int64_t now) {
    sweep(m, now);
    if (m.size() < kUnknownCapacity) return true;
    auto victim = m.end();
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (it->second.in_flight != 0) continue;
        if (victim == m.end() || it->second.touched < victim->second.touched) victim = it;
    }
    if (victim == m.end()) return false;
    m.erase(victim);
    return true;
}

void PinAttempts::resolve(const Reservation& r, int outcome) {
    std::lock_guard lock(mu_);
    auto& m = map(r.kind_);
    auto it = m.find(r.key_);
    // Entries with a check in flight are never swept or evicted.
    assert(it != m.end() && it->second.in_flight > 0);
    // Still needed where NDEBUG removes the assert.
    if (it == m.end()) return;
    auto& a = it->second;
    --a.in_flight;
    a.touched = ++tick_;
    if (outcome == kSucceeded) {
        a.failures = 0;
        a.locked_until = 0;
    } else if (outcome == kFailed && ++a.failures >= kMaxFailures) {
        // The count starts afresh, so after the lock a key has its full number of tries again. The
        // lock runs from the time of the reservation, not from the end of the check.
        a.failures = 0;
        a.locked_until = r.now_ + kLockMs;
    }
    if (idle(a, r.now_)) m.erase(it);
}

}  // namespace tavlo::hub::staff_auth
