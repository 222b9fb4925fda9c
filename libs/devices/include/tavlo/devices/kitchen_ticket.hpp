#pragma once

// The ticket that tells one work area what to prepare for one order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/devices/format.hpp"

namespace tavlo::devices::kitchen {

struct Line {
    std::string name;
    std::int64_t quantity = 0;
    std::vector<std::string> options;  // picked option names
    std::vector<std::string> removed;  // ingredient names, already in lower case
    std::vector<std::string> extra;    // the same
    std::optional<std::string> notes;
};

struct Ticket {
    std::string station;  // the work area's name; printed upper-cased
    std::string number;
    std::string service;  // with " · " and the customer's name when there is one
    std::string time;     // hours:minutes of sending
    std::optional<std::string> staff;
    std::vector<Line> lines;
    std::optional<std::string> notes;  // the order's notes
    unsigned cols = 32;
    text::Lang lang = text::Lang::Es;
    bool added = false;  // the order already had lines in the kitchen
};

// The ticket's ESC/POS bytes.
std::string render(const Ticket& t);

}  // namespace tavlo::devices::kitchen
