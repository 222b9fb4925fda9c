#include "tavlo/core/reports.hpp"

#include <charconv>
#include <limits>

#include "tavlo/core/money.hpp"

namespace tavlo::core::reports {
namespace {

constexpr i128 kNano = 1'000'000'000;  // thousandths x micro-cents per cent

}  // namespace

Money stock_value_cents(std::int64_t on_hand_milli, std::int64_t cost_microcents) {
    const std::int64_t q = on_hand_milli > 0 ? on_hand_milli : 0;
    // A value beyond 64 bits saturates here instead of failing the report.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const i128 limit = i128{max} * kNano;
    const i128 product = i128{q} * cost_microcents;
    if (product >= limit || product <= -limit) return max;
    return money::line_cost_cents(q, cost_microcents);
}

Money signed_value_cents(std::int64_t qty_milli, std::int64_t cost_microcents) {
    return money::line_cost_cents(qty_milli, cost_microcents);
}

std::string csv_field(std::string_view field) {
    // The four bytes are ASCII, so a byte scan finds exactly those characters.
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out;
    out.reserve(field.size() + 2);
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string out = "\xEF\xBB\xBF";
    auto line = [&out](const std::vector<std::string>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i) out += ',';
            out += csv_field(fields[i]);
        }
        out += "\r\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    return out;
}

std::string decimal(std::int64_t value, std::uint8_t digits) {
    // The magnitude as unsigned, so the smallest value has one too.
    const std::uint64_t magnitude =
        value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
    std::string number(buf, end);
    std::string out = value < 0 ? "-" : "";
    if (digits == 0) return out + number;
    // Left-pad so that at least one integer digit stands before the point.
    if (number.size() <= digits) number.insert(0, digits + 1 - number.size(), '0');
    out.append(number, 0, number.size() - digits);
    out += '.';
    out.append(number, number.size() - digits, digits);
    return out;
}

}  // namespace tavlo::core::reports
