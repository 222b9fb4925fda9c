/*
 * Lists, creates, updates and archives staff members under two rules: only an owner may touch an
 * owner, and nobody may deactivate or remove themselves. Create and update run in two steps: a
 * check outside the transaction applies the rules and hashes the PIN, then the write step stores
 * the result. Since data can change between the two, update tests the target's role again inside
 * the transaction. Each change writes its audit entry in the same transaction, so the two are kept
 * or dropped together.
 */
#include "tavlo/hub/routes/staff.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <utility>

#include "adapter.hpp"
#include "staff_operation.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::hub::routes::staff {

namespace st = store::staff;
using core::staff::NewStaffInput;
using core::staff::Role;
using core::staff::Staff;
using core::staff::StaffPatch;
using nlohmann::json;

namespace {

constexpr const char* kOwnersOnly = "Only an owner can manage owners";

// Whether the caller may touch a member of this role.
void owner_rule(const CurrentStaff& me, Role target) {
    // Looks only at owners: a non-owner acting on an owner is refused, while an owner acting on an
    // owner, or anyone acting on another role, passes. Managing staff at all is a separate
    // permission, set in the route rows.
    if (target == Role::owner && me.role != Role::owner) throw forbidden(kOwnersOnly);
}

// The live member, read on the pool; 404 when there is none.
Staff existing(store::Db db, const std::string& id) {
    // Two kinds of failure are told apart here: the outer expected holds a store error, the inner
    // optional is empty when no such member exists. Both leave as an api_error, so callers get a
    // usable Staff or nothing.
    auto found = st::get(db, id);
    if (!found) throw api_error(found.error());
    if (!*found) throw api_error(st::StaffError{st::NotFound{}});
    return std::move(**found);
}

// The member again inside the transaction: a concurrent promotion to owner
// between the first read and the write must not slip past the owner rule.
void recheck_owner_rule(store::Transaction& tx, const CurrentStaff& me, const std::string& id) {
    auto now = st::get(tx, id);
    if (!now) throw api_error(now.error());
    if (!*now) throw api_error(st::StaffError{st::NotFound{}});
    owner_rule(me, (*now)->role);
}

// Keeps the key in the audit details with a null instead of leaving it out.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

}  // namespace

ApiError forbidden(std::string message) { return ApiError(Status::forbidden, "forbidden", std::move(message)); }

void audit_staff(store::Transaction& tx, const Staff& actor, const std::string& action, const std::string& target_id,
                 json details) {
    // The empty optional is the approver: these actions rest on the actor's own permission and
    // take no manager's approval.
    auto r = store::audit::record(tx, action, actor.id, std::nullopt, std::string("staff"), target_id,
                                  std::move(details));
    // Must throw, not just log: that is what stops the staff change from being committed without
    // its entry.
    if (!r) throw api_error(r.error());
}

void check_station(store::Transaction& tx, const std::string& station_id) {
    // An unknown station is reported as a validation error on the `stationId` field, since the id
    // came in the body and isn't the resource the path names.
    auto found = store::stations::exists(tx, station_id);
    if (!found) throw api_error(found.error());
    if (!*found) throw ApiError::validation("stationId", "unknown");
}

// No PIN gives no hash, which lets an update without a new PIN pass "nothing to change" on to the
// store.
std::optional<std::string> hash_pin(const std::optional<std::string>& pin) {
    if (!pin) return std::nullopt;
    return core::pin::hash(*pin);
}

// A new PIN is hashed on the Argon2 pool before the write opens its
// transaction: the check of each row, once the body is validated, applies
// the owner rules and hashes.

Handler create() {
    // Carries the result of the check to the write step. The decltype takes whatever type
    // validated() yields for this input, so it follows the validation without being named here.
    struct Checked {
        decltype(validated(std::declval<NewStaffInput>())) valid;
        std::optional<std::string> hash;
    };
    return checked_write<Valid<NewStaffInput>>(
        [](Request& rq, store::Db, auto valid) {
            const CurrentStaff& me = staff_of(rq);
            // Tests the role asked for in the body, so a non-owner can't create an owner. It
            // precedes the hashing, so a refused request doesn't pay for the slow Argon2 run.
            owner_rule(me, valid.role);
            auto hash = hash_pin(valid.pin);
            return Checked{std::move(valid), std::move(hash)};
        },
        [](Request& rq, store::Transaction& tx, const Checked& c) -> StepAnswer {
            const CurrentStaff& me = staff_of(rq);
            if (c.valid.station_id) check_station(tx, *c.valid.station_id);
            // The dereference relies on the check step having had a PIN to hash, because hash_pin
            // returns an empty optional without one.
            auto created = st::create(tx, c.valid, *c.hash, me.id);
            if (!created) throw api_error(created.error());
            audit_staff(tx, me, "staff.created", created->id,
                        json{{"name", created->name}, {"role", std::string(core::json::enum_text(created->role))}});
            return {json_answer(*created, Status::created)};
        });
}

