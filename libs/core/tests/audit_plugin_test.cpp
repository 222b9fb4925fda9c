/*
 * Pins the JSON text, the reading errors and the generated schemas of the audit and plugin types.
 * Most checks compare whole strings, so a change in key order, null handling or wording fails
 * here. Schema tests register types in a fresh registry and read back either its entries or its
 * components by name.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/audit.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/plugin.hpp"

using namespace tavlo::core;
using audit::AuditEntry;
using plugin::PendingConnect;
using plugin::PluginInfo;
using plugin::PluginStatus;
using plugin::UpdatePluginInput;

TEST(AuditEntry, WritesEveryKeyAndDetailsAsJson) {
    // The six empty braces are the optional fields from staffId to entityId. They must be written
    // as null and not left out.
    AuditEntry bare{"a-1", "drawer.opened", {}, {}, {}, {}, {}, {}, nlohmann::json::object(), 1700000000000};
    // Comparing the full text also fixes the key order, which follows the record's fields and not
    // the alphabet.
    EXPECT_EQ(json::write_json(bare),
              R"({"id":"a-1","action":"drawer.opened","staffId":null,"staffName":null,"approvedBy":null,)"
              R"("approverName":null,"entity":null,"entityId":null,"details":{},"createdAt":1700000000000})");

    AuditEntry full{"a-2", "order.voided", "s-1", "Luis", "s-9", "Rosa", "order", "o-7",
                    nlohmann::json::parse(R"({"reason":"dup","lines":[{"id":"l-1","qty":2}],"note":"a\"b"})"), 5};
    const std::string text = json::write_json(full);
    // The details object comes out with sorted keys because nlohmann::json stores them that way:
    // reason, lines, note turns into lines, note, reason. The escaped quote in the note must
    // survive the round trip.
    EXPECT_NE(text.find(R"("details":{"lines":[{"id":"l-1","qty":2}],"note":"a\"b","reason":"dup"})"), std::string::npos)
        << text;
    // Covers the other output path, a JSON value instead of text, with the entry nested in a
    // vector.
    const auto v = json::to_value(std::vector<AuditEntry>{full});
    EXPECT_EQ(v[0]["details"], full.details);
    EXPECT_EQ(v[0]["approverName"], "Rosa");
}

TEST(AuditEntry, Schema) {
    json::SchemaRegistry reg;
    json::register_schema<AuditEntry>(reg);
    // Stops the test before entries()[0] is read from an empty list. It also shows that AuditEntry
    // brings in no further schemas.
    ASSERT_EQ(reg.entries().size(), 1u);
    const auto& s = reg.entries()[0].second;
    EXPECT_EQ(s["description"], "One audit log line, with names resolved for display.");
    // The nullable fields are not required in the schema, although the writer always emits their
    // keys.
    EXPECT_EQ(s["required"].dump(), R"(["id","action","details","createdAt"])");
    // An empty schema accepts any JSON, which suits details, whose shape differs per action.
    EXPECT_EQ(s["properties"]["details"], nlohmann::json::object());
    EXPECT_EQ(s["properties"]["approvedBy"].dump(),
              R"({"description":"Manager who approved it with their PIN, if an override was used.","type":["string","null"]})");
    // Same nullable type as approvedBy, but with no description key since there is no text for it.
    EXPECT_EQ(s["properties"]["entityId"].dump(), R"({"type":["string","null"]})");
}

TEST(PluginInfo, WritesOneFlatObject) {
    const PluginInfo idle{"tavlo_online", false, PluginStatus{}};
    // The status fields sit next to id and enabled, not under a "status" key, and both empty
    // optionals show as null.
    EXPECT_EQ(json::write_json(idle), R"({"id":"tavlo_online","enabled":false,"connected":false,"online":false,"pending":null,"health":null})");

    const PluginInfo waiting{"tavlo_online", true,
                             PluginStatus{false, false, PendingConnect{"KQVD-4821", "https://x.test/verify", 1700000600000}, std::nullopt}};
    // Only the status is flattened; pending remains an object of its own inside it.
    EXPECT_EQ(json::write_json(waiting),
              R"({"id":"tavlo_online","enabled":true,"connected":false,"online":false,)"
              R"("pending":{"userCode":"KQVD-4821","verifyUrl":"https://x.test/verify","expiresAt":1700000600000},"health":null})");
    // Written alone, the pending part gives the same text as when nested above.
    EXPECT_EQ(json::write_json(*waiting.status.pending),
              R"({"userCode":"KQVD-4821","verifyUrl":"https://x.test/verify","expiresAt":1700000600000})");
}

TEST(UpdatePluginInput, Reading) {
    // Unknown keys are skipped, whatever their value.
    EXPECT_EQ(*json::read_json<UpdatePluginInput>(R"({"enabled":true,"extra":[1]})"), UpdatePluginInput{true});
    // An array is read by position, so its first element is enabled.
    EXPECT_EQ(*json::read_json<UpdatePluginInput>(R"([false])"), UpdatePluginInput{false});
    struct Case {
        const char* text;
        const char* message;
    };
    // Each row breaks one rule, and the message must match exactly. Arrays fail differently by
    // length: an empty one is a length error, while a second element counts as trailing
    // characters.
    const Case cases[] = {
        {"{}", "missing field `enabled`"},
        {R"({"enabled":null})", "invalid type: null, expected a boolean"},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
        {"[]", "invalid length 0, expected struct UpdatePluginInput with 1 element"},
        {"[true,true]", "trailing characters"},
        {R"("on")", "invalid type: string \"on\", expected struct UpdatePluginInput"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<UpdatePluginInput>(c.text);
        // Must hold before error() is read, since an expected that holds a value has no error to
        // look at.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(PluginInfo, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<PluginInfo>(reg);
    json::register_schema<UpdatePluginInput>(reg);
    // Only two types were registered, yet PluginStatus and PendingConnect are found below too:
    // registering PluginInfo pulls in the types it refers to.
    const auto c = reg.components();
    // Flattening appears as allOf: a reference to PluginStatus combined with the plugin's own two
    // fields.
    EXPECT_EQ(c["PluginInfo"].dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/PluginStatus"},{"properties":{"enabled":{"type":"boolean"},)"
              R"("id":{"description":"e.g. `tavlo_online`; the UI names and describes it.","type":"string"}},)"
              R"("required":["id","enabled"],"type":"object"}]})");
    EXPECT_EQ(c["PluginStatus"]["description"], "Where a plugin stands with its cloud account.");
    // The optional pending and health are left out of the required list.
    EXPECT_EQ(c["PluginStatus"]["required"].dump(), R"(["connected","online"])");
    // A nullable object cannot use a type list as nullable strings do, so it becomes a choice
    // between the reference and null.
    EXPECT_EQ(c["PluginStatus"]["properties"]["pending"].dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/PendingConnect","description":"Waiting for the owner to )"
              R"(approve the connection in the browser."},{"type":"null"}]})");
    // Properties are sorted by name, while required keeps the field order, with expiresAt last.
    EXPECT_EQ(c["PendingConnect"].dump(),
              R"({"properties":{"expiresAt":{"format":"int64","type":"integer"},"userCode":{"description":)"
              R"("Shown here and on the approval page, e.g. `KQVD-4821`.","type":"string"},"verifyUrl":{"description":)"
              R"("Where the owner approves it (opens in the browser).","type":"string"}},)"
              R"("required":["userCode","verifyUrl","expiresAt"],"type":"object"})");
    EXPECT_EQ(c["UpdatePluginInput"].dump(),
              R"({"properties":{"enabled":{"type":"boolean"}},"required":["enabled"],"type":"object"})");
}
