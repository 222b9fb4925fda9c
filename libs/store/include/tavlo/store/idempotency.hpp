#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::idempotency {

// A key's row as a later claim reads it.
struct ExistingRow {
    std::string method;
    std::string path;
    std::string request_hash;
    std::optional<std::int64_t> status;
    std::optional<Blob> body;
};

// The caller owns the key and must run the request, then complete or release.
struct Claimed {
    bool operator==(const Claimed&) const = default;
};
// The key's request finished before: answer with this.
struct Replay {
    std::uint16_t status = 0;
    Blob body;
    bool operator==(const Replay&) const = default;
};
// The key was used for another method, path or body.
struct Mismatch {
    bool operator==(const Mismatch&) const = default;
};
// The key's first request is still running.
struct InProgress {
    bool operator==(const InProgress&) const = default;
};
using Claim = std::variant<Claimed, Replay, Mismatch, InProgress>;

// A claim in flight longer than this may be taken over, unless the caller
// names an age of its own.
inline constexpr std::int64_t stale_after_ms = 30000;

// Claims the key at `now`: inserts its row, else reads it; another method,
// path or hash is a Mismatch, a finished one a Replay, one still running
// since before now - takeover_after_ms is taken over (one conditional
// update, so of several late retries at most one wins), else InProgress.
// `run` names the run of the hub that makes the claim (release_gone_runs).
Result<Claim> claim(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash, std::int64_t now,
                    std::int64_t takeover_after_ms = stale_after_ms,
                    const std::optional<std::string>& run = std::nullopt);

// As claim, but writes nothing: for a claim kept at the end of the caller's
// write transaction, which holds the write lock from the check to keep().
// Claimed: no row holds the key, or its claim may be taken over.
Result<Claim> check(Tx db, const std::string& key, const std::string& method, const std::string& path,
                    const std::string& request_hash, std::int64_t now,
                    std::int64_t takeover_after_ms = stale_after_ms);

// Stores a checked claim at `now` with its answer in one write (no status:
// the request is still running, to be completed or released later).
Result<void> keep(Tx db, const std::string& key, const std::string& method, const std::string& path,
                  const std::string& request_hash, std::int64_t now, std::optional<std::uint16_t> status,
                  const Blob& body, const std::optional<std::string>& run = std::nullopt);

// Gives up every claim in flight that `run` did not make, and says how many:
// at a start of the hub, no request of an earlier run runs any more, so a
// retry gets the stored answer or runs at once instead of waiting.
Result<std::int64_t> release_gone_runs(Tx db, const std::string& run);

// Whether some row holds the key (claimed or finished).
Result<bool> seen(Db db, const std::string& key);

// Stores the finished request's response under its key. Bodies are kept
// compressed when that makes them smaller; a Replay gives the bytes given here.
Result<void> complete(Tx db, const std::string& key, std::uint16_t status, const Blob& body);

// Gives the key up so that a retry runs the request again.
Result<void> release(Tx db, const std::string& key);

// How long a key's row is kept after its claim: two days, so that a device
// that lost its connection in the middle of a request and retries the next
// morning still gets the first answer instead of running it twice.
inline constexpr std::int64_t keep_for_ms = 48LL * 3'600'000;

// Removes at most `limit` rows claimed before `now - keep_for_ms`, oldest
// first, and gives how many; a small `limit` keeps the write lock short.
Result<std::int64_t> remove_expired(Tx db, std::int64_t now, std::int64_t limit);

}  // namespace tavlo::store::idempotency
