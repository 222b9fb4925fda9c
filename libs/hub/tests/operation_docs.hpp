#pragma once

// What the *_docs tests check of every operation they list, beyond what the
// golden file freezes: the operation is there, with its id, its one tag and
// its summary, and without a description.
//
//   const auto doc = openapi::document();
//   ASSERT_TRUE(testing::documents(doc, "post", "/orders"));
//   const auto& op = doc["paths"]["/orders"]["post"];
//   testing::expect_texts(op, "createOrder", "orders", "Saves a new open order ...");

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlo::hub::testing {

// The security of an operation for a signed-in member on a paired device.
inline constexpr const char* kStaffSecurity = R"([{"device_token":[],"staff_session":[]}])";

// Whether the document has the operation; a failure names what is missing.
inline ::testing::AssertionResult documents(const nlohmann::ordered_json& doc, const std::string& method,
                                            const std::string& path) {
    if (!doc["paths"].contains(path)) return ::testing::AssertionFailure() << "no path " << path;
    if (!doc["paths"][path].contains(method)) return ::testing::AssertionFailure() << "no " << method << " " << path;
    return ::testing::AssertionSuccess();
}

// An empty summary: no summary key at all.
inline void expect_texts(const nlohmann::ordered_json& op, const std::string& id, const std::string& tag,
                         const std::string& summary) {
    EXPECT_EQ(op["operationId"], id);
    EXPECT_EQ(op["tags"], nlohmann::ordered_json::array({tag}));
    if (summary.empty()) {
        EXPECT_FALSE(op.contains("summary"));
    } else {
        EXPECT_EQ(op["summary"], summary);
    }
    EXPECT_FALSE(op.contains("description"));
}

// The layers in front of every protected route say on its operation what they
// do: a keyed POST's required Idempotency-Key (the route's own description
// kept), and one ErrorBody answer per status they refuse with unless the
// route lists that status itself. These tell the layers' shared entries from
// the route's own, so a test pins the route's entries exactly and nothing
// else; the layers' entries themselves are pinned by the openapi test.
inline constexpr const char* kLayerKeyText =
    "1 to 128 characters, each visible ASCII or a tab. A retry with the same key and request gets the first "
    "answer (with `Idempotent-Replayed: true`).";
// And the optional one of a row that takes a key when one is sent.
inline constexpr const char* kLayerOptionalKeyText =
    "Optional: a resend with the same key and request gets the first answer (with `Idempotent-Replayed: true`) "
    "instead of running again. 1 to 128 characters, each visible ASCII or a tab.";

inline bool is_key(const nlohmann::ordered_json& p) {
    return p.value("in", "") == "header" && p.value("name", "") == "Idempotency-Key";
}

// The key the layers declare on a keyed POST (or, optional, on a row that
// takes one when sent), when the route gave it no text of its own.
inline bool is_layer_key(const nlohmann::ordered_json& p) {
    const bool required = p.value("required", false);
    return is_key(p) && p.value("description", "") == (required ? kLayerKeyText : kLayerOptionalKeyText) &&
           nlohmann::json::parse(p["schema"].dump()) ==
               nlohmann::json::parse(R"({"type":"string","minLength":1,"maxLength":128})");
}

// The layers' answer for a status, or empty where no layer answers it.
inline std::string layer_text(const nlohmann::ordered_json& op, const std::string& status) {
    bool keyed = false;
    for (const auto& p : op.value("parameters", nlohmann::ordered_json::array()))
        if (is_layer_key(p) || (is_key(p) && p.value("required", false))) keyed = true;
    const bool body = op.contains("requestBody");
    std::vector<std::string> codes;
    if (status == "401") codes.push_back("`unauthorized` (device token), `staff_session_required` (staff session)");
    if (status == "403") codes.push_back("`forbidden` (the device's kind or the staff member's permission)");
    if (keyed && status == "400") codes.push_back("`missing_idempotency_key`");
    if (keyed && status == "409") codes.push_back("`request_in_progress`");
    if (keyed && status == "413") codes.push_back("`payload_too_large`");
    if (keyed && status == "422") codes.push_back("`idempotency_key_reused`");
    if (body && status == "400") codes.push_back("`invalid_json`");
    if (body && status == "415") codes.push_back("`unsupported_media_type`");
    if (body && status == "422") codes.push_back("`invalid_body`, `validation_failed`");
    std::string text;
    for (const auto& c : codes) text += (text.empty() ? "" : ", ") + c;
    bool query = false;
    for (const auto& p : op.value("parameters", nlohmann::ordered_json::array()))
        if (p.value("in", "") == "query") query = true;
    if (query && status == "400") {
        const std::string unread =
            "a query string that cannot be read: plain text beginning \"Failed to deserialize query string\"";
        text = text.empty() ? unread : text + "; " + unread;
    }
    return text;
}

inline bool is_layer_answer(const nlohmann::ordered_json& op, const std::string& status,
                            const nlohmann::ordered_json& r) {
    const std::string text = layer_text(op, status);
    if (text.empty() || r.value("description", "") != text) return false;
    const auto& content = r["content"];
    // A query string's refusal alone is plain text.
    if (!content.contains("application/json")) return content.contains("text/plain");
    return content["application/json"]["schema"] == nlohmann::ordered_json{{"$ref", "#/components/schemas/ErrorBody"}};
}

// The operation's parameters without the layers' key.
inline nlohmann::ordered_json own_parameters(const nlohmann::ordered_json& op) {
    nlohmann::ordered_json own = nlohmann::ordered_json::array();
    for (const auto& p : op.value("parameters", nlohmann::ordered_json::array()))
        if (!is_layer_key(p)) own.push_back(p);
    return own;
}

// The operation's answers without the layers' ones, in the document's order.
inline nlohmann::ordered_json own_responses(const nlohmann::ordered_json& op) {
    nlohmann::ordered_json own = nlohmann::ordered_json::object();
    for (const auto& [status, r] : op["responses"].items())
        if (!is_layer_answer(op, status, r)) own[status] = r;
    return own;
}

}  // namespace tavlo::hub::testing
