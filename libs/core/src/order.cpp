/*
 * Checks an order and the reason for voiding one before either is acted on. Both methods consume
 * the object they are called on: they clean its fields in place, gather every error, and move it
 * into the result.
 */
#include "tavlo/core/order.hpp"

#include "tavlo/core/text.hpp"


namespace tavlo::core::order {

std::expected<OrderInput, validation::ValidationErrors> OrderInput::validate() && {
    validation::ValidationErrors errors;
    customer.name = errors.optional_text("customer.name", customer.name, json::max_length_of<&Customer::name>);
    customer.phone = errors.optional_text("customer.phone", customer.phone, json::max_length_of<&Customer::phone>);
    customer.address =
        errors.optional_text("customer.address", customer.address, json::max_length_of<&Customer::address>);
    notes = errors.optional_text("notes", notes, json::max_length_of<&OrderInput::notes>);
    if (covers) errors.range("covers", *covers, json::range_of<&OrderInput::covers>);
    // The order type decides which details are required. Dine-in needs a table and delivery an
    // address, while delivery and takeout discard any table id sent along.
    switch (type) {
        case OrderType::dine_in:
            // Whether the table exists is the caller's check.
            if (!table_id) errors.add("tableId", "required");
            break;
        case OrderType::delivery:
            // Runs after the address was cleaned, so one that optional_text reduced to nothing is
            // reported as missing too.
            if (!customer.address) errors.add("customer.address", "required");
            table_id.reset();
            break;
        case OrderType::takeout:
            table_id.reset();
            break;
    }
    if (lines.empty()) errors.add("lines", "required");
    // A line's note spells what it says, as every other stored text: its line breaks aside.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Notes are only inspected here, not rewritten. The error path carries the line's
        // zero-based index, so the client can tell which line is at fault.
        if (!lines[i].line.notes) continue;
        switch (text::flaw(*lines[i].line.notes, true)) {
            case text::Flaw::bidi_control: errors.add(validation::path(validation::path("lines", i), "notes"), "bidi_control"); break;
            case text::Flaw::control: errors.add(validation::path(validation::path("lines", i), "notes"), "control_character"); break;
            case text::Flaw::none: break;
        }
    }
    return std::move(errors).finish(std::move(*this));
}

std::expected<VoidInput, validation::ValidationErrors> VoidInput::validate() && {
    validation::ValidationErrors errors;
    reason = errors.text("reason", reason, json::max_length_of<&VoidInput::reason>);
    return std::move(errors).finish(std::move(*this));
}

}  // namespace tavlo::core::order
