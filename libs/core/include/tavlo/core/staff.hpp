#pragma once

// Staff members, their roles and what each role may do.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/three_state.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::staff {

enum class Role { owner, manager, cashier, waiter, kitchen };
constexpr auto describe(json::Tag<Role>) {
    return json::enumeration<Role>("Role", "owner", "manager", "cashier", "waiter", "kitchen");
}

// The actions checked against a role. Their order is the order of Staff::permissions.
enum class Permission {
    take_orders,
    take_payments,
    void_items,
    refund,
    apply_discounts,
    open_drawer,
    open_shift,
    close_shift,
    view_own_sales,
    view_reports,
    manage_menu,
    manage_inventory,
    manage_staff,
    manage_settings,
    use_kitchen,
    sell_out_of_stock,
};
constexpr auto describe(json::Tag<Permission>) {
    return json::enumeration<Permission>(
               "Permission", "take_orders", "take_payments", "void_items", "refund", "apply_discounts",
               "open_drawer", "open_shift", "close_shift", "view_own_sales", "view_reports", "manage_menu",
               "manage_inventory", "manage_staff", "manage_settings", "use_kitchen", "sell_out_of_stock")
        .description(
            "Actions that need a role check. Sensitive ones a cashier lacks can still be\n"
            "done with a manager PIN override (milestone 1.3b).");
}

inline constexpr std::size_t kPermissionCount = json::desc_of<Permission>.values.size();

// One staff member as the store reads it, joined with the name of the work area.
struct StaffRow {
    std::string id;
    std::string name;
    std::string role;  // as stored
    bool active = true;
    std::optional<std::string> station_id;
    std::optional<std::string> station_name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// A staff member as the API shows it; the PIN and its hash stay in the store.
struct Staff {
    std::string id;
    std::string name;
    Role role = Role::cashier;
    bool active = true;
    std::optional<std::string> station_id;
    std::optional<std::string> station_name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    // The role matrix: reads only the role and whether a work area is set.
    bool can(Permission p) const;
    // Every granted permission, in enumeration order.
    std::vector<Permission> permissions() const;

    // Never fails: a role text that names no role reads as cashier.
    static Staff from_row(StaffRow row);

    bool operator==(const Staff&) const = default;
};
constexpr auto describe(json::Tag<Staff>) {
    return json::record<Staff>(
               "Staff", json::field("id", &Staff::id), json::field("name", &Staff::name),
               json::field("role", &Staff::role), json::field("active", &Staff::active),
               json::field("stationId", &Staff::station_id)
                   .description("The work area they work in: their POS also shows its screen (and\n"
                                "they may mark its tickets, whatever their role)."),
               json::field("stationName", &Staff::station_name), json::field("createdAt", &Staff::created_at),
               json::field("updatedAt", &Staff::updated_at))
        .description("A staff member as the API exposes it (never the PIN hash).");
}

// Body that creates a staff member.
struct NewStaffInput {
    std::string name;
    Role role = Role::cashier;
    std::string pin;
    std::optional<std::string> station_id;

    // Trims the name (1 to 60 characters) and checks the PIN rule; collects every failure.
    static std::expected<NewStaffInput, validation::ValidationErrors> validate(NewStaffInput in);

    bool operator==(const NewStaffInput&) const = default;
};
constexpr auto describe(json::Tag<NewStaffInput>) {
    return json::record<NewStaffInput>(
        "NewStaffInput", json::field("name", &NewStaffInput::name).text(60),
        json::field("role", &NewStaffInput::role),
        json::field("pin", &NewStaffInput::pin)
            .matching(pin::kMinLength, pin::kMaxLength, pin::kPattern)
            .description("4-6 digits."),
        json::field("stationId", &NewStaffInput::station_id).defaulted().description("Optional work area."));
}

// Body that changes a staff member. Only station_id tells null (remove the work area) from missing.
struct StaffPatch {
    std::optional<std::string> name;
    std::optional<Role> role;
    std::optional<std::string> pin;
    std::optional<bool> active;
    ThreeState<std::string> station_id;

    // Checks the name and the PIN when present; collects every failure.
    static std::expected<StaffPatch, validation::ValidationErrors> validate(StaffPatch in);

    bool operator==(const StaffPatch&) const = default;
};
constexpr auto describe(json::Tag<StaffPatch>) {
    return json::record<StaffPatch>(
               "StaffPatch", json::field("name", &StaffPatch::name).text(60),
               json::field("role", &StaffPatch::role),
               json::field("pin", &StaffPatch::pin).matching(pin::kMinLength, pin::kMaxLength, pin::kPattern),
               json::field("active", &StaffPatch::active),
               json::field("stationId", &StaffPatch::station_id).defaulted().description("`null` removes the area."))
        .description("Partial update; omitted fields are unchanged.");
}

}  // namespace tavlo::core::staff

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_STAFF_RECORDS(X) \
    X(tavlo::core::staff::Role) \
    X(tavlo::core::staff::Permission) \
    X(tavlo::core::staff::Staff) \
    X(tavlo::core::staff::NewStaffInput) \
    X(tavlo::core::staff::StaffPatch)
TAVLO_CORE_STAFF_RECORDS(TAVLO_JSON_EXTERN)
