/*
 * Turns stored device rows into API devices and checks the bodies that pair or change one. Reading
 * a row never rejects it, while both validators gather every failure before finish hands back the
 * cleaned input or the error list.
 */
#include "tavlo/core/device.hpp"

#include <utility>

namespace tavlo::core::device {

Device Device::from_row(DeviceRow row) {
    // A kind or order mode text that names no enumerator falls back to register_ or confirm;
    // online starts false whatever the row holds.
    return Device{
        .id = std::move(row.id),
        .name = std::move(row.name),
        .kind = json::enum_parse<DeviceKind>(row.kind).value_or(DeviceKind::register_),
        .paired_by_name = std::move(row.paired_by_name),
        .last_seen_at = row.last_seen_at,
        .last_ip = std::move(row.last_ip),
        .online = false,
        .created_at = row.created_at,
        .table_id = std::move(row.table_id),
        .table_name = std::move(row.table_name),
        .order_mode = json::enum_parse<OrderMode>(row.order_mode).value_or(OrderMode::confirm),
    };
}

std::expected<PairInput, validation::ValidationErrors> PairInput::validate(PairInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&PairInput::name>);
    // Codes are often typed in groups ("123 456", "12-34-56"): only the digits count.
    std::string digits;
    for (char c : in.code) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // The count must match exactly: with a minimum of 6, "12-34-5" leaves five digits and fails.
    if (digits.size() != json::bounds_of<&PairInput::code>.min_length) errors.add("code", "invalid");
    in.code = std::move(digits);
    if (in.table_id && in.kind != DeviceKind::table) errors.add("tableId", "only_table_devices");
    return std::move(errors).finish(std::move(in));
}

std::expected<DevicePatch, validation::ValidationErrors> DevicePatch::validate(DevicePatch in) {
    validation::ValidationErrors errors;
    // A missing name stays missing, but a present blank one fails as "required".
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&DevicePatch::name>);
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::device
