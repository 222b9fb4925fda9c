#pragma once

#include <cstdint>

namespace tavlo::core {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// Minor units (cents) of the location's currency.
using Money = std::int64_t;

namespace money {

// The one rounding rule for money: n / d rounded to the nearest integer,
// halves away from zero. Throws InternalError on d == 0 or a quotient
// outside the 64-bit range.
Money div_round_half_away(i128 n, i128 d);

// What `qty_milli` thousandths of a unit cost at `cost_microcents` per unit,
// in whole cents: the product over 10^9 (thousandths times micro-cents per
// cent), rounded through div_round_half_away.
Money line_cost_cents(std::int64_t qty_milli, std::int64_t cost_microcents);

// Narrows a 128-bit amount to Money; throws "money amount out of range".
Money checked(i128 v);

}  // namespace money
}  // namespace tavlo::core
