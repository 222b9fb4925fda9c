#include "tavlo/core/order.hpp"

#include "tavlo/core/text.hpp"

namespace tavlo::core::order {

namespace {

// Trims an optional text; empty becomes absent, longer than max is "too_long".
void clean_optional(validation::ValidationErrors& errors, std::optional<std::string>& value, const char* field,
                    std::size_t max) {
    if (!value) return;
    const std::string_view trimmed = text::trim(*value);
    if (text::char_count(trimmed) > max) errors.add(field, "too_long");
    if (trimmed.empty()) value.reset();
    else value = std::string(trimmed);
}

}  // namespace

std::expected<OrderInput, validation::ValidationErrors> OrderInput::validate() && {
    validation::ValidationErrors errors;
    clean_optional(errors, customer.name, "customer.name", 80);
    clean_optional(errors, customer.phone, "customer.phone", 30);
    clean_optional(errors, customer.address, "customer.address", 300);
    clean_optional(errors, notes, "notes", 300);
    if (covers && (*covers < 1 || *covers > 99)) errors.add("covers", "out_of_range");
    switch (type) {
        case OrderType::dine_in:
            // Whether the table exists is the caller's check.
            if (!table_id) errors.add("tableId", "required");
            break;
        case OrderType::delivery:
            if (!customer.address) errors.add("customer.address", "required");
            table_id.reset();
            break;
        case OrderType::takeout:
            table_id.reset();
            break;
    }
    if (lines.empty()) errors.add("lines", "required");
    return std::move(errors).finish(std::move(*this));
}

std::expected<VoidInput, validation::ValidationErrors> VoidInput::validate() && {
    validation::ValidationErrors errors;
    reason = errors.text("reason", reason, 120);
    return std::move(errors).finish(std::move(*this));
}

}  // namespace tavlo::core::order
