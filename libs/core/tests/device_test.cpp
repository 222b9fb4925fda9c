/*
 * Covers the device record and the inputs that pair, patch and move devices, from stored row or
 * JSON text through validation to the schemas. Stored rows are converted leniently, with unknown
 * words falling back to defaults, while JSON input is refused with an exact message. Reading and
 * validating are separate steps: the reader settles types and missing members, then `validate`
 * tidies the values and reports field errors. Patches also have to keep a missing member apart
 * from an explicit null.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/device.hpp"
#include "tavlo/core/json/schema.hpp"

using namespace tavlo::core;
using device::Device;
using device::DeviceKind;
using device::DevicePatch;
using device::DeviceRow;
using device::ManagerPinInput;
using device::OrderMode;
using device::PairInput;
using device::TableDevicePatch;
using validation::FieldError;

namespace {

// An empty vector stands for success, so accepted and refused inputs can share one table.
std::vector<FieldError> pair_errors(PairInput in) {
    auto r = PairInput::validate(std::move(in));
    return r ? std::vector<FieldError>{} : r.error().errors();
}

// The reader's message, or "read" when the text was accepted.
template <class T>
std::string read_error(const char* text) {
    auto r = json::read_json<T>(text);
    return r ? "read" : r.error().message;
}

}  // namespace

TEST(DeviceRecord, FromRowAndJson) {
    // The row is filled by position, and its kind and order mode are still plain strings;
    // `from_row` turns them into enums.
    DeviceRow row{"d-1", "Caja 2", "kds", "Ana", 50, "10.0.0.2", 40, "t-1", "Mesa 1", "kitchen"};
    const Device d = Device::from_row(row);
    // The row has ten values and the JSON eleven members. The extra one is `online`, which stays
    // false even though a last-seen time is present, so `from_row` does not derive it.
    EXPECT_EQ(json::write_json(d),
              R"({"id":"d-1","name":"Caja 2","kind":"kds","pairedByName":"Ana","lastSeenAt":50,"lastIp":"10.0.0.2",)"
              R"("online":false,"createdAt":40,"tableId":"t-1","tableName":"Mesa 1","orderMode":"kitchen"})");

    // An unknown kind and an empty order mode do not fail the conversion. "printer" becomes
    // `register_` and "" becomes `confirm`, so a row with odd words still yields a device.
    DeviceRow bare{"d-2", "Tablet", "printer", {}, {}, {}, 1, {}, {}, ""};
    const Device b = Device::from_row(bare);
    EXPECT_EQ(b.kind, DeviceKind::register_);
    EXPECT_EQ(b.order_mode, OrderMode::confirm);
    EXPECT_EQ(json::write_json(b),
              R"({"id":"d-2","name":"Tablet","kind":"register","pairedByName":null,"lastSeenAt":null,"lastIp":null,)"
              R"("online":false,"createdAt":1,"tableId":null,"tableName":null,"orderMode":"confirm"})");
    // The parser itself has no fallback: it neither ignores case nor trims, and returns nullopt.
    // The defaults above are therefore applied by the row conversion.
    for (const char* bad : {"Table", "KDS", " table", ""}) EXPECT_EQ(json::enum_parse<DeviceKind>(bad), std::nullopt);
    EXPECT_EQ(json::enum_parse<DeviceKind>("table"), DeviceKind::table);
}

TEST(PairInputs, Readers) {
    // An absent `kind` means a register. The enumerator ends in an underscore because `register`
    // is a reserved word in C++; the JSON name has none.
    EXPECT_EQ(*json::read_json<PairInput>(R"({"code":"123456","name":"Caja","other":1})"),
              (PairInput{"123456", "Caja", DeviceKind::register_, std::nullopt}));
    EXPECT_EQ(*json::read_json<PairInput>(R"(["1","n"])"), (PairInput{"1", "n", DeviceKind::register_, std::nullopt}));
    EXPECT_EQ(*json::read_json<PairInput>(R"(["1","n","table","t"])"), (PairInput{"1", "n", DeviceKind::table, "t"}));
    // An explicit null must read as "cleared", which unbinds the table, and an absent key as
    // "missing", which leaves it alone. Folding the two together would make a patch that concerns
    // another field unbind the device.
    EXPECT_EQ(json::read_json<DevicePatch>(R"({"tableId":null})")->table_id, ThreeState<std::string>::cleared());
    EXPECT_EQ(json::read_json<DevicePatch>(R"({"name":null})")->table_id, ThreeState<std::string>::missing());
    // In the array form, null in the first place means that the name is not given.
    EXPECT_EQ(*json::read_json<DevicePatch>(R"([null,"t","kitchen"])"),
              (DevicePatch{std::nullopt, ThreeState<std::string>::set("t"), OrderMode::kitchen}));
    EXPECT_EQ(*json::read_json<TableDevicePatch>(R"(["1234","t"])"), (TableDevicePatch{"1234", "t"}));
    EXPECT_EQ(*json::read_json<ManagerPinInput>(R"(["1234"])"), (ManagerPinInput{"1234"}));

    struct Case {
        // A plain function pointer lets one table hold cases for four different input types;
        // `read_error<T>` supplies a matching function for each.
        std::string (*read)(const char*);
        const char* text;
        const char* message;
    };
    auto pair = read_error<PairInput>;
    auto patch = read_error<DevicePatch>;
    auto move = read_error<TableDevicePatch>;
    auto mgr = read_error<ManagerPinInput>;
    // Array lengths are not treated alike: PairInput may stop after the name, whereas DevicePatch
    // needs its three elements even when they are null. Too many elements give "trailing
    // characters" instead of a length error. `kind` may be absent but not null.
    const Case refused[] = {
        {pair, R"({"code":"1","name":"n","kind":"Table"})",
         "unknown variant `Table`, expected one of `register`, `kds`, `mobile`, `table`"},
        {pair, R"({"code":"1","code":"2","name":"n"})", "duplicate field `code`"},
        {pair, R"({"code":"1","name":"n","kind":null})", "invalid type: null, expected variant identifier"},
        {pair, R"(["1"])", "invalid length 1, expected struct PairInput with 4 elements"},
        {pair, R"(["1","n","table","t",0])", "trailing characters"},
        {pair, R"(true)", "invalid type: boolean `true`, expected struct PairInput"},
        {patch, R"([null,null])", "invalid length 2, expected struct DevicePatch with 3 elements"},
        {patch, R"({"orderMode":"Kitchen"})", "unknown variant `Kitchen`, expected `confirm` or `kitchen`"},
        {move, R"({"pin":"1234"})", "missing field `tableId`"},
        {move, R"(["1234"])", "invalid length 1, expected struct TableDevicePatch with 2 elements"},
        {mgr, R"({})", "missing field `pin`"},
        {mgr, R"([])", "invalid length 0, expected struct ManagerPinInput with 1 element"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(c.read(c.text), c.message) << c.text;
    }
    // The path is kept apart from the message, so a type error in a nested or named member can be
    // located without parsing text.
    EXPECT_EQ(json::read_json<PairInput>(R"({"code":"1","name":"n","tableId":5})").error().path, "tableId");
}

TEST(PairInputs, Validation) {
    const std::string forty(40, 'n');
    std::string accented;
    // The two bytes form one accented letter in UTF-8, so the string has 40 characters in 80
    // bytes. It must pass the limit of 40, which shows that characters are counted and not bytes.
    for (int i = 0; i < 40; ++i) accented += "\xc3\xa1";
    struct Case {
        PairInput in;
        std::vector<FieldError> want;
    };
    // The code is valid when exactly six ASCII digits remain after the other characters are
    // dropped: "12-34-56" passes, while five or seven digits fail. A table id on a non-table kind
    // is refused even when it is an empty string, because presence is what counts. Errors
    // accumulate in a fixed order of name, code, table id, as the last case shows.
    const Case cases[] = {
        {{"123456", "Caja", DeviceKind::register_, {}}, {}},
        {{"  12 34 56 ", "Caja", {}, {}}, {}},
        {{"12-34-56", "Caja", {}, {}}, {}},
        {{"12345", "Caja", {}, {}}, {{"code", "invalid"}}},
        {{"1234567", "Caja", {}, {}}, {{"code", "invalid"}}},
        {{"", "Caja", {}, {}}, {{"code", "invalid"}}},
        {{"abcdef", "Caja", {}, {}}, {{"code", "invalid"}}},
        // Full-width digits are not counted: five ASCII digits remain.
        {{"12345\xef\xbc\x96", "Caja", {}, {}}, {{"code", "invalid"}}},
        {{"123456", forty, {}, {}}, {}},
        {{"123456", accented, {}, {}}, {}},
        {{"123456", forty + "n", {}, {}}, {{"name", "too_long"}}},
        {{"123456", "   ", {}, {}}, {{"name", "required"}}},
        {{"123456", "Mesa", DeviceKind::table, {}}, {}},
        {{"123456", "Mesa", DeviceKind::table, "t-1"}, {}},
        {{"123456", "Caja", DeviceKind::register_, ""}, {{"tableId", "only_table_devices"}}},
        {{"123456", "Cocina", DeviceKind::kds, "t-1"}, {{"tableId", "only_table_devices"}}},
        {{"12345", " ", DeviceKind::register_, "t-1"},
         {{"name", "required"}, {"code", "invalid"}, {"tableId", "only_table_devices"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pair_errors(c.in), c.want) << c.in.code << " / " << c.in.name;

    // The result holds the tidied values: the code is reduced to its digits, and the name is
    // trimmed at the ends with its inner space kept. Later code should use this result and not the
    // input.
    EXPECT_EQ(PairInput::validate({" 12 - 34 - 56 ", "  Caja 3  ", DeviceKind::register_, {}}),
              (PairInput{"123456", "Caja 3", DeviceKind::register_, {}}));
    // A null table reads as none, which every kind may send.
    auto null_table = json::read_json<PairInput>(R"({"code":"123456","name":"Caja","tableId":null})");
    EXPECT_TRUE(PairInput::validate(*null_table).has_value());
}

TEST(DevicePatches, Validation) {
    // A patch that changes nothing is valid.
    EXPECT_EQ(DevicePatch::validate(DevicePatch{}), DevicePatch{});
    DevicePatch p;
    p.name = "  Barra ";
    p.table_id = ThreeState<std::string>::cleared();
    // `p` is passed as a copy, so it can be altered and validated again below.
    auto r = DevicePatch::validate(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "Barra");
    // Validation must not turn the cleared state into missing, or the request to unbind the table
    // would be lost.
    EXPECT_TRUE(r->table_id.is_cleared());
    // A name that is absent is fine, but one that is present has to be non-empty.
    p.name = "";
    EXPECT_EQ(DevicePatch::validate(p).error().errors(), (std::vector<FieldError>{{"name", "required"}}));
}

TEST(DeviceSchemas, Components) {
    json::SchemaRegistry reg;
    json::register_schema<Device>(reg);
    json::register_schema<PairInput>(reg);
    json::register_schema<DevicePatch>(reg);
    json::register_schema<TableDevicePatch>(reg);
    json::register_schema<ManagerPinInput>(reg);
    const auto& d = *reg.find("Device");
    // `pairedByName`, `lastSeenAt`, `lastIp` and the two table members may be null and are not
    // required. `online` and `orderMode` are.
    EXPECT_EQ(d["required"].dump(), R"(["id","name","kind","online","createdAt","orderMode"])");
    // A field's own description sits beside the `$ref`, leaving the shared enum schema untouched.
    EXPECT_EQ(d["properties"]["orderMode"].dump(),
              R"({"$ref":"#/components/schemas/OrderMode","description":"`table` devices: what happens with a guest's order request."})");
    EXPECT_EQ(d["properties"]["lastSeenAt"].dump(),
              R"({"description":"Unix ms of the last authenticated request.","format":"int64","type":["integer","null"]})");
    EXPECT_EQ(reg.find("DeviceKind")->dump(), R"({"enum":["register","kds","mobile","table"],"type":"string"})");
    // The code pattern allows non-digits around exactly six digits, so it accepts the same spaced
    // or dashed codes as `validate`. The name pattern asks for at least one character that is
    // neither whitespace nor one of the excluded control characters, which matches the refusal of
    // blank names.
    EXPECT_EQ(reg.find("PairInput")->dump(),
              R"({"description":"What a device sends to pair, with the code shown on the main POS.","properties":{"co)"
              R"(de":{"description":"The 6-digit code shown on the main POS.","minLength":6,"pattern":"^[^0-9]*([0-9])"
              R"([^0-9]*){6}$","type":"string"},"kind":{"$ref":"#/components/schemas/DeviceKind"},"name":{"descriptio)"
              R"(n":"How the device introduces itself, e.g. \"Caja 2\".","maxLength":40,"minLength":1,"pattern":"^[^\)"
              R"(\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u00)"
              R"(1f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009)"
              R"(f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"tableId":{"description":")"
              R"(`table` devices only: the table or room it belongs to. Optional; a\nmanager can set it later in Disp)"
              R"(ositivos.","type":["string","null"]}},"required":["code","name"],"type":"object"})");
    // There is no `required` list, since a patch may leave out every member. A nullable enum
    // cannot add "null" to its type as a string does, so `orderMode` becomes a `oneOf` of the
    // reference and null.
    EXPECT_EQ(reg.find("DevicePatch")->dump(),
              R"({"properties":{"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u0)"
              R"(61c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\)"
              R"(u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u)"
              R"(202e\\u2066-\\u2069]*$","type":["string","null"]},"orderMode":{"oneOf":[{"$ref":"#/components/schema)"
              R"(s/OrderMode","description":"`table` devices only: staff confirms guest orders, or they go\nstraight )"
              R"(to the kitchen."},{"type":"null"}]},"tableId":{"description":"`table` devices only: move it to anoth)"
              R"(er table (`null` unbinds).","type":["string","null"]}},"type":"object"})");
    EXPECT_EQ(reg.find("ManagerPinInput")->dump(),
              R"({"description":"A table device leaving guest mode or moving tables: a manager's PIN.",)"
              R"("properties":{"pin":{"type":"string"}},"required":["pin"],"type":"object"})");
    EXPECT_EQ(reg.find("TableDevicePatch")->at("required").dump(), R"(["pin","tableId"])");
    // Compared as a decoded string, so the `\n` is a real line break here, unlike in the dumped
    // texts above.
    EXPECT_EQ(reg.find("TableDevicePatch")->at("description"),
              "`PATCH /devices/me` on a table device: a manager moves it to another\ntable from the tablet itself.");
}
