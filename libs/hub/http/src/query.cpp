/*
 * Reads typed values out of a form-encoded query string. The constructor decodes all pairs once,
 * and the getters search them and record a problem through fail() instead of throwing. A caller
 * therefore has to look at the failure after reading its fields, and can answer with
 * query_refusal.
 */
#include "tavlo/hub/query.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>

#include <algorithm>
#include <charconv>

namespace tavlo::hub {

namespace {

std::string form_decode(boost::core::string_view encoded) {
    std::string plus(encoded.data(), encoded.size());
    // Must come before the escapes are decoded, so that an escaped plus survives: "a+b%2Bc"
    // becomes "a b+c".
    std::ranges::replace(plus, '+', ' ');
    auto checked = boost::urls::make_pct_string_view(plus);
    if (!checked) return plus;  // the router refuses a bad escape before any route reads it
    boost::urls::decode_view decoded(*checked);
    // The view points into the local string, so the text is copied out before that goes away.
    return std::string(decoded.begin(), decoded.end());
}

}  // namespace

QueryReader::QueryReader(std::string_view query_string) {
    boost::urls::params_encoded_view params(boost::core::string_view(query_string.data(), query_string.size()));
    // A key without "=" is stored with an empty value, just like "key=".
    for (auto p : params) pairs_.emplace_back(form_decode(p.key), p.has_value ? form_decode(p.value) : std::string());
}

std::optional<std::string> QueryReader::text(std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [k, v] : pairs_) {
        if (k != key) continue;
        // A repeated key is refused even if both values are equal. The caller gets nothing, as for
        // a missing key, but with a failure recorded.
        if (found) {
            fail("duplicate field `" + std::string(key) + "`");
            return std::nullopt;
        }
        found = v;
    }
    return found;
}

std::optional<std::int64_t> QueryReader::integer(std::string_view key) {
    auto value = text(key);
    if (!value) return std::nullopt;
    auto n = query_integer(key, *value);
    if (!n) {
        fail(n.error());
        return std::nullopt;
    }
    return *n;
}

std::int64_t QueryReader::required_integer(std::string_view key) {
    const bool failed_before = failure_.has_value();
    auto n = integer(key);
    // "Missing" is reported only if nothing else went wrong, either earlier or in integer()
    // itself, so the first message stands. The 0 returned then is a filler, not a value.
    if (!n && !failed_before && !failure_) fail("missing field `" + std::string(key) + "`");
    return n.value_or(0);
}

std::string QueryReader::required_text(std::string_view key) {
    const bool failed_before = failure_.has_value();
    auto v = text(key);
    if (!v && !failed_before && !failure_) fail("missing field `" + std::string(key) + "`");
    return v.value_or(std::string());
}

std::expected<std::int64_t, std::string> query_integer(std::string_view key, std::string_view text) {
    const std::string where = std::string(key) + ": ";
    if (text.empty()) return std::unexpected(where + "cannot parse integer from empty string");
    const bool negative = text.front() == '-';
    const std::string_view digits = (negative || text.front() == '+') ? text.substr(1) : text;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(where + "invalid digit found in string");
    std::string normal;
    if (negative) normal += '-';
    // The sign is normalised because std::from_chars rejects a leading plus: "+7" is parsed as
    // "7", while "-7" keeps its minus.
    normal += digits;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), v);
    // Only digits are left at this point, so a failure can only mean that the number is out of
    // range.
    if (ec == std::errc::result_out_of_range || end != normal.data() + normal.size())
        return std::unexpected(where + (negative ? "number too small to fit in target type"
                                                 : "number too large to fit in target type"));
    return v;
}

Response query_refusal(std::string_view reason) {
    return make_response(Status::bad_request, "Failed to deserialize query string: " + std::string(reason),
                         "text/plain; charset=utf-8");
}

}  // namespace tavlo::hub
