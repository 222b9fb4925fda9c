#pragma once

// The customer's receipt: the bill of an open order, the receipt after a
// payment, or a copy of a closed order's receipt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/devices/format.hpp"

namespace tavlo::devices::receipt {

// One order line that is not voided.
struct Line {
    std::string name;
    std::vector<std::string> mods;  // picked options, then "SIN cebolla" / "EXTRA queso"
    std::int64_t quantity = 0;
    std::int64_t total_cents = 0;     // before the line's discount
    std::int64_t discount_cents = 0;  // the line's discount, 0 when none
};

struct Tax {
    std::string name;
    std::int64_t rate_bp = 0;
    std::int64_t amount_cents = 0;
};

struct Payment {
    bool cash = false;  // else card
    std::int64_t amount_cents = 0;
    std::int64_t tip_cents = 0;
    std::int64_t tendered_cents = 0;
    std::int64_t change_cents = 0;
    std::int64_t refunded_cents = 0;
};

struct Receipt {
    text::MoneyFormat money;
    std::string title;                // the restaurant's name
    std::vector<std::string> header;  // lines under the title
    std::vector<std::string> footer;
    std::string number;
    std::string time;
    std::string service;
    std::vector<std::string> customer;
    std::optional<std::string> served_by;
    std::vector<Line> lines;
    std::optional<std::string> discount_reason;
    std::int64_t subtotal_cents = 0;
    std::int64_t discount_cents = 0;  // order-level only: the lines' discounts are not in it
    std::vector<Tax> taxes;
    std::int64_t total_cents = 0;
    std::vector<Payment> payments;
    std::int64_t due_cents = 0;  // above 0 marks the receipt as a bill
    unsigned cols = 32;
    text::Lang lang = text::Lang::Es;
    bool tax_inclusive = false;
    bool copy = false;
    bool open_drawer = false;  // the drawer pulse follows the cut
};

// The rate of a tax as printed: 1600 is "16%", 825 "8.25%", 50 "0.50%".
std::string rate_text(std::int64_t rate_bp);

// The receipt's ESC/POS bytes.
std::string render(const Receipt& r);

}  // namespace tavlo::devices::receipt
