#pragma once

// Paired devices and the bodies of the device routes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/service.hpp"
#include "tavlo/core/three_state.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::device {

using service::OrderMode;

enum class DeviceKind { register_, kds, mobile, table };
constexpr auto describe(json::Tag<DeviceKind>) {
    return json::enumeration<DeviceKind>("DeviceKind", "register", "kds", "mobile", "table");
}

// One device as the store reads it, joined with the staff member who issued
// the pairing code and with the device's table. Texts are as stored.
struct DeviceRow {
    std::string id;
    std::string name;
    std::string kind;
    std::optional<std::string> paired_by_name;
    std::optional<std::int64_t> last_seen_at;
    std::optional<std::string> last_ip;
    std::int64_t created_at = 0;
    std::optional<std::string> table_id;
    std::optional<std::string> table_name;
    std::string order_mode;
};

// A paired device as the API shows it.
struct Device {
    std::string id;
    std::string name;
    DeviceKind kind = DeviceKind::register_;
    std::optional<std::string> paired_by_name;
    std::optional<std::int64_t> last_seen_at;
    std::optional<std::string> last_ip;
    bool online = false;
    std::int64_t created_at = 0;
    std::optional<std::string> table_id;
    std::optional<std::string> table_name;
    OrderMode order_mode = OrderMode::confirm;

    // Never fails: unknown kind and order-mode texts read as register and
    // confirm; online is false until the caller reports presence.
    static Device from_row(DeviceRow row);

    bool operator==(const Device&) const = default;
};
constexpr auto describe(json::Tag<Device>) {
    return json::record<Device>(
        "Device", json::field("id", &Device::id), json::field("name", &Device::name),
        json::field("kind", &Device::kind), json::field("pairedByName", &Device::paired_by_name),
        json::field("lastSeenAt", &Device::last_seen_at).description("Unix ms of the last authenticated request."),
        json::field("lastIp", &Device::last_ip),
        json::field("online", &Device::online).description("Has a live WebSocket connection right now."),
        json::field("createdAt", &Device::created_at),
        json::field("tableId", &Device::table_id)
            .description("`table` devices: the table or room it belongs to (`null` until a\nmanager picks one)."),
        json::field("tableName", &Device::table_name),
        json::field("orderMode", &Device::order_mode)
            .description("`table` devices: what happens with a guest's order request."));
}

// A pairing code is its six digits: what else is typed among them ("123 456",
// "12-34-56") does not count, as kCodePattern says.
inline constexpr std::size_t kCodeDigits = 6;
inline constexpr std::string_view kCodePattern = "^[^0-9]*([0-9][^0-9]*){6}$";

// What a new device sends to pair, with the code shown on a register.
struct PairInput {
    std::string code;
    std::string name;
    DeviceKind kind = DeviceKind::register_;
    std::optional<std::string> table_id;

    // Trims the name (1 to 40 characters), keeps only the code's ASCII digits
    // (exactly 6), and allows a table only for table tablets.
    static std::expected<PairInput, validation::ValidationErrors> validate(PairInput in);

    bool operator==(const PairInput&) const = default;
};
constexpr auto describe(json::Tag<PairInput>) {
    return json::record<PairInput>(
               "PairInput",
               json::field("code", &PairInput::code)
                   .matching(kCodeDigits, 0, kCodePattern)
                   .description("The 6-digit code shown on the main POS."),
               json::field("name", &PairInput::name).text(40).description("How the device introduces itself, e.g. \"Caja 2\"."),
               json::field("kind", &PairInput::kind).defaulted(),
               json::field("tableId", &PairInput::table_id)
                   .defaulted()
                   .description("`table` devices only: the table or room it belongs to. Optional; a\n"
                                "manager can set it later in Dispositivos."))
        .description("What a device sends to pair, with the code shown on the main POS.");
}

// Staff change a device. Only table_id tells null (unbind) from missing.
struct DevicePatch {
    std::optional<std::string> name;
    ThreeState<std::string> table_id;
    std::optional<OrderMode> order_mode;

    // Trims a given name (1 to 40 characters); nothing else is checked.
    static std::expected<DevicePatch, validation::ValidationErrors> validate(DevicePatch in);

    bool operator==(const DevicePatch&) const = default;
};
constexpr auto describe(json::Tag<DevicePatch>) {
    return json::record<DevicePatch>(
        "DevicePatch", json::field("name", &DevicePatch::name).text(40),
        json::field("tableId", &DevicePatch::table_id)
            .description("`table` devices only: move it to another table (`null` unbinds)."),
        json::field("orderMode", &DevicePatch::order_mode)
            .ref_description("`table` devices only: staff confirms guest orders, or they go\nstraight to the kitchen."));
}

// A manager moves a table tablet to another table from the tablet itself.
struct TableDevicePatch {
    std::string pin;
    std::string table_id;
    bool operator==(const TableDevicePatch&) const = default;
};
constexpr auto describe(json::Tag<TableDevicePatch>) {
    return json::record<TableDevicePatch>(
               "TableDevicePatch",
               json::field("pin", &TableDevicePatch::pin).description("A manager's PIN (owner or manager role)."),
               json::field("tableId", &TableDevicePatch::table_id))
        .description("`PATCH /devices/me` on a table device: a manager moves it to another\n"
                     "table from the tablet itself.");
}

// A manager's PIN typed on a table tablet.
struct ManagerPinInput {
    std::string pin;
    bool operator==(const ManagerPinInput&) const = default;
};
constexpr auto describe(json::Tag<ManagerPinInput>) {
    return json::record<ManagerPinInput>("ManagerPinInput", json::field("pin", &ManagerPinInput::pin))
        .description("A table device leaving guest mode or moving tables: a manager's PIN.");
}

}  // namespace tavlo::core::device

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_DEVICE_RECORDS(X) \
    X(tavlo::core::device::DeviceKind) \
    X(tavlo::core::device::Device) \
    X(tavlo::core::device::PairInput) \
    X(tavlo::core::device::DevicePatch) \
    X(tavlo::core::device::TableDevicePatch) \
    X(tavlo::core::device::ManagerPinInput)
TAVLO_CORE_DEVICE_RECORDS(TAVLO_JSON_EXTERN)
