#include "tavlo/hub/staff_auth.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub::staff_auth {

namespace {

using core::device::DeviceKind;
using core::staff::Role;
using core::staff::Staff;
using Kind = PinAttempts::Kind;

std::string permission_name(Permission p) { return std::string(core::json::enum_text(p)); }

ApiError session_required() {
    return ApiError(Status::unauthorized, "staff_session_required", "Sign in with your PIN first");
}

ApiError too_many_attempts(std::int64_t retry_after_ms) {
    return ApiError(Status::too_many_requests, "too_many_attempts", "Too many wrong PINs. Wait a moment and try again.")
        .with_details({{"retryAfterMs", retry_after_ms}});
}

ApiError invalid_pin(std::string message) {
    return ApiError(Status::unauthorized, "invalid_pin", std::move(message));
}

// Evens out the time of a check for an id without a usable hash. Made once,
// on the pool thread of the first such check.
const std::string& dummy_hash() {
    static const std::string hash = core::pin::hash("731845");
    return hash;
}

// One staff member's stored PIN hash, under the row's own id.
struct PinRow {
    std::string id;
    std::string hash;
};

std::expected<std::optional<PinRow>, store::Error> pin_row(store::Db db, std::string_view staff_id) {
    auto hash = store::staff::pin_hash(db, staff_id);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return std::optional<PinRow>{};
    return std::optional<PinRow>{PinRow{std::string(staff_id), std::move(**hash)}};
}

}  // namespace

// ---------------------------------------------------------------- CurrentStaff

namespace {
CurrentStaff staff_in(const Request& rq, store::Db db);
}  // namespace

CurrentStaff CurrentStaff::from(const Request& rq, store::Db db) {
    if (const auto* kept = rq.extensions().get<CurrentStaff>()) return *kept;
    return staff_in(rq, db);
}

void CurrentStaff::require(Permission p) const {
    if (can(p)) return;
    throw ApiError(Status::forbidden, "forbidden", "Your role doesn't allow this")
        .with_details({{"permission", permission_name(p)}});
}

// ---------------------------------------------------------------- authorize

std::optional<std::string> authorize(store::Transaction& tx, const CurrentStaff& staff, const Request& rq,
                                     Permission p) {
    if (staff.can(p)) return std::nullopt;
    // An empty value is hashed like any other and matches no row.
    if (auto value = rq.header("x-override-token"); value && net::printable(*value)) {
        auto approver = store::staff::spend_override(tx, net::hash_token(*value), permission_name(p), staff.id,
                                                     core::id::now_ms());
        if (!approver) throw api_error(approver.error());
        if (*approver) return std::move(**approver);
    }
    throw ApiError(Status::forbidden, "forbidden", "Your role doesn't allow this. A manager can approve it with their PIN.")
        .with_details({{"permission", permission_name(p)}, {"overridable", true}});
}

store::kitchen_send::Sender sender_of(const CurrentStaff& staff, const Request& rq, bool confirm_low_stock) {
    store::kitchen_send::Sender out{.staff_id = staff.id,
                                    .may_sell_short = staff.can(Permission::sell_out_of_stock),
                                    .override_hash = std::nullopt,
                                    .confirm_low_stock = confirm_low_stock};
    // An empty value is hashed like any other and matches no row.
    if (auto value = rq.header("x-override-token"); value && net::printable(*value))
        out.override_hash = net::hash_token(*value);
    return out;
}

// ---------------------------------------------------------------- PIN checks

void check_pin(const Request& rq, store::Db db, const std::string& staff_id, const std::string& pin) {
    auto& attempts = rq.state().pin_attempts();
    const auto now = core::id::now_ms();
    // A lock answers before anything is read. The text sent may count in
    // either table: as a member's id or as a key that names nobody.
    for (auto kind : {Kind::known, Kind::unknown})
        if (auto left = attempts.locked_for(kind, staff_id, now)) throw too_many_attempts(*left);

    auto found = pin_row(db, staff_id);
    if (!found) throw api_error(found.error());
    const auto& row = *found;
    auto slot = row ? attempts.reserve(Kind::known, row->id, now) : attempts.reserve(Kind::unknown, staff_id, now);
    if (!slot) throw too_many_attempts(slot.error().retry_after_ms);

    // A failure of the check escapes as 500; the slot is then given back uncounted.
    bool right = false;
    if (row) {
        right = core::pin::verify(pin, row->hash);
    } else {
        // Only the time of this check matters: its answer is dropped on every path.
        (void)core::pin::verify(pin, dummy_hash());
    }
    if (!right) {
        slot->fail();
        throw invalid_pin("Wrong PIN");
    }
    slot->succeed();
}

