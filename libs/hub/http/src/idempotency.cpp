/*
 * Supplies the parts for honouring an Idempotency-Key: a check of the key, texts that say who is
 * asking, a hash over caller, staff and body, and the answer when the claim went elsewhere. That
 * answer is either a thrown ApiError or the stored response, marked as replayed.
 */
#include "tavlo/hub/idempotency.hpp"

#include "tavlo/hub/error.hpp"
#include "tavlo/hub/route.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::hub::idempotency {

namespace {

using store::Connection;
using store::Error;
using store::idempotency::Claim;
using store::idempotency::Claimed;
using store::idempotency::InProgress;
using store::idempotency::Mismatch;
using store::idempotency::Replay;

// Eight bytes, most significant first, so 300 ends in 0x01 0x2c. The cast keeps a shift of 56
// defined where size_t is narrower than 64 bits.
void put_length(std::string& out, std::size_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff);
}

}  // namespace

// The answer of a claim that did not go to this request.
Response refused(const Claim& outcome) {
    if (std::holds_alternative<Mismatch>(outcome))
        throw ApiError(Status::unprocessable_entity, "idempotency_key_reused",
                       "This Idempotency-Key was already used for a different request");
    if (std::holds_alternative<InProgress>(outcome))
        throw ApiError(Status::conflict, "request_in_progress",
                       "The original request with this Idempotency-Key is still running");
    // Only Replay may be left here; with another alternative std::get throws
    // std::bad_variant_access.
    const auto& stored = std::get<Replay>(outcome);
    return replay(stored.status, stored.body);
}

ApiError missing_key() {
    return ApiError(Status::bad_request, "missing_idempotency_key",
                    "POST requests need an Idempotency-Key header (1-128 characters)");
}

ApiError unusable_key() {
    return ApiError(Status::bad_request, "missing_idempotency_key",
                    "An Idempotency-Key header needs 1-128 characters, each visible ASCII or a tab");
}

ApiError body_too_large() { return ApiError(Status::payload_too_large, "payload_too_large", "Request body is too large"); }

Response replay(std::uint16_t status, const store::Blob& body) {
    Response res(static_cast<Status>(replay_status(status)));
    res.body.assign(body.begin(), body.end());
    res.headers.set(field::content_type, "application/json");
    res.headers.set("idempotent-replayed", "true");
    return res;
}

bool valid_key(std::string_view key) {
    return !key.empty() && key.size() <= kMaxKey && net::printable(key);
}

// The prefix keeps a device whose id is "local" apart from a caller without a device.
std::string caller_text(const auth::CurrentDevice* device) { return device ? "device:" + device->device.id : "local"; }

// CurrentStaff wins when both extensions are present.
std::optional<std::string> staff_text(const Request& rq) {
    if (const auto* me = rq.extensions().get<staff_auth::CurrentStaff>()) return me->id;
    if (const auto* actor = rq.extensions().get<staff_auth::KitchenActor>()) return actor->staff_id;
    return std::nullopt;
}

// Lengths keep the parts from running into each other: caller "ab" with staff "c" hashes other
// bytes than "a" with "bc". The marker byte tells absent staff from an empty id, and the body
// needs no length because it comes last.
std::string request_hash(std::string_view caller, std::optional<std::string_view> staff,
                         std::string_view body) {
    std::string framed;
    framed.reserve(body.size() + caller.size() + 32 + (staff ? staff->size() : 0));
    put_length(framed, caller.size());
    framed += caller;
    framed += staff ? '\1' : '\0';
    put_length(framed, staff ? staff->size() : 0);
    if (staff) framed += *staff;
    framed += body;
    return net::sha256_hex(framed);
}

}  // namespace tavlo::hub::idempotency
