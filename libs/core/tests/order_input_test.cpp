/*
 * Pins how order requests are read, checked and described to clients. A JSON text goes through
 * json::read_json into an input struct, and validate() then turns that struct into either a
 * normalized copy or a list of field errors. The two steps are tested apart: the validation tests
 * build structs in memory, while the OrderInput reading test never calls validate(), so a failure
 * points to one step. The last test compares the published schemas as exact text, and several
 * limits there repeat those that validate() enforces.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/order.hpp"

using namespace tavlo::core;
using order::CartLine;
using order::Customer;
using order::MergeInput;
using order::OrderInput;
using order::OrderLineInput;
using order::OrderType;
using order::VoidInput;
using Errors = std::vector<validation::FieldError>;

namespace {

// Base order for the cases: one line with product "p", quantity 1 and no item id. As it stands it
// passes validate() for takeout, but dine_in still lacks a table and delivery lacks an address, so
// those types need a change before they pass.
OrderInput input(OrderType type) {
    OrderInput in;
    in.type = type;
    in.lines = {OrderLineInput{std::nullopt, CartLine{"p", 1, {}, {}, {}, {}}}};
    return in;
}

// Applies f last, on top of the finished base order, so a case can undo what input() set, for
// example by clearing the lines. f gets the order by reference; a lambda taking it by value would
// change a copy and leave the case testing the plain base order.
template <class F>
OrderInput with(OrderType type, F f) {
    OrderInput in = input(type);
    f(in);
    return in;
}

// Folds both outcomes into one list, so a single comparison serves valid and invalid cases: an
// empty list stands for success. The order is taken by value because validate() is called on an
// rvalue and may consume it, while the entries of the case table are const.
Errors errors_of(OrderInput in) {
    auto r = std::move(in).validate();
    return r ? Errors{} : r.error().errors();
}

}  // namespace

TEST(OrderInput, ValidateReportsEveryProblemInOrder) {
    using T = OrderType;
    // Sits exactly on the name limit. The cases use it as is (80, accepted) and with one more
    // character (81, too_long), which fixes the boundary from both sides.
    const std::string s80(80, 'n');
    struct Case {
        const char* what;
        OrderInput in;
        Errors want;
    };
    // The expected errors are compared as a vector, so their order matters as well as their
    // content. Paths join the parts with dots and count lines from zero, as in `lines.0.notes`,
    // unlike the parser's `lines[0]` form in the reading test.
    const Case cases[] = {
        {"takeout with a table", with(T::takeout, [](auto& o) { o.table_id = "t"; }), {}},
        {"dine-in without a table", input(T::dine_in), {{"tableId", "required"}}},
        {"dine-in with an empty table id", with(T::dine_in, [](auto& o) { o.table_id = ""; }), {}},
        {"delivery, blank address", with(T::delivery, [](auto& o) { o.customer.address = "  "; }),
         {{"customer.address", "required"}}},
        {"delivery, long address", with(T::delivery, [](auto& o) { o.customer.address = std::string(301, 'a'); }),
         {{"customer.address", "too_long"}}},
        {"80-character name", with(T::takeout, [&](auto& o) { o.customer.name = s80; }), {}},
        {"81-character name", with(T::takeout, [&](auto& o) { o.customer.name = s80 + "n"; }),
         {{"customer.name", "too_long"}}},
        {"31-character phone", with(T::takeout, [](auto& o) { o.customer.phone = std::string(31, '5'); }),
         {{"customer.phone", "too_long"}}},
        {"301-character notes", with(T::takeout, [](auto& o) { o.notes = std::string(301, 'x'); }),
         {{"notes", "too_long"}}},
        {"covers 1", with(T::takeout, [](auto& o) { o.covers = 1; }), {}},
        {"covers 99", with(T::takeout, [](auto& o) { o.covers = 99; }), {}},
        {"covers 0", with(T::takeout, [](auto& o) { o.covers = 0; }), {{"covers", "out_of_range"}}},
        {"covers 100", with(T::takeout, [](auto& o) { o.covers = 100; }), {{"covers", "out_of_range"}}},
        {"covers -1", with(T::takeout, [](auto& o) { o.covers = -1; }), {{"covers", "out_of_range"}}},
        {"no lines", with(T::takeout, [](auto& o) { o.lines.clear(); }), {{"lines", "required"}}},
        {"a line's note with line breaks", with(T::takeout, [](auto& o) { o.lines[0].line.notes = "sin sal\nbien hecho"; }), {}},
        {"a line's note with a bell", with(T::takeout, [](auto& o) { o.lines[0].line.notes = "sin sal\a"; }),
         {{"lines.0.notes", "control_character"}}},
        {"a line's note that turns its text", with(T::takeout, [](auto& o) { o.lines[0].line.notes = "\u202e00,1"; }),
         {{"lines.0.notes", "bidi_control"}}},
        {"delivery with everything wrong", with(T::delivery, [&](auto& o) {
             // Together with the address that the base order never sets, these two changes give
             // three problems. All three must come back in one call, name before address before
             // lines, which shows that checking goes on after the first error.
             o.customer.name = s80 + "n";
             o.lines.clear();
         }),
         {{"customer.name", "too_long"}, {"customer.address", "required"}, {"lines", "required"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(errors_of(c.in), c.want) << c.what;
}

TEST(OrderInput, ValidateCleans) {
    auto takeout = with(OrderType::takeout, [](auto& o) {
                       o.table_id = "t";
                       o.covers = 4;
                       // Trimming covers the no-break space U+00A0 as well as ASCII blanks, so the
                       // name becomes "Ana". A phone of three spaces trims to nothing and ends as
                       // nullopt, not as an empty string; the empty notes go the same way.
                       o.customer = Customer{"  Ana \u00a0", "   ", std::nullopt};
                       o.notes = "";
                   }).validate();
    ASSERT_TRUE(takeout.has_value());
    // A table id on a takeout order is dropped without an error, while covers is kept. The
    // delivery order below loses its table id in the same way.
    EXPECT_EQ(takeout->table_id, std::nullopt);
    EXPECT_EQ(takeout->covers, 4);
    EXPECT_EQ(takeout->customer, (Customer{"Ana", std::nullopt, std::nullopt}));
    EXPECT_EQ(takeout->notes, std::nullopt);

    auto delivery = with(OrderType::delivery, [](auto& o) {
                        o.table_id = "t";
                        o.customer.address = " Main St 1 ";
                    }).validate();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->table_id, std::nullopt);
    EXPECT_EQ(delivery->customer.address, "Main St 1");

    // For dine-in only an absent id is an error, which is why the empty id in the case table above
    // passes too.
    auto dine_in = with(OrderType::dine_in, [](auto& o) { o.table_id = " t-1 "; }).validate();
    ASSERT_TRUE(dine_in.has_value());
    EXPECT_EQ(dine_in->table_id, " t-1 ");  // passed through as given; the caller looks it up
}

TEST(OrderInput, Reading) {
    // The adjacent raw strings join into one JSON text. It mixes what the reader must tolerate:
    // null for an optional id, keys in another order, and an unknown key `other` holding an array.
    // `itemId` sits beside `productId` in the same object although the struct keeps the product
    // fields in a nested CartLine.
    auto in = json::read_json<OrderInput>(
        R"({"lines":[{"productId":"p","itemId":null,"quantity":2},)"
        R"({"notes":"n","itemId":"it-1","productId":"q","other":[1],"quantity":1,)"
        R"("ingredients":[{"ingredientId":"i","change":{"remove":{}}}]}],"type":"takeout","tableId":null})");
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    EXPECT_EQ(in->type, OrderType::takeout);
    // A missing customer reads as an empty one, but an explicit null is refused in the cases
    // below.
    EXPECT_EQ(in->customer, Customer{});
    ASSERT_EQ(in->lines.size(), 2u);
    EXPECT_EQ(in->lines[0], (OrderLineInput{std::nullopt, CartLine{"p", 2, {}, {}, {}, {}}}));
    EXPECT_EQ(in->lines[1].item_id, "it-1");
    EXPECT_EQ(in->lines[1].line.notes, "n");
    // The input spells the change as an object, `{"remove":{}}`, and it must read as the same enum
    // value as the plain string form.
    EXPECT_EQ(in->lines[1].line.ingredients, (std::vector<recipe::IngredientChange>{{"i", recipe::Change::remove}}));

    struct Case {
        const char* in;
        const char* text;
    };
    const Case cases[] = {
        {R"({"type":"takeout"})", "missing field `lines`"},
        {R"({"lines":[]})", "missing field `type`"},
        {R"({"type":"takeout","lines":[],"customer":null})", "customer: invalid type: null, expected struct Customer"},
        {R"({"type":"Takeout","lines":[]})", "type: unknown variant `Takeout`"},
        {R"({"type":"takeout","lines":[{"itemId":"a","productId":"p","itemId":"b","quantity":1}]})",
         "lines[0]: duplicate field `itemId`"},
        {R"({"type":"takeout","lines":[{"itemId":"a","quantity":1}]})", "lines[0]: missing field `productId`"},
        {R"({"type":"takeout","lines":[["p",1,null,null,[],null]]})",
         "lines[0]: invalid type: sequence, expected struct OrderLineInput"},
        {R"({"type":"takeout","lines":[{"productId":"p","quantity":1,"ingredients":null}]})",
         "lines[0].ingredients: invalid type: null"},
        {R"({"type":"takeout","lines":[],"covers":1.5})", "covers: invalid type: floating point"},
        {R"("x")", "invalid type: string \"x\", expected struct OrderInput"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<OrderInput>(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        // Compares just the beginning of the message, so a case can leave out what follows, such
        // as the list of accepted variants after `Takeout`. If the message is shorter than the
        // expected text, substr returns all of it and the comparison fails.
        EXPECT_EQ(r.error().to_string().substr(0, std::string(c.text).size()), c.text) << c.in;
    }
}

TEST(VoidAndMergeInputs, ReadAndValidate) {
    struct Case {
        std::string reason;
        Errors want;
    };
    // Three spaces count as missing because the reason is trimmed first. The limit is inclusive:
    // 120 characters pass and 121 do not.
    const Case cases[] = {
        {"   ", {{"reason", "required"}}},
        {std::string(120, 'r'), {}},
        {std::string(121, 'r'), {{"reason", "too_long"}}},
    };
    for (const auto& c : cases) {
        auto r = VoidInput{c.reason, std::nullopt}.validate();
        EXPECT_EQ(r ? Errors{} : r.error().errors(), c.want) << c.reason.size();
    }
    // An explicit false must survive validation, since it differs from nullopt, which means the
    // caller did not say.
    auto cleaned = VoidInput{"  burnt ", false}.validate();
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(*cleaned, (VoidInput{"burnt", false}));

    auto v = json::read_json<VoidInput>(R"({"reason":"x","wasMade":null})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->was_made, std::nullopt);
    EXPECT_EQ(json::read_json<VoidInput>(R"({"wasMade":true})").error().message, "missing field `reason`");

    // Reading checks that the key is present, not that the id has content, so an empty string gets
    // through.
    EXPECT_EQ(json::read_json<MergeInput>(R"({"fromOrderId":""})")->from_order_id, "");
    EXPECT_EQ(json::read_json<MergeInput>(R"({})").error().message, "missing field `fromOrderId`");
}

TEST(OrderInputs, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<OrderInput>(reg);
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    // Registering one type also brings in the types it refers to, directly or through others:
    // CartLine comes in by way of OrderLineInput.
    EXPECT_EQ(names, (std::vector<std::string>{"OrderInput", "OrderType", "Customer", "OrderLineInput", "CartLine",
                                               "OptionPick", "IngredientChange", "Change"}));
    // Object keys come out sorted, while the `required` array keeps its own order. The two if/then
    // branches state the rules that depend on the type: a table for dine_in, a non-blank address
    // for delivery. The notes pattern leaves tab, line feed and carriage return out of its
    // forbidden ranges, so line breaks are allowed. The literals are cut in mid-word, so an edit
    // has to keep the joined text intact.
    EXPECT_EQ(reg.find("OrderInput")->dump(),
              R"({"allOf":[{"if":{"properties":{"type":{"const":"dine_in"}}},"then":{"properties":{"tableId":{"type":)"
              R"("string"}},"required":["tableId"]}},{"if":{"properties":{"type":{"const":"delivery"}}},"then":{"prop)"
              R"(erties":{"customer":{"properties":{"address":{"pattern":"\\S","type":"string"}},"required":["address)"
              R"("]}},"required":["customer"]}}],"description":"Creates an open order, or replaces an open order's de)"
              R"(tails and unsent lines.","properties":{"covers":{"format":"int64","maximum":99,"minimum":1,"type":[")"
              R"(integer","null"]},"customer":{"$ref":"#/components/schemas/Customer"},"lines":{"items":{"$ref":"#/co)"
              R"(mponents/schemas/OrderLineInput"},"minItems":1,"type":"array"},"notes":{"maxLength":300,"pattern":"^)"
              R"([^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u)"
              R"(2066-\\u2069]*$","type":["string","null"]},"tableId":{"type":["string","null"]},"type":{"$ref":"#/co)"
              R"(mponents/schemas/OrderType"}},"required":["type","lines"],"type":"object"})");
    // The allOf merges the CartLine schema with an object holding `itemId`, which describes the
    // flat JSON form used in the reading test.
    EXPECT_EQ(reg.find("OrderLineInput")->dump(),
              R"({"allOf":[{"$ref":"#/components/schemas/CartLine"},{"properties":{"itemId":{)"
              R"("description":"Existing line to keep/update; omit for a new line.","type":["string","null"]}},)"
              R"("type":"object"}],"description":"A line when saving an order. `item_id` refers to an existing line."})");

    json::register_schema<MergeInput>(reg);
    json::register_schema<VoidInput>(reg);
    EXPECT_EQ(reg.find("MergeInput")->dump(),
              R"({"description":"`POST /orders/{id}/merge`: bring another open order's lines into this one.",)"
              R"("properties":{"fromOrderId":{"description":"The order to empty and close (its table becomes free).",)"
              R"("type":"string"}},"required":["fromOrderId"],"type":"object"})");
    // This pattern forbids the whole range up to U+001F, so unlike order notes a reason cannot
    // contain line breaks. Its middle class demands at least one character that is not white
    // space, matching the `required` error for a blank reason.
    EXPECT_EQ(reg.find("VoidInput")->dump(),
              R"({"description":"Voiding an item or a whole order.","properties":{"reason":{"maxLength":120,"minLengt)"
              R"(h":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069)"
              R"(]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\)"
              R"(\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"wasMa)"
              R"(de":{"description":"Was it already made? Made items count as waste; others return to\nstock. Omit to)"
              R"( use `inventory.void_made_default` (required when that\nis \"ask\" and the item was sent to the kitc)"
              R"(hen).","type":["boolean","null"]}},"required":["reason"],"type":"object"})");
}
