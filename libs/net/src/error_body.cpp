/*
 * Builds a compact JSON error body, an object under the key "error"; invalid UTF-8 becomes U+FFFD
 * instead of making dump throw.
 */
#include "tavlo/net/error_body.hpp"

#include <nlohmann/json.hpp>

namespace tavlo::net {

std::string error_body(std::string_view code, std::string_view message, const nlohmann::json* details) {
    nlohmann::json inner = {{"code", code}, {"message", message}};
    if (details) inner["details"] = *details;
    const nlohmann::json outer = {{"error", std::move(inner)}};
    return outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavlo::net
