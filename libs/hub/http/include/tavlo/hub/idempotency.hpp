#pragma once

// At most one run per "idempotency-key": every non-exempt POST of a
// protected route, and a request that sends a key where its row takes one
// (Idempotency::keyed_when_sent), claims its key in the store's idempotency
// table, in the router's one chain (src/trip.hpp), and a retry of the same
// request by the same caller gets the stored answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::idempotency {

// A stored answer: its body as JSON, its status, "idempotent-replayed: true".
Response replay(std::uint16_t status, const store::Blob& body);

inline constexpr std::size_t kMaxKey = 128;
inline constexpr std::size_t kMaxBody = 1'048'576;
// A claim in flight this long may be taken over, unless its request still
// runs in this run of the hub (LiveClaims): a print to Bluetooth or a backup
// may run longer, and is then never run twice. A claim of a run that is
// gone is given up at the next start.
inline constexpr std::int64_t kTakeoverAfterMs = store::idempotency::stale_after_ms;

// 1 to 128 characters, each visible ASCII or tab; compared as sent.
bool valid_key(std::string_view key);
// The refusals of a keyed request before its claim: no usable key (a POST's
// own words, or a key sent unusable where one is optional), a body over kMaxBody.
ApiError missing_key();
ApiError unusable_key();
ApiError body_too_large();

// Who a stored answer belongs to: "device:" and the id of the device behind
// the request, or "local" for the hub's own window (no device).
std::string caller_text(const auth::CurrentDevice* device);

// The staff member a request acts for, once its identity is established:
// a session's member or a kitchen actor's; none for a screen or the device
// alone. Not the session token, so that the same person resending after a
// new sign-in is the same caller.
std::optional<std::string> staff_text(const Request& rq);

// SHA-256 over the caller, the staff member (absent and empty differ) and
// the body, framed so that no two inputs share one text: the same key and
// body from another caller or staff member is a mismatch.
std::string request_hash(std::string_view caller, std::optional<std::string_view> staff,
                         std::string_view body);

// The answer of a claim that went to another request: 422
// "idempotency_key_reused" or 409 "request_in_progress" (thrown), or the
// stored answer.
Response refused(const store::idempotency::Claim& outcome);

// Handler statuses that give the key up again, so that a retry runs anew.
constexpr bool releases(unsigned status) { return status >= 500 && status <= 599; }

// The status a replay answers with: the stored one when it is a status.
constexpr unsigned replay_status(std::uint16_t stored) { return stored >= 100 && stored <= 999 ? stored : 200; }

}  // namespace tavlo::hub::idempotency
