#pragma once

// Discounts: definitions as staff give them, and their amounts on an order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::discount {

// percent: the value is basis points of the base; fixed: minor units.
enum class Kind { percent, fixed };
constexpr auto describe(json::Tag<Kind>) { return json::enumeration<Kind>("Kind", "percent", "fixed"); }

// A discount as defined by staff. Kept as its definition, never as an
// amount, so a percentage stays a percentage when the order changes.
struct Discount {
    Kind kind = Kind::percent;
    std::int64_t value = 0;
    std::string reason;
    bool operator==(const Discount&) const = default;
};
constexpr auto describe(json::Tag<Discount>) {
    return json::record<Discount>("Discount", json::field("kind", &Discount::kind),
                                  json::field("value", &Discount::value), json::field("reason", &Discount::reason))
        .description("A discount as defined by staff; its amount is recomputed whenever the\n"
                     "order changes (a 10% order discount stays 10% when items are added).");
}

// The body that sets (value > 0) or removes (value 0) a discount.
struct DiscountInput {
    std::optional<std::string> item_id;  // absent: the order discount
    Kind kind = Kind::percent;
    std::int64_t value = 0;
    std::string reason;

    // value within 0..10,000 (percent) or 0..100,000,000 (fixed); a reason is
    // required unless the discount is removed.
    std::expected<DiscountInput, validation::ValidationErrors> validate() &&;
    // The definition to store; absent for a removal.
    std::optional<Discount> discount() const;

    bool operator==(const DiscountInput&) const = default;
};
constexpr auto describe(json::Tag<DiscountInput>) {
    return json::record<DiscountInput>(
               "DiscountInput",
               json::field("itemId", &DiscountInput::item_id).description("Omit for an order discount."),
               json::field("kind", &DiscountInput::kind),
               json::field("value", &DiscountInput::value)
                   .range(0, 100'000'000)
                   .description("Basis points for `percent` (1000 = 10%), minor units for `fixed`.\n"
                                "`0` removes the discount."),
               json::field("reason", &DiscountInput::reason)
                   .defaulted()
                   .max_length(120)
                   .description("Required unless `value` is `0`."))
        .description("Sets (or with `value: 0`, removes) a discount on the order or on one item.")
        // validate(): a percent is at most 100 %.
        .schema_rule(R"({"if": {"properties": {"kind": {"const": "percent"}}},
            "then": {"properties": {"value": {"maximum": 10000}}}})");
}

// What apply needs of one order line.
struct Line {
    std::optional<std::int64_t> tax_rate_bp;  // absent: the line bears no tax
    std::optional<Discount> discount;         // the line's own discount
    Money subtotal_cents = 0;                 // before any discount
    bool operator==(const Line&) const = default;
};

struct DiscountedLine {
    Money discount_cents = 0;  // own discount plus the share of the order discount
    Money tax_cents = 0;       // on what is charged after all discounts
    bool operator==(const DiscountedLine&) const = default;
};

// The amount of d on base: never negative, never more than the base.
Money amount(const Discount& d, Money base);

// Splits total over the weights in proportion, in whole units: floors each
// share, then gives the leftover units one each to the largest remainders
// (earlier line first on ties). No share exceeds its weight; weights of 0 or
// below get nothing; a total above the weights' sum is cut to that sum.
std::vector<Money> allocate(Money total, const std::vector<Money>& weights);

// Item discounts first, then the order discount on what is left, spread by
// allocate; each line's tax recomputed on its discounted amount.
std::vector<DiscountedLine> apply(const std::vector<Line>& lines, const std::optional<Discount>& order_discount,
                                  bool tax_inclusive);

}  // namespace tavlo::core::discount

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_DISCOUNT_RECORDS(X) \
    X(tavlo::core::discount::Kind) \
    X(tavlo::core::discount::Discount) \
    X(tavlo::core::discount::DiscountInput)
TAVLO_CORE_DISCOUNT_RECORDS(TAVLO_JSON_EXTERN)
