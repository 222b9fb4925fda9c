/*
 * Turns a raw query string into decoded values and signed integers, with failures given as text.
 * values collects the wanted keys into a map, required_integer and optional_integer look a key up
 * in it, and both leave the conversion to integer. form_decode does the decoding for keys and
 * values alike, and refusal wraps a reason in the 400 answer.
 */
#include "query_reader.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>

#include <algorithm>
#include <charconv>

namespace tavlo::hub::routes::query_reader {

std::string form_decode(boost::core::string_view encoded) {
    std::string plus(encoded.data(), encoded.size());
    // This has to come before percent-decoding, or a real plus sent as %2B would turn into a blank
    // too: `a+b%2Bc` becomes `a b+c`.
    std::ranges::replace(plus, '+', ' ');
    boost::urls::decode_view decoded{boost::core::string_view(plus), boost::urls::encoding_opts{}};
    return std::string(decoded.begin(), decoded.end());
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> values(
    std::string_view query_string, std::initializer_list<std::string_view> keys) {
    std::map<std::string, std::string, std::less<>> out;
    // The router has checked the percent-encoding already.
    boost::urls::params_encoded_view params(boost::core::string_view(query_string.data(), query_string.size()));
    for (auto p : params) {
        std::string key = form_decode(p.key);
        if (std::ranges::find(keys, std::string_view(key)) == keys.end()) continue;
        std::string value = p.has_value ? form_decode(p.value) : std::string();
        // emplace leaves an existing entry alone and reports false, which is how a second `from`
        // is caught, even with the same value.
        if (!out.emplace(key, std::move(value)).second) return std::unexpected("duplicate field `" + key + "`");
    }
    return out;
}

std::expected<std::int64_t, std::string> integer(std::string_view key, std::string_view text) {
    const std::string where = std::string(key) + ": ";
    if (text.empty()) return std::unexpected(where + "cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    // One sign is cut off, so `+-5` leaves `-5` and fails the digit test, as does a lone `-`.
    const std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(where + "invalid digit found in string");
    // from_chars takes a leading '-' but no '+', so `+15` is rebuilt as `15`.
    std::string normal;
    if (negative) normal += '-';
    normal += digits;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
    // With the digits checked, range is what can still fail: 9223372036854775808 is too large, and
    // -9223372036854775809 is too small.
    if (ec == std::errc::result_out_of_range || end != normal.data() + normal.size())
        return std::unexpected(where + (negative ? "number too small to fit in target type"
                                                 : "number too large to fit in target type"));
    return v;
}

std::expected<std::int64_t, std::string> required_integer(const std::map<std::string, std::string, std::less<>>& v,
                                                          std::string_view key) {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    // A key present with an empty value reaches integer and fails there, so `from=` is not
    // reported as missing.
    return integer(key, it->second);
}

std::expected<std::optional<std::int64_t>, std::string> optional_integer(
    const std::map<std::string, std::string, std::less<>>& v, std::string_view key) {
    auto it = v.find(key);
    // Absence is a success holding an empty optional; a bad number is the failure.
    if (it == v.end()) return std::optional<std::int64_t>{};
    auto n = integer(key, it->second);
    if (!n) return std::unexpected(n.error());
    return std::optional<std::int64_t>{*n};
}

Response refusal(std::string_view reason) {
    return make_response(Status::bad_request, "Failed to deserialize query string: " + std::string(reason),
                         "text/plain; charset=utf-8");
}

}  // namespace tavlo::hub::routes::query_reader
