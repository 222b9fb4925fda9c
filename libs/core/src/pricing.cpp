/*
 * Prices order lines and adds them up into order totals. price_line rounds the tax of each line,
 * and totals sums those rounded figures instead of taxing the sum again, so the order always
 * agrees with its lines.
 */
#include "tavlo/core/pricing.hpp"

namespace tavlo::core::pricing {

Money tax_on(Money amount, std::int64_t rate_bp, bool tax_inclusive) {
    if (!tax_inclusive) return money::div_round_half_away(static_cast<i128>(amount) * rate_bp, 10'000);
    if (rate_bp == 0) return 0;
    // The tax is what remains once the net is rounded, so the two add up exactly.
    const Money net = money::div_round_half_away(static_cast<i128>(amount) * 10'000, i128{10'000} + rate_bp);
    return money::checked(static_cast<i128>(amount) - net);
}

PricedLine price_line(const LineInput& line, bool tax_inclusive) {
    PricedLine out;
    const i128 unit = static_cast<i128>(line.base_cents) + line.options_cents + line.extras_cents;
    // Negative options or extras can lower the unit price, but not below zero.
    out.unit_price_cents = unit < 0 ? 0 : money::checked(unit);
    out.subtotal_cents = money::checked(static_cast<i128>(line.quantity) * out.unit_price_cents);
    if (line.tax_rate) out.tax_cents = tax_on(out.subtotal_cents, line.tax_rate->tax_rate_bp, tax_inclusive);
    return out;
}

Totals totals(const std::vector<std::pair<LineInput, PricedLine>>& lines, bool tax_inclusive) {
    i128 subtotal = 0;
    i128 tax = 0;
    std::map<std::string, i128> by_rate;
    for (const auto& [input, priced] : lines) {
        subtotal += priced.subtotal_cents;
        tax += priced.tax_cents;
        if (input.tax_rate) by_rate[input.tax_rate->tax_rate_id] += priced.tax_cents;
    }
    Totals out;
    out.subtotal_cents = money::checked(subtotal);
    out.tax_cents = money::checked(tax);
    // Inclusive prices already contain the tax, so adding it would count it twice.
    out.total_cents = tax_inclusive ? out.subtotal_cents : money::checked(subtotal + tax);
    for (const auto& [id, cents] : by_rate) out.tax_by_rate.emplace(id, money::checked(cents));
    return out;
}

}  // namespace tavlo::core::pricing
