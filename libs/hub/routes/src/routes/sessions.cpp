/*
 * Signs staff in and out and opens extra sessions for work-area windows. Both ways of getting a
 * session go through `session_in`, which makes a token, stores its hash and returns the token
 * itself to the caller. Signing out hashes the token from the `x-staff-session` header again to
 * find the row to revoke. The directory feeds the lock screen with active members and the PIN
 * lengths that earlier sign-ins recorded.
 */
#include "tavlo/hub/routes/sessions.hpp"

#include <expected>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "adapter.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub::routes::sessions {

namespace {

using core::staff::Staff;

// A new session of the member, written in tx; a window's session (screen
// set) with its audit entry.
std::expected<NewSession, store::Error> session_in(store::Transaction& tx, Staff member, std::int64_t now,
                                                   const ScreenSession* screen, const core::device::Device* device) {
    // `member` is moved into the session, so the lines below must read `s.staff`. The expiry is
    // fixed here, at `kSessionMs` after `now`.
    NewSession s{net::generate_token(), now + kSessionMs, std::move(member), {}};
    s.permissions = s.staff.permissions();
    // The store is given only the hash; the token leaves in the answer and cannot be read back
    // later.
    const auto hash = net::hash_token(s.token);
    // Stays empty when the caller has no device, and the session is then stored without one.
    std::optional<std::string> device_id;
    if (device) device_id = device->id;
    if (auto r = store::staff::create_session(tx, s.staff.id, hash, s.expires_at, device_id); !r)
        return std::unexpected(r.error());
    // Written in the same transaction as the session, and a failure is returned as an error, so
    // callers do not hand out a window session that has no audit entry. Without a station the
    // entry holds `{"stationId": null}`.
    if (screen) {
        const auto& station = screen->station_id;
        auto r = store::audit::record(tx, "session.screen_opened", s.staff.id, std::nullopt, std::string("station"),
                                      station, nlohmann::json{{"stationId", station ? nlohmann::json(*station)
                                                                                    : nlohmann::json()}});
        if (!r) return std::unexpected(r.error());
    }
    return s;
}

}  // namespace

// Joins the staff list with the known PIN lengths, in the order the store lists the members. A
// member without a recorded length still gets a tile, with that field empty.
Handler directory() {
    return read([](store::Db db, const Call&) -> std::expected<std::vector<StaffTile>, store::Error> {
        auto members = store::staff::list(db);
        if (!members) return std::unexpected(members.error());
        auto lengths = store::staff::pin_lengths(db);
        if (!lengths) return std::unexpected(lengths.error());
        std::vector<StaffTile> tiles;
        for (auto& m : *members) {
            if (!m.active) continue;
            // Looked up before the next statement moves the id out of `m`.
            auto it = lengths->find(m.id);
            tiles.push_back({std::move(m.id), std::move(m.name), m.role,
                             it == lengths->end() ? std::nullopt : std::optional<std::int64_t>(it->second)});
        }
        return tiles;
    });
}

// Signs in with two steps: the first checks the PIN with a plain `Db`, the second receives the
// checked body and writes in a transaction. The member is read again in the second step, because
// the record may have changed in between.
Handler sign_in() {
    return checked_write<SignIn>(
        [](Request& rq, store::Db db, SignIn body) {
            // Must stay ahead of the write step, which records the length of this PIN for the lock
            // screen; a wrong PIN must not get that far.
            check_pin(rq, db, body.staff_id, body.pin);
            return body;
        },
        [](Request& rq, store::Transaction& tx, const SignIn& body) -> StepAnswer {
            if (auto r = store::staff::set_pin_length(tx, body.staff_id, body.pin); !r) throw api_error(r.error());
            auto member = store::staff::get(tx, body.staff_id);
            if (!member) throw api_error(member.error());
            // Archived between the check and this read.
            if (!*member) throw ApiError::internal();
            // The null screen marks an ordinary sign-in, for which `session_in` writes no audit
            // entry.
            auto s = session_in(tx, std::move(**member), core::id::now_ms(), nullptr, auth::current_device(rq));
            if (!s) throw api_error(s.error());
            return {json_answer(*s, Status::created)};
        });
}

