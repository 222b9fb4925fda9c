#include "tavlo/core/discount.hpp"

#include "tavlo/core/text.hpp"

namespace tavlo::core::discount {

std::expected<DiscountInput, validation::ValidationErrors> DiscountInput::validate() && {
    validation::ValidationErrors errors;
    const std::int64_t limit = kind == Kind::percent ? 10'000 : 100'000'000;
    if (value < 0 || value > limit) {
        errors.add("value", "out_of_range");
        reason = errors.text("reason", reason, 120);
    } else if (value != 0) {
        reason = errors.text("reason", reason, 120);
    } else {
        // A removal needs no reason; whatever came is only trimmed.
        reason = std::string(text::trim(reason));
    }
    return std::move(errors).finish(std::move(*this));
}

std::optional<Discount> DiscountInput::discount() const {
    if (value <= 0) return std::nullopt;
    return Discount{kind, value, reason};
}

}  // namespace tavlo::core::discount
