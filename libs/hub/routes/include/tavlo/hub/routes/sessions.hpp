#pragma once

// Staff sessions: the lock screen's directory, PIN sign-in, the signed-in
// member, sign-out, and the sessions of work-area screen windows.
//
//   GET    /staff/directory   directory    device only
//   POST   /sessions          sign_in      device only; no idempotency key, never stored
//   GET    /sessions/current  current      staff session
//   DELETE /sessions/current  sign_out     the session need not be open
//   POST   /sessions/screen   open_screen  staff with use_kitchen; never stored
//
// A session token is shown once, in the answer that creates it; the store
// keeps only its hash.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/staff.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::sessions {

// Sessions last 12 hours from the request that opens them; nothing extends them.
inline constexpr std::int64_t kSessionMs = 43'200'000;

// One entry of the lock screen.
struct StaffTile {
    std::string id;
    std::string name;
    core::staff::Role role = core::staff::Role::cashier;
    std::optional<std::int64_t> pin_length;
};
constexpr auto describe(core::json::Tag<StaffTile>) {
    namespace json = core::json;
    return json::record<StaffTile>(
               "StaffTile", json::field("id", &StaffTile::id), json::field("name", &StaffTile::name),
               json::field("role", &StaffTile::role),
               json::field("pinLength", &StaffTile::pin_length)
                   .description("How many digits their PIN has (4\xe2\x80\x93" "6), so the keypad shows exactly that\n"
                                "many and signs in on the last one. `null` until known (PINs set\n"
                                "before this was recorded): show 6 and an OK key."))
        .description("What the lock screen shows: who can sign in on this device.");
}

// The body of a PIN sign-in.
struct SignIn {
    std::string staff_id;
    std::string pin;
};
constexpr auto describe(core::json::Tag<SignIn>) {
    namespace json = core::json;
    return json::record<SignIn>("SignIn", json::field("staffId", &SignIn::staff_id), json::field("pin", &SignIn::pin));
}

// The body that opens a work-area window's session.
struct ScreenSession {
    std::optional<std::string> station_id;
};
constexpr auto describe(core::json::Tag<ScreenSession>) {
    namespace json = core::json;
    return json::record<ScreenSession>(
        "ScreenSession", json::field("stationId", &ScreenSession::station_id)
                             .defaulted()  // also in the array form: [] is every area
                             .description("The work area the window shows; `null` for every area."));
}

// A new session: the token (shown only here), its end, who it acts for.
struct NewSession {
    std::string token;
    std::int64_t expires_at = 0;
    core::staff::Staff staff;
    std::vector<core::staff::Permission> permissions;
};
constexpr auto describe(core::json::Tag<NewSession>) {
    namespace json = core::json;
    return json::record<NewSession>(
        "NewSession",
        json::field("token", &NewSession::token).description("Send as `X-Staff-Session` on later requests."),
        json::field("expiresAt", &NewSession::expires_at), json::field("staff", &NewSession::staff),
        json::field("permissions", &NewSession::permissions));
}

// The signed-in member and what they may do.
struct SessionInfo {
    core::staff::Staff staff;
    std::vector<core::staff::Permission> permissions;
};
constexpr auto describe(core::json::Tag<SessionInfo>) {
    namespace json = core::json;
    return json::record<SessionInfo>("SessionInfo", json::field("staff", &SessionInfo::staff),
                                     json::field("permissions", &SessionInfo::permissions));
}

Handler directory();
Handler sign_in();
Handler current();
Handler sign_out();
Handler open_screen();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::sessions

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_SESSIONS_RECORDS(X) \
    X(tavlo::hub::routes::sessions::StaffTile) \
    X(tavlo::hub::routes::sessions::SignIn) \
    X(tavlo::hub::routes::sessions::ScreenSession) \
    X(tavlo::hub::routes::sessions::NewSession) \
    X(tavlo::hub::routes::sessions::SessionInfo)
TAVLO_HUB_ROUTES_SESSIONS_RECORDS(TAVLO_JSON_EXTERN)
