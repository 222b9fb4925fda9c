#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "tavlo/store/error.hpp"
#include "tavlo/core/json/depth.hpp"

namespace tavlo::store::detail {

// Parses a stored JSON text; the store's Json error with `context` otherwise.
inline std::expected<nlohmann::json, Error> parse_json(const std::string& text, const char* context) {
    // A deeper value would overflow the recursive writers that read it next.
    if (core::json::nested_deeper_than(text)) return std::unexpected(Error::json(context, "recursion limit exceeded"));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error::json(context, e.what()));
    }
}

}  // namespace tavlo::store::detail