Handler update() {
    struct Checked {
        decltype(validated(std::declval<StaffPatch>())) valid;
        std::optional<std::string> hash;
    };
    return checked_write<Valid<StaffPatch>>(
        [](Request& rq, store::Db db, auto valid) {
            const CurrentStaff& me = staff_of(rq);
            const std::string& id = rq.param(0);
            // The role is needed before the update is allowed, so a missing member ends the
            // request here, before any hashing.
            const auto target = existing(db, id);
            owner_rule(me, target.role);
            // The second half of the rule: the line above guards who is being edited, this one
            // what they become. Without it a non-owner could promote a member, or themselves, to
            // owner.
            if (valid.role) owner_rule(me, *valid.role);
            // `active` is optional, and an empty one doesn't equal false, so this refuses only a
            // patch that explicitly switches the caller off; changing one's own name still works.
            if (id == me.id && valid.active == false) throw forbidden("You can't deactivate yourself");
            auto hash = hash_pin(valid.pin);
            return Checked{std::move(valid), std::move(hash)};
        },
        [](Request& rq, store::Transaction& tx, const Checked& c) -> StepAnswer {
            const CurrentStaff& me = staff_of(rq);
            const std::string& id = rq.param(0);
            const auto& valid = c.valid;
            // Looked up only if the patch sets a station, and inside the transaction, so that the
            // check and the update see the same data.
            if (valid.station_id.is_set()) check_station(tx, valid.station_id.value());
            recheck_owner_rule(tx, me, id);
            auto changed = st::update(tx, id, valid, c.hash, me.id);
            if (!changed) throw api_error(changed.error());
            // A null under name, role or active means the patch left that field alone, not that it
            // was cleared. Of the PIN only the fact of a change is noted, never the hash. The area
            // comes from the updated row, so it is the resulting one even if the patch didn't
            // mention it.
            audit_staff(tx, me, "staff.updated", id,
                        json{{"name", text_or_null(valid.name)},
                             {"role", valid.role ? json(std::string(core::json::enum_text(*valid.role))) : json()},
                             {"active", valid.active ? json(*valid.active) : json()},
                             {"pinChanged", valid.pin.has_value()},
                             {"area", text_or_null(changed->station_name)}});
            return {json_answer(*changed, Status::ok)};
        });
}

Handler archive() {
    return write(
        [](store::Transaction& tx, const Call& c) {
            const CurrentStaff& me = c.staff();
            const std::string& id = c.id();
            if (id == me.id) throw forbidden("You can't remove yourself");
            // Read in the same transaction as the archiving, so the owner rule needs no second
            // check as in update. The name for the audit entry comes from this read too.
            auto target = st::get(tx, id);
            if (!target) throw api_error(target.error());
            if (!*target) throw api_error(st::StaffError{st::NotFound{}});
            owner_rule(me, (*target)->role);
            if (auto r = st::archive(tx, id, me.id); !r) throw api_error(r.error());
            audit_staff(tx, me, "staff.archived", id, json{{"name", (*target)->name}});
        },
        Status::no_content);
}

// Every row asks for manage_staff; the owner and self rules in the handlers narrow that further
// and account for the 403 in the documents.
void add_routes(RouteTable& table) {
    const StaffOperations op{"staff"};
    table.add({.method = Method::get,
               .path = "/staff",
               .handler = run([](store::Db db, const Call&) { return st::list(db); }),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("listStaff", {}, std::nullopt, {openapi::reply_array<Staff>(200)})});
    table.add({.method = Method::post,
               .path = "/staff",
               .handler = create(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("createStaff", {}, openapi::body<NewStaffInput>(),
                               {openapi::reply<Staff>(201), openapi::error(403), openapi::error(422)})});
    table.add({.method = Method::patch,
               .path = "/staff/{id}",
               .handler = update(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("updateStaff", {}, openapi::body<StaffPatch>(),
                               {openapi::reply<Staff>(200), openapi::error(403), openapi::error(404),
                                openapi::error(409, "`last_owner`"), openapi::error(422)})});
    table.add({.method = Method::delete_,
               .path = "/staff/{id}",
               .handler = archive(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("archiveStaff", "Removes a staff member (kept in history).", std::nullopt,
                               {openapi::empty(204), openapi::error(403), openapi::error(404),
                                openapi::error(409, "`last_owner`")})});
}

}  // namespace tavlo::hub::routes::staff
