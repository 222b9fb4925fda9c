#include "tavlo/core/payment.hpp"

#include <set>
#include <string_view>


namespace tavlo::core::payment {

namespace {
constexpr Money kMaxAmount = 100'000'000;
bool out_of_range(Money v) { return v < 0 || v > kMaxAmount; }
}  // namespace

std::expected<PaymentInput, validation::ValidationErrors> PaymentInput::validate() && {
    validation::ValidationErrors errors;
    if (amount_cents) {
        // A tender names an amount or lines, never both.
        if (!item_ids.empty()) errors.add("amountCents", "conflicts_with_items");
        if (out_of_range(*amount_cents)) errors.add("amountCents", "out_of_range");
    }
    if (out_of_range(tip_cents)) errors.add("tipCents", "out_of_range");
    if (tendered_cents && out_of_range(*tendered_cents)) errors.add("tenderedCents", "out_of_range");
    std::set<std::string_view> seen;
    for (const auto& id : item_ids) {
        if (!seen.insert(id).second) {
            errors.add("itemIds", "duplicate");
            break;
        }
    }
    reference = errors.optional_text("reference", reference, 40);
    return std::move(errors).finish(std::move(*this));
}

std::expected<RefundInput, validation::ValidationErrors> RefundInput::validate() && {
    validation::ValidationErrors errors;
    if (amount_cents && (*amount_cents < 1 || *amount_cents > kMaxAmount)) errors.add("amountCents", "out_of_range");
    reason = errors.text("reason", reason, 120);
    return std::move(errors).finish(std::move(*this));
}

}  // namespace tavlo::core::payment
