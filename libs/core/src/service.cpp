/*
 * Turns stored request rows into typed service requests and validates newly submitted ones.
 * Reading is lenient: unreadable lists and unknown enum texts get fallback values, so an odd row
 * still yields a request. Validation is strict instead, and ties lines and covers to the order
 * kind.
 */
#include "tavlo/core/service.hpp"

#include <utility>


namespace tavlo::core::service {

namespace {

// A stored list that does not read as a whole becomes empty.
template <class T>
std::vector<T> stored_list(std::string_view text) {
    // One bad element discards the whole list, so callers never see part of it.
    auto r = json::read_json<std::vector<T>>(text);
    return r ? std::move(*r) : std::vector<T>{};
}

}  // namespace

ServiceRequest ServiceRequest::from_row(RequestRow row) {
    // Takes the row by value to move its texts out. An unrecognized kind reads as a call and an
    // unrecognized status as pending.
    return ServiceRequest{
        .id = std::move(row.id),
        .table_id = std::move(row.table_id),
        .table_name = std::move(row.table_name),
        .kind = json::enum_parse<ServiceKind>(row.kind).value_or(ServiceKind::call),
        .lines = stored_list<order::CartLine>(row.lines),
        .items = stored_list<RequestItem>(row.items),
        .note = std::move(row.note),
        .covers = row.covers,
        .status = json::enum_parse<ServiceStatus>(row.status).value_or(ServiceStatus::pending),
        .device_id = std::move(row.device_id),
        .device_name = std::move(row.device_name),
        .order_id = std::move(row.order_id),
        .sent = row.sent,
        .created_at = row.created_at,
        .handled_at = row.handled_at,
        .handled_by = std::move(row.handled_by),
        .handled_by_name = std::move(row.handled_by_name),
    };
}

std::expected<ServiceRequestInput, validation::ValidationErrors> ServiceRequestInput::validate(ServiceRequestInput in) {
    validation::ValidationErrors errors;
    const bool is_order = in.kind == ServiceKind::order;
    if (is_order) {
        // Only an order needs lines; for other kinds, sending any is an error, not something to
        // drop silently.
        if (in.lines.empty()) errors.add("lines", "required");
        else if (in.lines.size() > json::max_items_of<&ServiceRequestInput::lines>) errors.add("lines", "too_long");
    } else if (!in.lines.empty()) {
        errors.add("lines", "only_for_orders");
    }
    in.note = errors.optional_text("note", in.note, json::max_length_of<&ServiceRequestInput::note>);
    if (in.covers) {
        // Covers are optional even for an order, and the range is judged only there.
        if (!is_order) errors.add("covers", "only_for_orders");
        else errors.range("covers", *in.covers, json::range_of<&ServiceRequestInput::covers>);
    }
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::service
