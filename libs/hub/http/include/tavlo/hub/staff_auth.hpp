#pragma once

// Who acts, after the device: the signed-in staff member, the permission
// checks with and without a manager's override, the PIN checks, and the
// kitchen and read-only identities. Every refusal is thrown as ApiError.
// The router establishes the row's identity before its step, so a step's
// first lines read:
//
//   const CurrentStaff& me = staff_of(rq);               // Identity::staff
//   ... me.id, me.name, me.role, me.record() ...
//
// and the row's permission was asked of it by then (403 "forbidden"
// {permission}).
//
// An action a manager may approve spends the override token inside the
// action's own transaction, so a rollback gives the token back:
//
//   auto approver = authorize(tx, me, rq, Permission::void_items);  // 403 {permission, overridable}
//   return store::voids::void_item(tx, ..., me.id, approver);      // approver: none when the role allowed it
//
// PIN checks run in a step's check, on the Argon2 pool; the PIN is never
// logged:
//
//   check_pin(rq, db, body.staff_id, body.pin);                 // 401 "invalid_pin", 429 "too_many_attempts"
//   auto manager = check_manager_pin(rq, db, "device:" + device.id, body.pin);
//
// Routes that kitchen screens and guest tablets share with staff name
// Identity::kitchen (a "kds" device, or staff with use_kitchen) or
// Identity::staff_or_screen (a "kds" or "table" device, or any signed-in
// staff) in their row; the router establishes it (kitchen_of reads it).

#include <optional>
#include <string>

#include "tavlo/core/staff.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/hub/pin_attempts.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::staff_auth {

using core::staff::Permission;

// The staff member of the request's "x-staff-session" token: an open,
// unexpired session of an active, unarchived member. Read on every request,
// never cached, so a revocation takes effect at once.
struct CurrentStaff : core::staff::Staff {
    // 401 "staff_session_required" for a missing, empty or unprintable
    // header and for a token of no open session alike; read on db, on the
    // calling thread (a step's).
    static CurrentStaff from(const Request& rq, store::Db db);

    // 403 "forbidden" "Your role doesn't allow this" with details
    // {"permission"} unless the role grants p. Never looks at override tokens.
    void require(Permission p) const;

    const core::staff::Staff& record() const { return *this; }
};

// The permission check of actions a manager may approve. None when the
// role grants p (no header read, no row touched); the approver's staff id
// when an unused, unexpired override token for p and this staff member in
// "x-override-token" was spent on tx; else 403 "forbidden" with details
// {"permission", "overridable": true}. Call it inside the action's
// transaction: the token is used up only when that transaction commits.
std::optional<std::string> authorize(store::Transaction& tx, const CurrentStaff& staff, const Request& rq,
                                     Permission p);

// Who sends to the kitchen, for the store's stock gate: this staff member,
// whether the role may sell out of stock, the hash of a printable
// "x-override-token" (spent by the gate only when it is needed), and the
// cashier's confirmation of a low-stock warning.
store::kitchen_send::Sender sender_of(const CurrentStaff& staff, const Request& rq, bool confirm_low_stock);

// Checks one staff member's PIN, the lock-out keyed by that member. An id
// that names no active, unarchived member answers exactly as a wrong PIN
// (401 "invalid_pin" "Wrong PIN"), after as long; a locked key 429
// "too_many_attempts" with details {"retryAfterMs"}. On the calling thread
// (a step's check on the Argon2 pool), the PIN's row read on db.
void check_pin(const Request& rq, store::Db db, const std::string& staff_id, const std::string& pin);

// The first active owner or manager (owners first, then by name) whose PIN
// this is, the lock-out keyed by `key` ("device:" + the calling device's
// id). 401 "invalid_pin" "That isn't a manager's PIN" when none matches.
// On the calling thread, the managers read on db.
core::staff::Staff check_manager_pin(const Request& rq, store::Db db, const std::string& key, const std::string& pin);

// Who acts on a kitchen route: a kitchen display device alone (no staff id,
// no staff header read), or a signed-in staff member with use_kitchen and
// the calling device's id, if any. At least one is set.
struct KitchenActor {
    std::optional<std::string> staff_id;
    std::optional<std::string> device_id;

    bool operator==(const KitchenActor&) const = default;
};

// The identity a route's row names, resolved on the blocking pool in the
// one trip of a request (src/trip.cpp), the staff session read on db, and
// kept in the request: 401 "staff_session_required", or 403 "forbidden"
// {permission "use_kitchen"} for a kitchen actor without it.
void establish(Request& rq, Identity who, store::Db db);

// What establish() kept; a route whose row names no such identity is a
// programming error (500).
const CurrentStaff& staff_of(const Request& rq);
const KitchenActor& kitchen_of(const Request& rq);

// The staff member of a row whose permission only a staff caller needs
// (PermissionOf::staff_callers), read on db once the step knows that a
// staff member calls, with the row's permission asked of it: 401 as from(),
// 403 as require().
CurrentStaff staff_caller(const Request& rq, store::Db db);
// On such a row, a screen calls (a table tablet): the permission binds it not.
void screen_caller(const Request& rq);

}  // namespace tavlo::hub::staff_auth

namespace tavlo::hub {
using core::staff::Permission;
using staff_auth::authorize;
using staff_auth::CurrentStaff;
using staff_auth::KitchenActor;
using staff_auth::kitchen_of;
using staff_auth::staff_of;
using staff_auth::check_manager_pin;
using staff_auth::check_pin;
}  // namespace tavlo::hub
