#pragma once

// Wrong-PIN counters with lock-out, kept in memory for the life of the hub.
//
// A check first reserves an attempt under the table's lock, and only then
// runs its Argon2 verification; failures plus checks in flight never pass
// five per key, so parallel guesses get no more tries than serial ones. The
// fifth failure in a row locks the key for 60 s.
//
// Two tables: `known` holds keys that name something the hub stores (a staff
// row's id, "device:" + a device id), so it is bounded by the database;
// `unknown` holds keys sent by clients that name nothing (kept as their
// SHA-256 only) and is bounded by kUnknownCapacity. Entries that are neither
// locked nor counting are swept.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavlo::hub::staff_auth {

class PinAttempts {
public:
    static constexpr std::uint32_t kMaxFailures = 5;
    static constexpr std::int64_t kLockMs = 60'000;
    // What a refusal tells the client to wait when the key is not locked but
    // its remaining attempts are all in flight.
    static constexpr std::int64_t kBusyRetryMs = 1'000;
    static constexpr std::size_t kUnknownCapacity = 1024;

    enum class Kind { known, unknown };

    // A refused attempt: the milliseconds to wait (at least 1).
    struct Refused {
        std::int64_t retry_after_ms = 0;
        bool operator==(const Refused&) const = default;
    };

    // One attempt in flight. Resolve it with succeed() or fail(); dropped
    // unresolved (the check could not run) it is given back uncounted.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

        // Right PIN: the key's count and lock are cleared.
        void succeed();
        // Wrong PIN: one failure, counted at the time of the reservation;
        // the fifth in a row locks the key.
        void fail();

    private:
        friend class PinAttempts;
        Reservation(PinAttempts* table, Kind kind, std::string key, std::int64_t now)
            : table_(table), kind_(kind), key_(std::move(key)), now_(now) {}
        PinAttempts* table_;
        Kind kind_;
        std::string key_;  // as stored in the table
        std::int64_t now_;
    };

    PinAttempts() = default;
    PinAttempts(const PinAttempts&) = delete;
    PinAttempts& operator=(const PinAttempts&) = delete;

    // Milliseconds left of the key's lock, when it is locked at `now`.
    std::optional<std::int64_t> locked_for(Kind kind, std::string_view key, std::int64_t now) const;

    // Takes one attempt for the key, or refuses: locked (the lock's
    // remaining time), every remaining attempt in flight, or (unknown keys
    // only) a full table of entries still in use (kBusyRetryMs).
    std::expected<Reservation, Refused> reserve(Kind kind, std::string_view key, std::int64_t now);

    // Entries held now (tests).
    std::size_t size(Kind kind) const;

private:
    struct Attempt {
        std::uint32_t failures = 0;
        std::uint32_t in_flight = 0;
        std::int64_t locked_until = 0;
        std::uint64_t touched = 0;  // order of last use, for eviction
    };
    using Map = std::unordered_map<std::string, Attempt>;

    static std::string stored_key(Kind kind, std::string_view key);
    Map& map(Kind kind) { return kind == Kind::known ? known_ : unknown_; }
    const Map& map(Kind kind) const { return kind == Kind::known ? known_ : unknown_; }
    // Both under mu_.
    void sweep(Map& m, std::int64_t now);
    bool make_room(Map& m, std::int64_t now);
    void resolve(const Reservation& r, int outcome);

    mutable std::mutex mu_;
    Map known_;
    Map unknown_;
    std::uint64_t tick_ = 0;
    std::size_t sweep_at_[2] = {64, 64};  // size that starts the next sweep
};

}  // namespace tavlo::hub::staff_auth
