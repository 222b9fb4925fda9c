/*
 * Pins down how floor input is read and checked, and how floor records look as JSON and in the
 * schema. Input passes two separate stages: read_json turns text into an input struct and refuses
 * a bad shape with a single message, then the static validate cleans the values and gives back
 * either the struct or a list of field and code pairs. The tests drive each stage on its own, so
 * out-of-range values are built directly as structs. Output is compared as exact text, which makes
 * key order and nulls part of what is checked.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/floor.hpp"
#include "tavlo/core/json/schema.hpp"

using namespace tavlo::core;
using floor::AreaInput;
using floor::JoinInput;
using floor::Table;
using floor::TableInput;
using validation::FieldError;

namespace {

// Takes its input by value, so a const table row is copied and the copy can be moved on into
// validate. A pass becomes an empty list, which lets one comparison serve both good and bad rows.
std::vector<FieldError> table_errors(TableInput in) {
    auto r = TableInput::validate(std::move(in));
    return r ? std::vector<FieldError>{} : r.error().errors();
}

}  // namespace

TEST(FloorInputs, Validation) {
    // Each pass adds one accented letter of two bytes, so the name is 40 characters but 80 bytes
    // and still fits. The 41 plain letters below do not, so the limit counts characters.
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";
    EXPECT_TRUE(AreaInput::validate({accented, {}}).has_value());
    EXPECT_EQ(AreaInput::validate({std::string(41, 'a'), {}}).error().errors(),
              (std::vector<FieldError>{{"name", "too_long"}}));
    // Success hands back the cleaned struct, not just a yes. A name of spaces alone is trimmed to
    // nothing and reported as required.
    EXPECT_EQ(AreaInput::validate({"  Terraza ", 3}), (AreaInput{"Terraza", 3}));
    EXPECT_EQ(AreaInput::validate({"   ", {}}).error().errors(), (std::vector<FieldError>{{"name", "required"}}));

    struct Case {
        TableInput in;
        std::vector<FieldError> want;
    };
    // The rows sit on both sides of each limit: 20 and 21 characters, 1 and 0 seats, 50 and 51
    // seats. The last row breaks two rules and expects both errors, name first, so validation must
    // not stop at the first failure.
    const Case cases[] = {
        {{"a", std::string(20, 'm'), 2, {}}, {}},
        {{"a", std::string(21, 'm'), 2, {}}, {{"name", "too_long"}}},
        {{"a", "M1", 1, {}}, {}},
        {{"a", "M1", 50, {}}, {}},
        {{"a", "M1", 0, {}}, {{"seats", "out_of_range"}}},
        {{"a", "M1", 51, {}}, {{"seats", "out_of_range"}}},
        {{"a", "M1", -1, {}}, {{"seats", "out_of_range"}}},
        {{"a", "", 60, {}}, {{"name", "required"}, {"seats", "out_of_range"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(table_errors(c.in), c.want) << c.in.name << " / " << c.in.seats;
    // Only the name is trimmed; the area id must come through with its spaces intact.
    EXPECT_EQ(TableInput::validate({" a ", " Mesa 1 ", 4, 2}), (TableInput{" a ", "Mesa 1", 4, 2}));
}

TEST(FloorInputs, Readers) {
    // Seats left out read as 2, and the unknown key is skipped without an error.
    EXPECT_EQ(*json::read_json<TableInput>(R"({"areaId":"a","name":"M1","other":1})"), (TableInput{"a", "M1", 2, {}}));
    EXPECT_EQ(*json::read_json<TableInput>(R"({"areaId":"a","name":"M1","sort":null})"),
              *json::read_json<TableInput>(R"({"areaId":"a","name":"M1"})"));
    // The array form fills the fields by position and needs a slot for each one, so the unset sort
    // is written as null.
    EXPECT_EQ(*json::read_json<TableInput>(R"(["a","M1",4,null])"), (TableInput{"a", "M1", 4, {}}));
    EXPECT_EQ(*json::read_json<AreaInput>(R"(["Bar",null])"), (AreaInput{"Bar", {}}));
    EXPECT_EQ(*json::read_json<AreaInput>(R"({"name":"Bar","sort":null})"), (AreaInput{"Bar", {}}));
    EXPECT_EQ(*json::read_json<JoinInput>(R"({"tableId":"t-2"})"), (JoinInput{"t-2"}));

    // The lambdas below capture nothing and so convert to plain function pointers, which lets one
    // table mix readers of three input types.
    struct Case {
        std::string (*read)(const char*);
        const char* text;
        const char* message;
    };
    auto read_table = [](const char* t) -> std::string {
        auto r = json::read_json<TableInput>(t);
        return r ? "read" : r.error().message;
    };
    auto read_area = [](const char* t) -> std::string {
        auto r = json::read_json<AreaInput>(t);
        return r ? "read" : r.error().message;
    };
    auto read_join = [](const char* t) -> std::string {
        auto r = json::read_json<JoinInput>(t);
        return r ? "read" : r.error().message;
    };
    // The default for seats covers a missing key only, so an explicit null is refused. A repeated
    // key is an error rather than the last one winning, and a short array is not padded with
    // defaults.
    const Case refused[] = {
        {read_table, R"({"areaId":"a","name":"M1","seats":null})", "invalid type: null, expected i64"},
        {read_table, R"({"name":"M1"})", "missing field `areaId`"},
        {read_table, R"({"areaId":"a","name":"M1","name":"M2"})", "duplicate field `name`"},
        {read_table, R"(["a","M1",4])", "invalid length 3, expected struct TableInput with 4 elements"},
        {read_area, R"(["Bar"])", "invalid length 1, expected struct AreaInput with 2 elements"},
        {read_area, R"({})", "missing field `name`"},
        {read_join, R"([])", "invalid length 0, expected struct JoinInput with 1 element"},
        {read_join, R"("t")", "invalid type: string \"t\", expected struct JoinInput"},
    };
    for (const auto& c : refused) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(FloorRecords, WritesEveryKey) {
    // The empty braces are unset optionals. Each must appear as null instead of being dropped, so
    // a client can count on the key being there.
    Table t{"t-1", "a-1", "Mesa 1", 4, 0, {}, {}, {}, false, {}, {}};
    EXPECT_EQ(json::write_json(t),
              R"({"id":"t-1","areaId":"a-1","name":"Mesa 1","seats":4,"sort":0,"openOrderId":null,)"
              R"("openOrderNumber":null,"openOrderTotalCents":null,"billPrinted":false,"kitchenStatus":null,)"
              R"("joinedTo":null})");
    // Now the optionals are filled. Floor gets its own copy of the table, so these changes have to
    // come before it is built.
    t.open_order_id = "o-1";
    t.open_order_number = "42";
    t.open_order_total_cents = 15050;
    t.kitchen_status = kitchen::KitchenStatus::ready;
    t.bill_printed = true;
    t.joined_to = "t-0";
    EXPECT_EQ(json::write_json(floor::Floor{{{"a-1", "Sala", 1}}, {t}}),
              R"({"areas":[{"id":"a-1","name":"Sala","sort":1}],"tables":[{"id":"t-1","areaId":"a-1","name":"Mesa 1",)"
              R"("seats":4,"sort":0,"openOrderId":"o-1","openOrderNumber":"42","openOrderTotalCents":15050,)"
              R"("billPrinted":true,"kitchenStatus":"ready","joinedTo":"t-0"}]})");
}

TEST(FloorRecords, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<floor::Floor>(reg);
    json::register_schema<AreaInput>(reg);
    json::register_schema<TableInput>(reg);
    json::register_schema<JoinInput>(reg);
    // Entries keep registration order, with a type listed before the types it refers to: Floor
    // brings in Area, Table and then KitchenStatus without their being registered by hand.
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"Floor", "Area", "Table", "KitchenStatus", "AreaInput", "TableInput",
                                               "JoinInput"}));
    const auto& table = *reg.find("Table");
    // The optional fields are not required here, although the writer does emit them as null.
    EXPECT_EQ(table["required"].dump(), R"(["id","areaId","name","seats","sort","billPrinted"])");
    EXPECT_EQ(table["properties"]["kitchenStatus"].dump(),
              R"({"description":"The open order's kitchen progress (`ready`: everything sent is ready).",)"
              R"("oneOf":[{"$ref":"#/components/schemas/KitchenStatus"},{"type":"null"}]})");
    EXPECT_EQ(table["properties"]["joinedTo"]["description"],
              "Pushed against this table to seat one party: it shares that table's\n"
              "order and takes none of its own until the tables are split.");
    EXPECT_EQ(table["properties"]["openOrderTotalCents"].dump(), R"({"format":"int64","type":["integer","null"]})");
    EXPECT_FALSE(table.contains("description"));
    // Seats is not required because the reader has a default for it, yet its limits of 1 and 50
    // still show. The pattern asks for at least one character that is neither white space nor a
    // control or text-direction character, and bars the latter two throughout. The raw strings are
    // cut at arbitrary places and join into one text.
    EXPECT_EQ(reg.find("TableInput")->dump(),
              R"({"properties":{"areaId":{"type":"string"},"name":{"maxLength":20,"minLength":1,"pattern":"^[^\\u0000)"
              R"(-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u0)"
              R"(07f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u06)"
              R"(1c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"seats":{"format":"int64","maxim)"
              R"(um":50,"minimum":1,"type":"integer"},"sort":{"format":"int64","type":["integer","null"]}},"required")"
              R"(:["areaId","name"],"type":"object"})");
    EXPECT_EQ(reg.find("AreaInput")->at("required").dump(), R"(["name"])");
    EXPECT_EQ(reg.find("JoinInput")->dump(),
              R"({"description":"Joins a table to the one in the path (which hosts the party).","properties":{)"
              R"("tableId":{"type":"string"}},"required":["tableId"],"type":"object"})");
}
