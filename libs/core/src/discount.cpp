/*
 * Validates discounts and spreads them over order lines in whole cents. Each line's own discount
 * comes off first, the order discount is then computed on the remaining sum and split among the
 * lines in proportion, and tax is worked out last on what is left of each line. Sums and products
 * use i128 so that they cannot overflow before being narrowed to Money.
 */
#include "tavlo/core/discount.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "tavlo/core/error.hpp"
#include "tavlo/core/pricing.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::core::discount {

std::expected<DiscountInput, validation::ValidationErrors> DiscountInput::validate() && {
    validation::ValidationErrors errors;
    // Percentages are in hundredths of a percent, so 10'000 takes off the whole base.
    const std::int64_t limit = kind == Kind::percent ? 10'000 : json::range_of<&DiscountInput::value>.maximum;
    if (value < 0 || value > limit) {
        errors.add("value", "out_of_range");
        // The reason is checked even though the value already failed, so both problems are
        // reported together.
        reason = errors.text("reason", reason, json::max_length_of<&DiscountInput::reason>);
    } else if (value != 0) {
        reason = errors.text("reason", reason, json::max_length_of<&DiscountInput::reason>);
    } else {
        // A removal needs no reason; whatever came is only trimmed.
        reason = std::string(text::trim(reason));
    }
    return std::move(errors).finish(std::move(*this));
}

std::optional<Discount> DiscountInput::discount() const {
    // Zero is the removal request that validate lets through, so it yields no discount.
    if (value <= 0) return std::nullopt;
    return Discount{kind, value, reason};
}

}  // namespace tavlo::core::discount

namespace tavlo::core::discount {

Money amount(const Discount& d, Money base) {
    const Money raw =
        d.kind == Kind::fixed ? d.value : money::div_round_half_away(static_cast<i128>(base) * d.value, 10'000);
    if (raw < 0) return 0;
    // The result stays between 0 and the base, so a fixed 500 on a base of 300 gives 300, and a
    // negative base gives 0.
    return std::min(raw, std::max<Money>(base, 0));
}

// Largest-remainder split: floor each share, then hand the leftover cents to the largest
// remainders. A total of 100 over weights 100, 100, 100 floors to 33 each, and the one cent left
// makes it 34, 33, 33.
std::vector<Money> allocate(Money total, const std::vector<Money>& weights) {
    const std::size_t n = weights.size();
    std::vector<Money> shares(n, 0);
    i128 sum = 0;
    for (Money w : weights) sum += std::max<Money>(w, 0);
    if (total <= 0 || sum == 0) return shares;
    const i128 t = std::min<i128>(total, sum);

    std::vector<i128> remainders(n, 0);
    i128 given = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const i128 w = std::max<Money>(weights[i], 0);
        // Non-negative operands: truncation is flooring.
        const i128 share = t * w / sum;
        remainders[i] = t * w - share * sum;
        if (share > std::numeric_limits<Money>::max()) throw InternalError("share fits");
        shares[i] = static_cast<Money>(share);
        given += share;
    }
    i128 left = t - given;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort gives tied remainders to the earlier line, so equal input always splits the
    // same way.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainders[a] > remainders[b]; });
    for (std::size_t i : order) {
        if (left <= 0) break;
        // No share may exceed its weight, which also keeps zero and negative weights at nothing.
        if (shares[i] < weights[i]) {
            ++shares[i];
            --left;
        }
    }
    if (left != 0) throw InternalError("total fits");
    return shares;
}

std::vector<DiscountedLine> apply(const std::vector<Line>& lines, const std::optional<Discount>& order_discount,
                                  bool tax_inclusive) {
    std::vector<Money> item(lines.size(), 0);
    std::vector<Money> net(lines.size(), 0);
    i128 net_sum = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].discount) item[i] = amount(*lines[i].discount, lines[i].subtotal_cents);
        net[i] = money::checked(static_cast<i128>(lines[i].subtotal_cents) - item[i]);
        net_sum += net[i];
    }
    // A percentage applies to what item discounts left; a fixed one is capped at it.
    const Money order_amount = order_discount ? amount(*order_discount, money::checked(net_sum)) : 0;
    // Lines of 1000 and 500 with 100 off the first leave 900 and 500; a 10% order discount is 140,
    // split 90 and 50, so tax applies to 810 and 450.
    const std::vector<Money> shares = allocate(order_amount, net);

    std::vector<DiscountedLine> out(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out[i].discount_cents = money::checked(static_cast<i128>(item[i]) + shares[i]);
        if (lines[i].tax_rate_bp) {
            out[i].tax_cents = pricing::tax_on(net[i] - shares[i], *lines[i].tax_rate_bp, tax_inclusive);
        }
    }
    return out;
}

}  // namespace tavlo::core::discount