Handler current() {
    return read([](store::Db, const Call& c) {
        const CurrentStaff& me = c.staff();
        return SessionInfo{me.record(), me.permissions()};
    });
}

// Revokes the session whose token the caller presents, and no other session of that person.
Handler sign_out() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            auto value = rq.header("x-staff-session");
            // A missing or unprintable token gets the same 204 as a real sign-out, since there is
            // no session to end. Signing out can therefore be repeated.
            if (!value || !net::printable(*value)) return {no_content()};
            if (auto r = store::staff::revoke_session(tx, net::hash_token(*value)); !r) throw api_error(r.error());
            return {no_content()};
        },
        false);
}

// Opens a separate session for the person already signed in. It has its own token and a full
// lifetime counted from now, so revoking the register's token does not end it. Passing `body`
// makes `session_in` record the station in the audit log.
Handler open_screen() {
    return write<ScreenSession>([](store::Transaction& tx, const Call& c, ScreenSession body) {
        return session_in(tx, c.staff().record(), core::id::now_ms(), &body, auth::current_device(c.rq));
    }, Status::created);
}

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/staff/directory",
        .handler = directory(),
        .operation =
            Operation{
                .id = "getStaffDirectory",
                .tag = "sessions",
                .summary = "Active staff for the lock screen (device token only, no staff session).",
                .responses = {reply_array<StaffTile>(200)},
                .security = kDevice,
            },
    });
    // No `identity` is set, as the caller has no staff session yet; the PIN in the body is what
    // identifies the person.
    table.add({
        .method = Method::post,
        .path = "/sessions",
        .handler = sign_in(),
        .operation =
            Operation{
                .id = "signIn",
                .tag = "sessions",
                .summary = "Signs a staff member in with their PIN. Five wrong PINs lock that person\n"
                           "out for a minute.",
                .request = body<SignIn>(),
                .responses = {reply<NewSession>(201), openapi::error(401, "`invalid_pin`"),
                              openapi::error(429, "`too_many_attempts`; `details.retryAfterMs`")},
                .security = kDevice,
            },
        // The answer carries a session token: never kept.
        .idempotency = Idempotency::none,
    });
    table.add({
        .method = Method::get,
        .path = "/sessions/current",
        .handler = current(),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "getCurrentSession",
                .tag = "sessions",
                .summary = "The signed-in staff member and their permissions.",
                .responses = {reply<SessionInfo>(200), openapi::error(401, "`staff_session_required`")},
            },
    });
    // No staff session is demanded, so a client whose session has already ended can still sign out
    // and get 204.
    table.add({
        .method = Method::delete_,
        .path = "/sessions/current",
        .handler = sign_out(),
        .operation =
            Operation{
                .id = "signOut",
                .tag = "sessions",
                .summary = "Signs out (locks the register).",
                .responses = {empty(204)},
            },
    });
    // This answer carries a token as well, hence the same `Idempotency::none` as signing in.
    table.add({
        .method = Method::post,
        .path = "/sessions/screen",
        .handler = open_screen(),
        .identity = Identity::staff,
        .permission = Permission::use_kitchen,
        .operation =
            Operation{
                .id = "openScreenSession",
                .tag = "sessions",
                .summary = "A session of its own for a work-area window (one monitor per area on the\n"
                           "same computer, docs/design/station-screens.md). The signed-in person must\n"
                           "be able to use area screens; the new session outlives the register being\n"
                           "locked, which revokes only the register's own session.",
                .request = body<ScreenSession>(),
                .responses = {reply<NewSession>(201), openapi::error(401, "`staff_session_required`"),
                              openapi::error(403, "`forbidden` without `use_kitchen`")},
            },
        .idempotency = Idempotency::none,
    });
}

}  // namespace tavlo::hub::routes::sessions
