/*
 * Checks online orders from arrival to storage: reading the service's JSON, the staff's accept and
 * reject inputs, the JSON and schemas sent out, and the stored text of the order lines. Two kinds
 * of reader are covered, one working on text and one on an already parsed value, and their error
 * messages are compared word for word. Objects may carry unknown keys, and several types can also
 * be read from an array in field order. Missing, null and mistyped values are kept apart, since a
 * default applies to a missing field but does not excuse a null.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/online_order.hpp"

#include "repeat.hpp"

using namespace tavlo::core;
using namespace tavlo::core::online_order;
using order::CartLine;

namespace {

using tavlo::core::test::repeat;

struct ErrorCase {
    const char* text;
    const char* message;
};

// T has to be named by the caller because it appears only in the body; N is deduced from the
// array. ASSERT_FALSE returns from this helper alone, so a text that unexpectedly reads ends its
// own table while the calling test goes on.
template <class T, std::size_t N>
void expect_read_errors(const ErrorCase (&cases)[N]) {
    for (const auto& c : cases) {
        auto r = json::read_json<T>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

// Left without its closing brace so that tests can append more keys. The line's "price" is a key
// the reader does not keep, so each use also checks that unknown keys are skipped.
constexpr const char* kOrder =
    R"({"id":"on-1","number":42,"customer":{"name":"Ana","phone":"555","email":"a@x.mx"},)"
    R"("lines":[{"productId":"p-1","quantity":2,"name":"Tacos","price":9900}],"totalCents":19800)";

// The tail must close the object: "}" alone gives the minimal order, and extra keys start with a
// comma, as in ,"notes":"x"}.
nlohmann::json order_with(const char* tail) { return nlohmann::json::parse(std::string(kOrder) + tail); }

}  // namespace

TEST(RejectOnlineOrder, Validation) {
    using E = validation::FieldError;
    struct Case {
        std::string reason;
        std::vector<E> want;
    };
    // Blank means Unicode blank: the first reason holds a no-break space and an ideographic space
    // beside the ASCII ones. Length is counted in characters, not bytes, so 200 two-byte letters
    // (400 bytes) pass while 201 single-byte ones fail.
    const Case cases[] = {
        {" \t\n\xc2\xa0\xe3\x80\x80", {E{"reason", "required"}}},
        {"", {E{"reason", "required"}}},
        {repeat("a", 200), {}},
        {repeat("\xc3\xb1", 200), {}},
        {repeat("a", 201), {E{"reason", "too_long"}}},
    };
    for (const auto& c : cases) {
        auto r = RejectOnlineOrder::validate(RejectOnlineOrder{c.reason});
        // A valid result is mapped to an empty error list so that passing and failing cases can
        // share one comparison.
        EXPECT_EQ(r.has_value() ? std::vector<E>{} : r.error().errors(), c.want) << c.reason;
    }
    // Validation returns the cleaned value, so callers should use its result and not the input.
    // Only the ends are trimmed, here with an em space at the back; the inner spaces stay.
    auto trimmed = RejectOnlineOrder::validate(RejectOnlineOrder{"  sin gas hoy \u2003"});
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->reason, "sin gas hoy");
}

TEST(AnswerInputs, Reading) {
    EXPECT_EQ(*json::read_json<AcceptOnlineOrder>("{}"), (AcceptOnlineOrder{std::nullopt, false}));
    EXPECT_EQ(*json::read_json<AcceptOnlineOrder>(R"({"readyAt":null,"force":true})"),
              (AcceptOnlineOrder{std::nullopt, true}));
    // The array form is positional, readyAt first and force second. A one-element array leaves
    // force at false, yet an empty array is an error, as the table below shows.
    EXPECT_EQ(*json::read_json<AcceptOnlineOrder>(R"([1700000000000])"), (AcceptOnlineOrder{1700000000000, false}));
    EXPECT_EQ(*json::read_json<AcceptOnlineOrder>(R"([null,true])"), (AcceptOnlineOrder{std::nullopt, true}));
    EXPECT_EQ(*json::read_json<RejectOnlineOrder>(R"({"reason":"cerrado","other":[1]})"), (RejectOnlineOrder{"cerrado"}));
    EXPECT_EQ(*json::read_json<RejectOnlineOrder>(R"(["cerrado"])"), (RejectOnlineOrder{"cerrado"}));

    // force has a default but is not nullable, so leaving it out is fine and null is refused;
    // readyAt accepts both. Repeated keys are errors, not last one wins.
    const ErrorCase accept[] = {
        {"[]", "invalid length 0, expected struct AcceptOnlineOrder with 2 elements"},
        {"[1,true,2]", "trailing characters"},
        {R"({"force":null})", "invalid type: null, expected a boolean"},
        {R"({"readyAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"readyAt":1,"readyAt":2})", "duplicate field `readyAt`"},
        {R"({"force":true,"force":true})", "duplicate field `force`"},
        {"true", "invalid type: boolean `true`, expected struct AcceptOnlineOrder"},
    };
    expect_read_errors<AcceptOnlineOrder>(accept);
    const ErrorCase reject[] = {
        {"{}", "missing field `reason`"},
        {"[]", "invalid length 0, expected struct RejectOnlineOrder with 1 element"},
        {R"({"reason":"a","reason":"b"})", "duplicate field `reason`"},
        {R"({"reason":7})", "invalid type: integer `7`, expected a string"},
        {"null", "invalid type: null, expected struct RejectOnlineOrder"},
    };
    expect_read_errors<RejectOnlineOrder>(reject);
}

TEST(OnlineOrder, WritesAbsentFieldsAsNull) {
    // The cart line's fields are written flat beside "name", not nested under a key of their own.
    // Absent optionals become null, but an absent ingredient list is an empty array.
    OnlineLine line{CartLine{"p-1", 2, std::nullopt, std::nullopt, {}, std::nullopt}, std::nullopt};
    EXPECT_EQ(json::write_json(line),
              R"({"productId":"p-1","quantity":2,"sizeId":null,"options":null,"ingredients":[],"notes":null,"name":null})");

    // Initialised by position, so reordering the struct's members would shift these values.
    // Neighbouring optionals of the same type could swap without a compile error.
    OnlineOrder o{"on-1", 42, OnlineOrderStatus::pending, order::Customer{"Ana", "555", std::nullopt},
                  "a@x.mx", std::nullopt, std::nullopt, {line}, 19800, std::nullopt, std::nullopt, std::nullopt,
                  1700000000000, 1700000001000};
    EXPECT_EQ(json::write_json(o),
              R"({"id":"on-1","number":42,"status":"pending","customer":{"name":"Ana","phone":"555","address":null},)"
              R"("customerEmail":"a@x.mx","pickupAt":null,"notes":null,"lines":[)" +
                  json::write_json(line) +
                  R"(],"totalCents":19800,"orderId":null,"readyAt":null,"rejectReason":null,)"
                  R"("placedAt":1700000000000,"receivedAt":1700000001000})");
    o.status = OnlineOrderStatus::accepted;
    o.order_id = "ord-9";
    o.ready_at = 1700000900000;
    // Goes through to_value, so that the nested order and line are checked as a JSON value and not
    // only as text.
    const auto v = json::to_value(OnlineOrders{true, {o}, std::nullopt});
    EXPECT_EQ(v["enabled"], true);
    EXPECT_EQ(v["orders"][0]["status"], "accepted");
    EXPECT_EQ(v["orders"][0]["orderId"], "ord-9");
    EXPECT_EQ(v["orders"][0]["lines"][0]["ingredients"], nlohmann::json::array());
}

TEST(OnlineOrder, Schemas) {
    // Only the three outer types are registered by hand. The names checked below include nested
    // ones such as OptionPick, so registering a type must also bring in those it refers to.
    json::SchemaRegistry reg;
    json::register_schema<OnlineOrders>(reg);
    json::register_schema<AcceptOnlineOrder>(reg);
    json::register_schema<RejectOnlineOrder>(reg);
    const auto c = reg.components();
    for (const char* name : {"OnlineOrders", "OnlineOrder", "OnlineOrderStatus", "Customer", "OnlineLine", "CartLine",
                             "OptionPick", "IngredientChange", "Change"}) {
        EXPECT_TRUE(c.contains(name)) << name;
    }
    EXPECT_EQ(c["OnlineOrderStatus"].dump(), R"({"enum":["pending","accepted","rejected","cancelled"],"type":"string"})");
    // The flattened cart line appears as allOf: a reference to CartLine plus an object that adds
    // only "name".
    EXPECT_EQ(c["OnlineLine"].dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/CartLine"},{"properties":{"name":{"type":["string","null"]}},)"
              R"("type":"object"}],"description":"One line as the guest ordered it: the register's cart line plus the\n)"
              R"(dish's name as the storefront showed it."})");
    const auto& o = c["OnlineOrder"];
    EXPECT_FALSE(o.contains("description"));
    // The nullable fields are left out of "required", although the writer does emit them as null.
    EXPECT_EQ(o["required"].dump(), R"(["id","number","status","customer","customerEmail","lines","totalCents",)"
                                     R"("placedAt","receivedAt"])");
    EXPECT_EQ(o["properties"]["pickupAt"].dump(),
              R"({"description":"ms; `null` = as soon as possible.","format":"int64","type":["integer","null"]})");
    EXPECT_EQ(o["properties"]["orderId"].dump(),
              R"({"description":"The register order, once accepted.","type":["string","null"]})");
    EXPECT_EQ(o["properties"]["lines"].dump(), R"({"items":{"$ref":"#/components/schemas/OnlineLine"},"type":"array"})");
    EXPECT_EQ(c["OnlineOrders"]["description"], "The Pedidos en l\xc3\xadnea screen.");
    EXPECT_EQ(c["OnlineOrders"]["required"].dump(), R"(["enabled","orders"])");
    EXPECT_EQ(c["AcceptOnlineOrder"].dump(),
              R"({"properties":{"force":{"description":"Accept even though the register's total differs from the guest's.",)"
              R"("type":"boolean"},"readyAt":{"description":"When it'll be ready (ms); `null` = right away / at the )"
              R"(guest's time.","format":"int64","type":["integer","null"]}},"type":"object"})");
    // The pattern refuses control and text-direction characters anywhere and demands at least one
    // character that is not whitespace, so a blank reason fails the schema as well as the
    // validator. Backslashes are doubled because dump() escapes them again for JSON.
    EXPECT_EQ(c["RejectOnlineOrder"].dump(),
              R"({"properties":{"reason":{"description":"The guest sees it.","maxLength":200,"minLength":1,"pattern":)"
              R"("^[^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-)"
              R"(\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\)"
              R"(\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"}},"required":["reason")"
              R"(],"type":"object"})");
}

// A broken or hostile service: an unknown key nested far deeper than any
// reader allows is refused with the reader's error instead of overflowing
// the stack; the limit itself and a wide order still read.
TEST(IncomingOrder, DeepInputIsRefusedAndWideInputReads) {
    // Adds an unknown key "x" holding that many nested arrays, inside the order's own object. A
    // depth of 126 therefore makes 127 levels in all. The reader has to count depth even in a
    // value it is going to discard.
    auto nested = [](int depth) {
        return nlohmann::json::parse(std::string(kOrder) + ",\"x\":" + std::string(depth, '[') +
                                     std::string(depth, ']') + "}");
    };
    for (int depth : {129, 100'000}) {
        SCOPED_TRACE(depth);
        auto deep = read_incoming(nested(depth));
        ASSERT_FALSE(deep.has_value());
        EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    }
    EXPECT_TRUE(read_incoming(nested(126)).has_value()) << "the order's own level and the key's array fit";
    // Builds 100,000 sibling arrays that are each only one level deep. They read only if the depth
    // count drops again whenever an array closes; a running total would hit the limit.
    std::string wide = ",\"x\":[";
    for (int i = 0; i < 100'000; ++i) wide += i ? ",[1]" : "[1]";
    auto many = read_incoming(nlohmann::json::parse(std::string(kOrder) + wide + "]}"));
    // The error() call is safe from running on a good result, since gtest evaluates the streamed
    // message only when the check fails.
    EXPECT_TRUE(many.has_value()) << many.error().to_string();
}

TEST(IncomingOrder, ReadsTheServiceOrder) {
    auto o = read_incoming(order_with("}"));
    ASSERT_TRUE(o.has_value()) << o.error().to_string();
    EXPECT_EQ(o->id, "on-1");
    EXPECT_EQ(o->customer, (IncomingCustomer{"Ana", "555", "a@x.mx"}));
    // With no prepMinutes in the payload the default of 20 applies. The next case sends 0, which
    // must be kept and not taken for missing.
    EXPECT_EQ(o->prep_minutes, 20);
    EXPECT_EQ(o->pickup_at, std::nullopt);
    EXPECT_EQ(o->placed_at, std::nullopt);
    ASSERT_EQ(o->lines.size(), 1u);
    EXPECT_EQ(o->lines[0], (OnlineLine{CartLine{"p-1", 2, std::nullopt, std::nullopt, {}, std::nullopt}, "Tacos"}));

    auto full = read_incoming(order_with(R"(,"prepMinutes":0,"pickupAt":null,"notes":"sin cebolla","placedAt":5})"));
    ASSERT_TRUE(full.has_value()) << full.error().to_string();
    EXPECT_EQ(full->prep_minutes, 0);
    EXPECT_EQ(full->pickup_at, std::nullopt);
    EXPECT_EQ(full->notes, "sin cebolla");
    EXPECT_EQ(full->placed_at, 5);

    // The customer is given as an array here, read in the order name, phone, email. An order with
    // no lines is accepted at this stage.
    auto empty_lines = read_incoming(nlohmann::json::parse(
        R"({"id":"x","number":1,"customer":["a","b","c"],"lines":[],"totalCents":0,"pickupAt":9})"));
    ASSERT_TRUE(empty_lines.has_value()) << empty_lines.error().to_string();
    EXPECT_TRUE(empty_lines->lines.empty());
    EXPECT_EQ(empty_lines->pickup_at, 9);

    // The whole order in array form. Eight elements are enough because the ninth, prepMinutes, has
    // a default; the eighth is placedAt.
    auto eight = read_incoming(nlohmann::json::parse(R"(["x",1,["a","b","c"],null,null,[],100,7])"));
    ASSERT_TRUE(eight.has_value()) << eight.error().to_string();
    EXPECT_EQ(eight->prep_minutes, 20);
    EXPECT_EQ(eight->placed_at, 7);
}

TEST(IncomingOrder, RefusesMalformedOrders) {
    struct Case {
        nlohmann::json order;
        const char* message;
    };
    // prepMinutes may be missing but not null. In array form seven elements are too few: placedAt
    // may be left out of an object, yet its position has to be filled, if only with null.
    // Customers can be arrays but lines cannot, because a line's flattened fields have no
    // positions. Surplus elements are reported by length here, whereas the text reader above says
    // "trailing characters".
    const Case cases[] = {
        {order_with(R"(,"prepMinutes":null})"), "invalid type: null, expected i64"},
        {nlohmann::json::parse(R"({"number":1,"customer":["a","b","c"],"lines":[],"totalCents":0})"), "missing field `id`"},
        {nlohmann::json::parse(R"({"id":"x","customer":["a","b","c"],"lines":[],"totalCents":0})"),
         "missing field `number`"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"lines":[],"totalCents":0})"), "missing field `customer`"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b","c"],"totalCents":0})"),
         "missing field `lines`"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b","c"],"lines":[]})"),
         "missing field `totalCents`"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":{"name":"a","phone":"b"},"lines":[],"totalCents":0})"),
         "missing field `email`"},
        {nlohmann::json::parse(
             R"({"id":"x","number":1,"customer":{"name":"a","phone":"b","email":null},"lines":[],"totalCents":0})"),
         "invalid type: null, expected a string"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b"],"lines":[],"totalCents":0})"),
         "invalid length 2, expected struct IncomingCustomer with 3 elements"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b","c","d"],"lines":[],"totalCents":0})"),
         "invalid length 4, expected fewer elements in array"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b","c"],"lines":{},"totalCents":0})"),
         "invalid type: map, expected a sequence"},
        {nlohmann::json::parse(R"({"id":"x","number":1,"customer":["a","b","c"],"lines":[["p",1]],"totalCents":0})"),
         "invalid type: sequence, expected struct OnlineLine"},
        {nlohmann::json::parse(R"(["x",1,["a","b","c"],null,null,[],100])"),
         "invalid length 7, expected struct IncomingOrder with 9 elements"},
        {nlohmann::json::parse(R"(["x",1,["a","b","c"],null,null,[],100,null,20,0])"),
         "invalid length 10, expected fewer elements in array"},
        {nlohmann::json("order"), "invalid type: string \"order\", expected struct IncomingOrder"},
    };
    for (const auto& c : cases) {
        auto r = read_incoming(c.order);
        ASSERT_FALSE(r.has_value()) << c.order.dump();
        EXPECT_EQ(r.error().message, c.message) << c.order.dump();
    }
}

TEST(OnlineLines, StoredTextRoundTripsAndIsReadStrictly) {
    // One line has each optional part filled and the other has none, so the round trip covers both
    // present and absent values.
    const std::vector<OnlineLine> lines = {
        {CartLine{"p-1", 1, "s-1", std::vector<recipe::OptionPick>{{"l-1", true}},
                  {{"i-1", recipe::Change::remove}}, "bien dorado"},
         "Torta"},
        {CartLine{"p-2", 3, std::nullopt, std::nullopt, {}, std::nullopt}, std::nullopt},
    };
    const std::string text = write_lines(lines);
    auto back = read_lines(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, lines);
    EXPECT_EQ(*read_lines("[]"), std::vector<OnlineLine>{});

    // A missing ingredient list reads as empty, but the table below shows that an explicit null
    // there is refused.
    auto no_ingredients = read_lines(R"([{"productId":"p","quantity":1,"name":null}])");
    ASSERT_TRUE(no_ingredients.has_value());
    EXPECT_TRUE((*no_ingredients)[0].line.ingredients.empty());
    EXPECT_EQ((*no_ingredients)[0].name, std::nullopt);

    // Duplicates can be caught here because the reader sees the raw text; once parsed into
    // nlohmann::json, an object holds one value per key. They are caught both for the line's own
    // "name" and for "quantity" from the flattened cart line.
    const ErrorCase bad[] = {
        {R"([{"productId":"p","quantity":1,"name":"a","name":"b"}])", "duplicate field `name`"},
        {R"([{"productId":"p","quantity":1,"quantity":2}])", "duplicate field `quantity`"},
        {R"([{"productId":"p","quantity":1,"ingredients":null}])", "invalid type: null, expected a sequence"},
        {R"([{"productId":"p","name":"a"}])", "missing field `quantity`"},
        {R"([{"quantity":1}])", "missing field `productId`"},
        {R"([{"productId":"p","quantity":1,"name":5}])", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : bad) {
        auto r = read_lines(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}
