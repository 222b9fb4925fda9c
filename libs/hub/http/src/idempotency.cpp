#include "tavlo/hub/idempotency.hpp"

#include "tavlo/core/id.hpp"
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
    const auto& stored = std::get<Replay>(outcome);
    return replay(stored.status, stored.body);
}

Task<Response> finish(Request& rq, Response& res, const std::string& key) {
    if (rq.answer_kept(res)) co_return std::move(res);  // committed with the handler's effect
    if (releases(code(res.status))) {
        const store::Store* st = &rq.state().store();
        co_await rq.blocking_write([st, &key] {
            // A key left claimed answers "request_in_progress" until its takeover age.
            auto released = store::transact(*st, [&](store::Tx tx) { return store::idempotency::release(tx, key); });
            if (!released) error::report("idempotency release: ", released.error().to_string());
        });
        co_return std::move(res);
    }
    const store::Blob stored(res.body.begin(), res.body.end());
    const auto status = static_cast<std::uint16_t>(code(res.status));
    co_await rq.write([&](store::Transaction& tx) { return store::idempotency::complete(tx, key, status, stored); });
    co_return std::move(res);
}

ApiError missing_key() {
    return ApiError(Status::bad_request, "missing_idempotency_key",
                    "POST requests need an Idempotency-Key header (1-128 characters)");
}

ApiError body_too_large() { return ApiError(Status::payload_too_large, "payload_too_large", "Request body is too large"); }

Task<Response> middleware(Request& rq, const Next& next, Idempotency mode) {
    if (rq.method() != Method::post || mode == Idempotency::none) co_return co_await next(rq);

    const auto key_header = rq.header("idempotency-key");
    if (!key_header || !valid_key(*key_header)) throw missing_key();
    const std::string key(*key_header);
    auto body = co_await rq.read_body(kMaxBody);
    if (!body) throw body_too_large();

    const std::string caller = caller_text(rq.extensions().get<auth::CurrentDevice>());
    const std::string hash = request_hash(caller, rq.header("x-staff-session"), *body);
    std::string_view path = rq.path();
    if (path.starts_with(kApiPrefix)) path.remove_prefix(kApiPrefix.size());
    const std::string path_text(path);
    const std::string method(to_string(rq.method()));
    const std::int64_t now = core::id::now_ms();

    // The handler's staff session is read in the same trip to the pool.
    staff_auth::SessionPrefetch staff(rq);
    const Claim outcome = co_await rq.write([&](store::Transaction& db) -> std::expected<Claim, Error> {
        auto claimed = claim(db, key, method, path_text, hash, now);
        if (claimed && std::holds_alternative<Claimed>(*claimed)) staff.run(db);
        return claimed;
    });
    if (!std::holds_alternative<Claimed>(outcome)) co_return refused(outcome);

    std::move(staff).insert(rq);
    rq.keep_answers_under(key);
    Response res = co_await next(rq);
    co_return co_await finish(rq, res, key);
}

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

std::string caller_text(const auth::CurrentDevice* device) { return device ? "device:" + device->device.id : "local"; }

std::string request_hash(std::string_view caller, std::optional<std::string_view> staff_session,
                         std::string_view body) {
    std::string framed;
    framed.reserve(body.size() + caller.size() + 32 + (staff_session ? staff_session->size() : 0));
    put_length(framed, caller.size());
    framed += caller;
    framed += staff_session ? '\1' : '\0';
    put_length(framed, staff_session ? staff_session->size() : 0);
    if (staff_session) framed += *staff_session;
    framed += body;
    return net::sha256_hex(framed);
}

std::expected<Claim, Error> claim(store::Tx db, const std::string& key, const std::string& method,
                                  const std::string& path, const std::string& request_hash, std::int64_t now) {
    return store::idempotency::claim(db, key, method, path, request_hash, now, kTakeoverAfterMs);
}

}  // namespace tavlo::hub::idempotency
