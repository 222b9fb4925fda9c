/*
 * Maps a staff member's role to what they may do, builds Staff values from stored rows and checks
 * input for new and changed staff. The role rules live in one switch, and the permission list is
 * made by asking that switch about each value in turn. Both validators gather errors across fields
 * before finishing, so a bad name and a bad PIN are reported together.
 */
#include "tavlo/core/staff.hpp"

#include <utility>

#include "tavlo/core/pin.hpp"

namespace tavlo::core::staff {

bool Staff::can(Permission p) const {
    using P = Permission;
    // A cashier or waiter needs an assigned station to use the kitchen; the kitchen role does not.
    const bool has_area = station_id.has_value();
    switch (role) {
        case Role::owner:
            return true;
        case Role::manager:
            return p != P::manage_settings;
        case Role::cashier:
            return p == P::take_orders || p == P::take_payments || p == P::open_shift || p == P::view_own_sales ||
                   (p == P::use_kitchen && has_area);
        case Role::waiter:
            return p == P::take_orders || p == P::view_own_sales || (p == P::use_kitchen && has_area);
        case Role::kitchen:
            return p == P::use_kitchen;
    }
    // A role value that matches no case gets no permission.
    return false;
}

std::vector<Permission> Staff::permissions() const {
    std::vector<Permission> out;
    // Relies on Permission values running from 0 to kPermissionCount - 1 without gaps; the result
    // keeps that order.
    for (std::size_t i = 0; i < kPermissionCount; ++i) {
        const auto p = static_cast<Permission>(i);
        if (can(p)) out.push_back(p);
    }
    return out;
}

// Role text that does not parse becomes cashier, so the row still loads.
Staff Staff::from_row(StaffRow row) {
    return Staff{
        .id = std::move(row.id),
        .name = std::move(row.name),
        .role = json::enum_parse<Role>(row.role).value_or(Role::cashier),
        .active = row.active,
        .station_id = std::move(row.station_id),
        .station_name = std::move(row.station_name),
        .created_at = row.created_at,
        .updated_at = row.updated_at,
    };
}

std::expected<NewStaffInput, validation::ValidationErrors> NewStaffInput::validate(NewStaffInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&NewStaffInput::name>);
    if (auto code = pin::check(in.pin)) errors.add("pin", *code);
    return std::move(errors).finish(std::move(in));
}

std::expected<StaffPatch, validation::ValidationErrors> StaffPatch::validate(StaffPatch in) {
    validation::ValidationErrors errors;
    // An absent field is skipped, but a name that is present and blank is an error.
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&StaffPatch::name>);
    if (in.pin) {
        if (auto code = pin::check(*in.pin)) errors.add("pin", *code);
    }
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::staff
