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

}  // namespace tavlo::hub::testing