Staff check_manager_pin(const Request& rq, store::Db db, const std::string& key, const std::string& pin) {
    auto& attempts = rq.state().pin_attempts();
    auto slot = attempts.reserve(Kind::known, key, core::id::now_ms());
    if (!slot) throw too_many_attempts(slot.error().retry_after_ms);

    using Candidates = std::vector<std::pair<Staff, std::string>>;
    auto list = store::staff::list(db);
    if (!list) throw api_error(list.error());
    Candidates candidates;
    for (auto& member : *list) {
        if (!member.active || (member.role != Role::owner && member.role != Role::manager)) continue;
        auto row = pin_row(db, member.id);
        if (!row) throw api_error(row.error());
        if (*row) candidates.emplace_back(std::move(member), std::move((*row)->hash));
    }

    // Checked a few at a time on threads of their own, so the wait is about
    // one Argon2 check rather than one per manager (each check holds its own
    // memory, hence the bound). In list order, so that of two managers sharing
    // a PIN the first wins.
    std::optional<std::size_t> match;
    constexpr std::size_t kAtOnce = 4;
    for (std::size_t start = 0; start < candidates.size() && !match; start += kAtOnce) {
        const std::size_t end = std::min(candidates.size(), start + kAtOnce);
        std::vector<std::future<bool>> checks;
        for (std::size_t i = start; i < end; ++i) {
            checks.push_back(std::async(std::launch::async,
                                        [&pin, &hash = candidates[i].second] { return core::pin::verify(pin, hash); }));
        }
        for (std::size_t i = 0; i < checks.size(); ++i)
            if (checks[i].get() && !match) match = start + i;
    }
    if (!match) {
        slot->fail();
        throw invalid_pin("That isn't a manager's PIN");
    }
    slot->succeed();
    return std::move(candidates[*match].first);
}

// ---------------------------------------------------------------- the row's identity

namespace {

CurrentStaff staff_in(const Request& rq, store::Db db) {
    auto value = rq.header("x-staff-session");
    if (!value || value->empty() || !net::printable(*value)) throw session_required();
    auto staff = store::staff::session_staff(db, net::hash_token(*value));
    if (!staff) throw api_error(staff.error());
    if (!*staff) throw session_required();
    return CurrentStaff{std::move(**staff)};
}

}  // namespace

void establish(Request& rq, Identity who, store::Db db) {
    const auto* device = auth::current_device(rq);
    const bool kds = device && device->kind == DeviceKind::kds;
    switch (who) {
        case Identity::none:
        case Identity::device:
            return;
        case Identity::staff:
            rq.extensions().insert(staff_in(rq, db));
            return;
        case Identity::staff_or_screen:
            if (kds || (device && device->kind == DeviceKind::table)) return;
            rq.extensions().insert(staff_in(rq, db));
            return;
        case Identity::kitchen: {
            if (kds) {
                rq.extensions().insert(KitchenActor{std::nullopt, device->id});
                return;
            }
            auto me = staff_in(rq, db);
            me.require(Permission::use_kitchen);
            rq.extensions().insert(
                KitchenActor{std::move(me.id), device ? std::optional<std::string>(device->id) : std::nullopt});
            return;
        }
    }
}

const CurrentStaff& staff_of(const Request& rq) {
    const auto* me = rq.extensions().get<CurrentStaff>();
    if (!me) throw ApiError::internal();
    return *me;
}

const KitchenActor& kitchen_of(const Request& rq) {
    const auto* actor = rq.extensions().get<KitchenActor>();
    if (!actor) throw ApiError::internal();
    return *actor;
}

CurrentStaff staff_caller(const Request& rq, store::Db db) {
    auto me = CurrentStaff::from(rq, db);
    const Route* row = rq.route();
    rq.note_permission_asked();
    if (row && row->permission) me.require(*row->permission);
    return me;
}

void screen_caller(const Request& rq) { rq.note_permission_asked(); }

}  // namespace tavlo::hub::staff_auth
