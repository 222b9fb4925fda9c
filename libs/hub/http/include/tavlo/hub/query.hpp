#pragma once

// The one query reader of every route. A route's query record reads its
// keys from it:
//
//   static MovementQuery read(QueryReader& q) {
//       return {q.text("ingredientId"), q.integer("before"), q.integer("limit")};
//   }
//
// Keys and values are decoded as a form decodes them ('+' is a blank, then
// percent-decoding); a named key may stand once, other keys are skipped.
// Integers are base-10 signed 64-bit, digits with an optional sign. The
// first failure is kept; the route then answers the plain-text 400
// "Failed to deserialize query string: <reason>" before its handler.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/http.hpp"

namespace tavlo::hub {

class QueryReader {
public:
    explicit QueryReader(std::string_view query_string);

    std::optional<std::string> text(std::string_view key);
    std::optional<std::int64_t> integer(std::string_view key);
    // A missing key fails ("missing field `key`"); 0 is then returned.
    std::int64_t required_integer(std::string_view key);
    std::string required_text(std::string_view key);
    // An enumeration by its text; `expected` lists the texts for the refusal
    // ("`open`, `paid`").
    template <class E>
    std::optional<E> enumeration(std::string_view key, std::string_view expected) {
        auto value = text(key);
        if (!value) return std::nullopt;
        auto parsed = core::json::enum_parse<E>(*value);
        if (!parsed) fail("unknown variant `" + *value + "`, expected one of " + std::string(expected));
        return parsed;
    }

    const std::optional<std::string>& failure() const { return failure_; }
    void fail(std::string reason) {
        if (!failure_) failure_ = std::move(reason);
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::optional<std::string> failure_;
};

// A base-10 signed 64-bit integer, optionally signed; the reason names the key.
std::expected<std::int64_t, std::string> query_integer(std::string_view key, std::string_view text);

// The record Q of a query string, or the reason of the refusal.
template <class Q>
std::expected<Q, std::string> parse_query(std::string_view query_string) {
    QueryReader reader(query_string);
    Q q = Q::read(reader);
    if (reader.failure()) return std::unexpected(*reader.failure());
    return q;
}

// 400 with the reader's text, "Failed to deserialize query string: <reason>".
Response query_refusal(std::string_view reason);

}  // namespace tavlo::hub
