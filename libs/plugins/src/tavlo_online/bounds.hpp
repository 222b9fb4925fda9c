#pragma once

// The bounds of a pre-order: those of a register order, so that what the
// service sends is stored, served and printed as an order taken here is.

#include <optional>
#include <string>

#include "tavlo/core/online_order.hpp"

namespace tavlo::plugins::tavlo_online {

inline constexpr std::size_t kMaxPreOrderLines = 100;
inline constexpr std::size_t kMaxIdLength = 64;
inline constexpr std::size_t kMaxEmailLength = 254;
inline constexpr std::size_t kMaxLineChoices = 50;

struct Beyond {
    std::string code;   // refused_message codes: too_many_lines, text_too_long, ...
    std::string words;  // what staff read
};

// The first bound the order does not keep, or none.
std::optional<Beyond> beyond_bounds(const core::online_order::IncomingOrder& order);

}  // namespace tavlo::plugins::tavlo_online
