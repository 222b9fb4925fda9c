#include "tavlo/core/money.hpp"

#include <limits>

#include "tavlo/core/error.hpp"

namespace tavlo::core::money {

Money checked(i128 v) {
    if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
        throw InternalError("money amount out of range");
    }
    return static_cast<Money>(v);
}

Money div_round_half_away(i128 n, i128 d) {
    if (d == 0) throw InternalError("division by zero");
    const i128 h = d / 2;
    // n + h or n - h cannot overflow for the inputs callers form (products of
    // 64-bit values), but guard the extremes anyway.
    const i128 q = n >= 0 ? (n + h) / d : (n - h) / d;
    return checked(q);
}

Money line_cost_cents(std::int64_t qty_milli, std::int64_t cost_microcents) {
    constexpr i128 kScale = 1'000'000'000;
    return div_round_half_away(static_cast<i128>(qty_milli) * cost_microcents, kScale);
}

}  // namespace tavlo::core::money
