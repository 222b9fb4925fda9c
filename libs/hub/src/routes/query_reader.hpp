#pragma once

// The query records of the report and audit routes, read from the query
// string: named keys once each, other keys skipped. A failure is the reason
// text of the plain-text 400 "Failed to deserialize query string: <reason>".

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/core/detail/string_view.hpp>

#include "tavlo/hub/http.hpp"

namespace tavlo::hub::routes::query_reader {

// A query key or value as a form decodes it: '+' is a blank, then
// percent-decoding (the router has checked the percent-encoding already).
std::string form_decode(boost::core::string_view encoded);

// The values of the named keys, decoded as a form decodes them ('+' is a
// blank, then percent-decoding); a named key given twice fails.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> values(
    std::string_view query_string, std::initializer_list<std::string_view> keys);

// A base-10 signed 64-bit integer, optionally signed; the reason names the key.
std::expected<std::int64_t, std::string> integer(std::string_view key, std::string_view text);

// The key's value as an integer; a missing key fails.
std::expected<std::int64_t, std::string> required_integer(const std::map<std::string, std::string, std::less<>>& v,
                                                          std::string_view key);
// The key's value as an integer, none when absent.
std::expected<std::optional<std::int64_t>, std::string> optional_integer(
    const std::map<std::string, std::string, std::less<>>& v, std::string_view key);

// 400 with the reader's text, "Failed to deserialize query string: <reason>".
Response refusal(std::string_view reason);

}  // namespace tavlo::hub::routes::query_reader
