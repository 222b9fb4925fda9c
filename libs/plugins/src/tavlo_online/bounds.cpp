/*
 * Checks an incoming order field by field and stops at the first bound it breaks, returning a code
 * and a sentence for staff. beyond_bounds goes from the order's id and the guest's details to the
 * total, the number of lines and then each line, so an order with several faults reports just the
 * earliest. Both text helpers share one path: optional_beyond passes an absent value and hands a
 * present one to text_beyond.
 */
#include "tavlo_online/bounds.hpp"

#include <fmt/format.h>

#include "tavlo/core/menu.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

namespace order = core::order;

// A value of exactly max characters passes. Length is tested before content, so a text that is
// both too long and holds a control character is reported as text_too_long. The lines flag goes
// straight to the flaw check, and only the notes set it.
std::optional<Beyond> text_beyond(std::string_view what, std::string_view value, std::size_t max, bool lines) {
    const std::size_t length = core::text::char_count(value);
    if (length > max)
        return Beyond{"text_too_long", fmt::format("{} is {} characters long, more than {}", what, length, max)};
    if (core::text::flaw(value, lines) != core::text::Flaw::none)
        return Beyond{"control_character", fmt::format("{} holds a control or direction character", what)};
    return std::nullopt;
}

std::optional<Beyond> optional_beyond(std::string_view what, const std::optional<std::string>& value,
                                      std::size_t max, bool lines) {
    if (!value) return std::nullopt;
    return text_beyond(what, std::string_view(*value), max, lines);
}

}  // namespace

std::optional<Beyond> beyond_bounds(const core::online_order::IncomingOrder& o) {
    if (auto b = text_beyond("its id", o.id, kMaxIdLength, false)) return b;
    if (auto b = text_beyond("the guest's name", o.customer.name, core::json::max_length_of<&order::Customer::name>,
                             false))
        return b;
    if (auto b = text_beyond("the guest's phone", o.customer.phone,
                             core::json::max_length_of<&order::Customer::phone>, false))
        return b;
    if (auto b = text_beyond("the guest's email", o.customer.email, kMaxEmailLength, false)) return b;
    if (auto b = optional_beyond("the order's note", o.notes, core::json::max_length_of<&order::OrderInput::notes>, true))
        return b;
    // Both ends are allowed: a total of 0 passes and -1 does not.
    if (o.total_cents < 0 || o.total_cents > core::menu::kMaxPriceCents)
        return Beyond{"total_out_of_range",
                      fmt::format("its total {} is not between 0 and {}", o.total_cents, core::menu::kMaxPriceCents)};
    if (o.lines.empty()) return Beyond{"too_many_lines", "it has no lines"};
    // The count is tested before the loop, so at most 100 lines are ever walked; the 101st refuses
    // the order.
    if (o.lines.size() > kMaxPreOrderLines)
        return Beyond{"too_many_lines", fmt::format("it has {} lines, more than the {} an order may have",
                                                    o.lines.size(), kMaxPreOrderLines)};
    for (std::size_t i = 0; i < o.lines.size(); ++i) {
        const auto& l = o.lines[i];
        const std::string at = fmt::format("line {}", i + 1);
        if (l.line.quantity < 1 || l.line.quantity > order::kMaxLineQuantity)
            return Beyond{"quantity_out_of_range", fmt::format("{} asks for {}, where a line holds 1 to {}", at,
                                                               l.line.quantity, order::kMaxLineQuantity)};
        if (auto b = text_beyond(at + "'s product", l.line.product_id, kMaxIdLength, false)) return b;
        if (auto b = optional_beyond(at + "'s name", l.name, core::menu::kProductNameMax, false)) return b;
        if (auto b = optional_beyond(at + "'s note", l.line.notes, order::kMaxLineNotes, true)) return b;
        if (auto b = optional_beyond(at + "'s size", l.line.size_id, kMaxIdLength, false)) return b;
        // Options and ingredient changes share one allowance, and absent options count as 0: 30
        // options with 21 changes make 51, one over the 50 allowed.
        const std::size_t choices = (l.line.options ? l.line.options->size() : 0) + l.line.ingredients.size();
        if (choices > kMaxLineChoices)
            return Beyond{"too_many_lines",
                          fmt::format("{} has {} options and changes, more than {}", at, choices, kMaxLineChoices)};
    }
    return std::nullopt;
}

}  // namespace tavlo::plugins::tavlo_online
