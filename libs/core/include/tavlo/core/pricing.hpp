#pragma once

// Line pricing and tax: the only place a line's unit price, subtotal and tax
// come from. Pure functions; tax_inclusive comes from the location record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/core/money.hpp"

namespace tavlo::core::pricing {

// The tax rate of a line: identifier and basis points, always together.
struct LineTax {
    std::string tax_rate_id;
    std::int64_t tax_rate_bp = 0;
    bool operator==(const LineTax&) const = default;
};

// What is known about one line before pricing.
struct LineInput {
    std::optional<LineTax> tax_rate;  // absent: no tax
    Money base_cents = 0;
    Money options_cents = 0;  // may be negative
    Money extras_cents = 0;
    std::int64_t quantity = 0;
    bool operator==(const LineInput&) const = default;
};

struct PricedLine {
    Money unit_price_cents = 0;  // never negative
    Money subtotal_cents = 0;    // includes the tax under tax-inclusive prices
    Money tax_cents = 0;
    bool operator==(const PricedLine&) const = default;
};

struct Totals {
    Money subtotal_cents = 0;
    Money tax_cents = 0;
    Money total_cents = 0;
    std::map<std::string, Money> tax_by_rate;  // rates that occur on some line, ascending by identifier
    bool operator==(const Totals&) const = default;
};

// Tax of an amount at rate_bp: added on top (exclusive) or the included part
// (inclusive, where net + tax == amount exactly).
Money tax_on(Money amount, std::int64_t rate_bp, bool tax_inclusive);

// Unit = base + options + extras (clamped at 0), subtotal = quantity x unit,
// tax once on the subtotal.
PricedLine price_line(const LineInput& line, bool tax_inclusive);

// Sums priced lines; per-rate values are sums of the lines' rounded taxes.
Totals totals(const std::vector<std::pair<LineInput, PricedLine>>& lines, bool tax_inclusive);

}  // namespace tavlo::core::pricing
