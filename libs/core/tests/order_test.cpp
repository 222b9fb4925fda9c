/*
 * Pins the JSON form and the schemas of the order records, their enums and their nested types.
 * Values are mostly built from defaults with a few fields set, then written and compared as exact
 * text, so a renamed, moved or added field shows up as a failure. Two output paths are covered:
 * json::write_json keeps the declared field order, while json::to_value gives a value whose keys
 * are sorted. The reading tests fix which departures from the written form are accepted and the
 * wording of the errors for the rest.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/order.hpp"

using namespace tavlo::core;
using order::Customer;
using order::Order;
using order::OrderItem;
using order::OrderStatus;
using order::OrderSummary;
using order::OrderType;
using order::TaxLine;

namespace {

// Parses with ordered_json because plain nlohmann::json sorts object keys, which would hide the
// very order being checked. The text must hold a JSON object for the result to be its keys.
std::vector<std::string> keys_in_text_order(const std::string& text) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    return keys;
}

// Takes a plain function pointer, so an instantiation such as json::register_schema<Order> can be
// passed directly. Each call starts with an empty registry, so the names come from that one
// registration, in entry order and with repeats kept.
std::vector<std::string> registered(void (*reg_fn)(json::SchemaRegistry&)) {
    json::SchemaRegistry reg;
    reg_fn(reg);
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    return names;
}

}  // namespace

TEST(OrderEnums, ParseExactTextsOnly) {
    EXPECT_EQ(json::enum_parse<OrderStatus>("open"), OrderStatus::open);
    EXPECT_EQ(json::enum_parse<OrderStatus>("paid"), OrderStatus::paid);
    EXPECT_EQ(json::enum_parse<OrderStatus>("voided"), OrderStatus::voided);
    EXPECT_EQ(json::enum_parse<OrderStatus>("merged"), OrderStatus::merged);
    EXPECT_EQ(json::enum_parse<OrderType>("delivery"), OrderType::delivery);
    // Matching is exact: a capital letter, a trailing space or an empty text gives nullopt instead
    // of a nearest match or a default.
    for (const char* bad : {"Open", "open ", ""}) EXPECT_EQ(json::enum_parse<OrderStatus>(bad), std::nullopt) << bad;
    for (const char* bad : {"DINE_IN", "dine-in", " takeout", "takeout "}) {
        EXPECT_EQ(json::enum_parse<OrderType>(bad), std::nullopt) << bad;
    }

    EXPECT_EQ(json::write_json(OrderType::takeout), R"("takeout")");
    EXPECT_EQ(*json::read_json<OrderType>(R"("dine_in")"), OrderType::dine_in);
    // Through read_json the same mismatch becomes an error that quotes the rejected text and lists
    // the accepted ones.
    auto bad = json::read_json<OrderType>(R"("Delivery")");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "unknown variant `Delivery`, expected one of `dine_in`, `takeout`, `delivery`");
}

TEST(Customer, Json) {
    // An empty object is a valid customer. When written back, the unset fields appear as null
    // instead of being left out, so readers can rely on the keys being there.
    auto empty = json::read_json<Customer>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(json::write_json(*empty), R"({"name":null,"phone":null,"address":null})");

    // A null name and a missing address end up the same, as nullopt, and the unknown key `email`
    // is skipped.
    auto some = json::read_json<Customer>(R"({"name":null,"phone":"555","email":"a@b"})");
    ASSERT_TRUE(some.has_value()) << some.error().to_string();
    EXPECT_EQ(*some, (Customer{std::nullopt, "555", std::nullopt}));

    // A repeated key is an error; neither the first nor the last value wins.
    auto twice = json::read_json<Customer>(R"({"name":"a","name":"b"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "duplicate field `name`");
    // An array is accepted as a list of field values, so `[1]` fails on its first element, which
    // should be a string, and not on the container. A bare `true` matches neither form and is
    // refused as a whole.
    auto wrong = json::read_json<Customer>("[1]");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message.find("expected a string"), std::string::npos);
    EXPECT_EQ(json::read_json<Customer>("true").error().message, "invalid type: boolean `true`, expected struct Customer");
}

TEST(OrderRecord, WritesEveryKeyInOrder) {
    // Only the id and number are set, so the expected text also fixes the defaults: a new order is
    // dine_in and open, its channel is "pos" and its revision starts at 1.
    Order o;
    o.id = "o-1";
    o.number = "42";
    const std::string text = json::write_json(o);
    EXPECT_EQ(text,
              R"({"id":"o-1","number":"42","type":"dine_in","status":"open","tableId":null,"tableName":null,)"
              R"("covers":null,"customer":{"name":null,"phone":null,"address":null},"notes":null,"staffId":null,)"
              R"("staffName":null,"items":[],"subtotalCents":0,"discount":null,"discountCents":0,"taxCents":0,)"
              R"("totalCents":0,"taxInclusive":false,"taxes":[],"paidCents":0,"refundedCents":0,"balanceCents":0,)"
              R"("tipCents":0,"payments":[],"createdAt":0,"updatedAt":0,"closedAt":null,"voidReason":null,)"
              R"("mergedInto":null,"channel":"pos","scheduledFor":null,"revision":1})");
    // The same count is checked against the schema's properties in the Schemas test below, so a
    // field added to just one of the two breaks a test.
    EXPECT_EQ(keys_in_text_order(text).size(), 32u);

    // Going through to_value sorts the keys, so `balanceCents` comes first and `voidReason` last,
    // whereas the directly written text starts with `id` and ends with `revision`.
    const std::string stored = json::to_value(o).dump();
    const auto stored_keys = keys_in_text_order(stored);
    EXPECT_EQ(stored_keys.front(), "balanceCents");
    EXPECT_EQ(stored_keys.back(), "voidReason");

    OrderItem item;
    item.id = "it-1";
    // The enumerator carries an underscore because `new` is a C++ keyword; the JSON text must
    // still be "new".
    item.kitchen_status = kitchen::KitchenStatus::new_;
    item.discount = discount::Discount{discount::Kind::fixed, 200, "staff"};
    item.modifiers = {{"s-1", "L", 0}};
    item.ingredients = {{"i-1", "Onion", recipe::Change::remove, 0}};
    // The product id, name and quantity are left at their defaults and are written as they are, so
    // the writer does not check that an item makes sense.
    const std::string item_text = json::write_json(item);
    EXPECT_EQ(item_text,
              R"({"id":"it-1","productId":"","name":"","quantity":0,"unitPriceCents":0,"subtotalCents":0,)"
              R"("taxCents":0,"taxRateId":null,"taxRateBp":0,"sizeId":null,"options":[],"changes":[],)"
              R"("modifiers":[{"id":"s-1","name":"L","priceDeltaCents":0}],)"
              R"("ingredients":[{"ingredientId":"i-1","name":"Onion","change":"remove","priceCents":0}],)"
              R"("notes":null,"sentAt":null,"kitchenStatus":"new","stationId":null,"voidedAt":null,"paid":false,)"
              R"("discount":{"kind":"fixed","value":200,"reason":"staff"},"discountCents":0,"voidReason":null})");
    EXPECT_EQ(keys_in_text_order(item_text).size(), 23u);
    // Sorting reaches nested objects too: here `change` comes first, while the direct text above
    // starts the same object with `ingredientId`.
    EXPECT_EQ(json::to_value(item)["ingredients"][0].dump(),
              R"({"change":"remove","ingredientId":"i-1","name":"Onion","priceCents":0})");

    // The values are given by position, so swapping two fields of the same type in the struct
    // would still compile. The named keys in the expected text catch such a swap.
    const TaxLine tax{"t-1", "IVA", 1600, 320};
    EXPECT_EQ(json::write_json(tax), R"({"taxRateId":"t-1","name":"IVA","rateBp":1600,"taxCents":320})");
}

TEST(OrderRecord, IntegersKeepTheWholeRange) {
    Order o;
    // The two ends of the 64-bit range reveal any detour through a double, which has 53 bits of
    // precision: 9223372036854775807 would come back as 9223372036854775808. Both the direct text
    // and the to_value form are checked.
    o.total_cents = std::numeric_limits<std::int64_t>::min();
    o.created_at = std::numeric_limits<std::int64_t>::max();
    o.covers = -1;
    const std::string text = json::write_json(o);
    EXPECT_NE(text.find(R"("totalCents":-9223372036854775808)"), std::string::npos);
    EXPECT_NE(text.find(R"("createdAt":9223372036854775807)"), std::string::npos);
    const auto v = json::to_value(o);
    EXPECT_EQ(v["totalCents"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v["createdAt"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
}

TEST(OrderRecord, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<Order>(reg);
    const auto c = reg.components();
    const auto& order = c.at("Order");
    EXPECT_FALSE(order.contains("description"));
    // Lists the 21 fields that cannot be null. The other 11 of the 32 are those written as null in
    // the default order above; the schema leaves them optional even though the writer emits them.
    EXPECT_EQ(order.at("required").dump(),
              R"(["id","number","type","status","customer","items","subtotalCents","discountCents","taxCents",)"
              R"("totalCents","taxInclusive","taxes","paidCents","refundedCents","balanceCents","tipCents",)"
              R"("payments","createdAt","updatedAt","channel","revision"])");
    const auto& p = order.at("properties");
    EXPECT_EQ(p.size(), 32u);
    // The record's schema has no minimum or maximum for covers; the range 1 to 99 belongs to the
    // OrderInput schema. A nullable integer is expressed by a list of types, while a nullable
    // reference, as for discount next, needs a oneOf with a null branch.
    EXPECT_EQ(p.at("covers").dump(), R"({"format":"int64","type":["integer","null"]})");
    EXPECT_EQ(p.at("discount").dump(), R"({"oneOf":[{"$ref":"#/components/schemas/Discount",)"
                                       R"("description":"The order-level discount, if any."},{"type":"null"}]})");
    // The escaped bytes are the UTF-8 form of the minus sign U+2212, not an ASCII hyphen. The
    // space after `\x92` also ends the escape, since a hex escape takes in every hex digit that
    // follows it.
    EXPECT_EQ(p.at("balanceCents").at("description"),
              "What is still owed (`total \xe2\x88\x92 paid` while open, 0 once closed).");
    EXPECT_EQ(p.at("customer").dump(), R"({"$ref":"#/components/schemas/Customer"})");
    EXPECT_EQ(p.at("payments").dump(), R"({"items":{"$ref":"#/components/schemas/Payment"},"type":"array"})");
    // There is no `required` list because a customer may leave out all three fields. The maximum
    // lengths, 300 for the address, 80 for the name and 30 for the phone, are the same limits that
    // OrderInput validation applies.
    EXPECT_EQ(c.at("Customer").dump(),
              R"({"properties":{"address":{"maxLength":300,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f)"
              R"(\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"na)"
              R"(me":{"maxLength":80,"pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u061c)"
              R"(\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"phone":{"maxLength":30,")"
              R"(pattern":"^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a)"
              R"(-\\u202e\\u2066-\\u2069]*$","type":["string","null"]}},"type":"object"})");
    EXPECT_EQ(c.at("OrderType").dump(), R"({"enum":["dine_in","takeout","delivery"],"type":"string"})");
    EXPECT_EQ(c.at("OrderStatus").dump(), R"({"enum":["open","paid","voided","merged"],"type":"string"})");

    const auto& item = c.at("OrderItem");
    // The same split as for Order: 14 of the 23 fields are required, and the remaining 9 can be
    // null.
    EXPECT_EQ(item.at("required").dump(),
              R"(["id","productId","name","quantity","unitPriceCents","subtotalCents","taxCents","taxRateBp",)"
              R"("options","changes","modifiers","ingredients","paid","discountCents"])");
    EXPECT_EQ(item.at("properties").at("kitchenStatus").dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/KitchenStatus",)"
              R"("description":"Progress on the station screen, once sent."},{"type":"null"}]})");
    EXPECT_EQ(item.at("properties").at("sentAt").dump(),
              R"({"description":"When it went to the kitchen; sent lines can only be voided.","format":"int64",)"
              R"("type":["integer","null"]})");
    EXPECT_EQ(c.at("TaxLine").at("required").dump(), R"(["taxRateId","name","rateBp","taxCents"])");

    // The entries keep repeats. Discount is referred to by both Order and OrderItem, and Change by
    // both IngredientChange and QuotedIngredient, so those names appear twice. The components()
    // object used above is keyed by name and holds one schema for each.
    EXPECT_EQ(registered(json::register_schema<Order>),
              (std::vector<std::string>{"Order", "OrderType", "OrderStatus", "Customer", "OrderItem", "Discount",
                                        "TaxLine", "Payment", "OptionPick", "IngredientChange", "QuotedModifier",
                                        "QuotedIngredient", "KitchenStatus", "Discount", "Change", "Change", "Kind",
                                        "Kind", "Method"}));
}

TEST(QuotedChoices, Json) {
    // The raw string needs the delimiter `j` because the name ends in `)"`, which would close a
    // plain raw string early. The negative amount must keep its sign.
    EXPECT_EQ(json::write_json(order::QuotedModifier{"o-1", "Bacon (extra)", -250}),
              R"j({"id":"o-1","name":"Bacon (extra)","priceDeltaCents":-250})j");

    // The keys stand in declared order, so reading and writing must give back the identical text.
    // The empty name shows that a required string only has to be present.
    const char* text = R"({"ingredientId":"i-1","name":"","change":"remove","priceCents":0})";
    auto ing = json::read_json<order::QuotedIngredient>(text);
    ASSERT_TRUE(ing.has_value());
    EXPECT_EQ(json::write_json(*ing), text);
    EXPECT_EQ(json::to_value(*ing).dump(), R"({"change":"remove","ingredientId":"i-1","name":"","priceCents":0})");
    // Keys may come in any order and the unknown `qty` is skipped, without shifting any of the
    // other values.
    auto skipped = json::read_json<order::QuotedIngredient>(
        R"({"qty":2,"priceCents":5,"change":"extra","name":"n","ingredientId":"i"})");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, (order::QuotedIngredient{"i", "n", recipe::Change::extra, 5}));
    // The array form assigns values by position in declared order: ingredient id, name, change,
    // price.
    EXPECT_EQ(*json::read_json<order::QuotedIngredient>(R"(["i-1","n","extra",5])"), (order::QuotedIngredient{
                                                                                       "i-1", "n",
                                                                                       recipe::Change::extra, 5}));

    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are compared in full here, and `message` carries no field path. An integer field
    // takes no substitutes: 1.5 is not rounded, "5" is not converted and null does not become 0.
    // The array with three values is refused because the positional form cannot leave a field out.
    const Case cases[] = {
        {R"({"ingredientId":"i-1","change":"extra","priceCents":5})", "missing field `name`"},
        {R"({"ingredientId":"i","name":"n","change":"extra","priceCents":1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"ingredientId":"i","name":"n","change":"extra","priceCents":"5"})",
         "invalid type: string \"5\", expected i64"},
        {R"({"ingredientId":"i","name":"n","change":"extra","priceCents":null})", "invalid type: null, expected i64"},
        {R"({"ingredientId":"i","name":"n","change":"extra","priceCents":1,"priceCents":2})",
         "duplicate field `priceCents`"},
        {R"(["i-1","n","extra"])", "invalid length 3, expected struct QuotedIngredient with 4 elements"},
        {R"("i")", "invalid type: string \"i\", expected struct QuotedIngredient"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<order::QuotedIngredient>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // One value too many is refused as well, so the positional form needs exactly four.
    EXPECT_FALSE(json::read_json<order::QuotedIngredient>(R"(["i","n","extra",5,6])").has_value());

    json::SchemaRegistry reg;
    json::register_schema<order::QuotedModifier>(reg);
    json::register_schema<order::QuotedIngredient>(reg);
    // Change is present without having been registered by name, because QuotedIngredient refers to
    // it. The components are sorted, so QuotedIngredient precedes QuotedModifier although it was
    // registered second.
    EXPECT_EQ(reg.components().dump(),
              R"({"Change":{"enum":["remove","extra"],"type":"string"},"QuotedIngredient":{"properties":{)"
              R"("change":{"$ref":"#/components/schemas/Change"},"ingredientId":{"type":"string"},)"
              R"("name":{"type":"string"},"priceCents":{"description":"Extra price per unit (0 for Sin).",)"
              R"("format":"int64","type":"integer"}},"required":["ingredientId","name","change","priceCents"],)"
              R"("type":"object"},"QuotedModifier":{"properties":{"id":{"description":)"
              R"("The size or the option's recipe line.","type":"string"},"name":{"type":"string"},)"
              R"("priceDeltaCents":{"format":"int64","type":"integer"}},"required":["id","name","priceDeltaCents"],)"
              R"("type":"object"}})");
}

TEST(OrderSummary, WritesEveryKey) {
    OrderSummary row;
    row.id = "o-1";
    row.number = "7";
    row.type = OrderType::takeout;
    // The status and channel come from defaults. The five fields without a value are written as
    // null, and they are the same five that the `required` list below leaves out of the 13.
    EXPECT_EQ(json::write_json(row),
              R"({"id":"o-1","number":"7","type":"takeout","status":"open","tableName":null,"customerName":null,)"
              R"("staffName":null,"itemCount":0,"totalCents":0,"createdAt":0,"kitchenStatus":null,"channel":"pos",)"
              R"("scheduledFor":null})");
    row.kitchen_status = kitchen::KitchenStatus::preparing;
    EXPECT_NE(json::write_json(row).find(R"("kitchenStatus":"preparing")"), std::string::npos);

    json::SchemaRegistry reg;
    json::register_schema<OrderSummary>(reg);
    const auto& s = *reg.find("OrderSummary");
    EXPECT_EQ(s.at("required").dump(),
              R"(["id","number","type","status","itemCount","totalCents","createdAt","channel"])");
    // The description sits beside the reference, inside the oneOf branch, so it belongs to this
    // property. OrderItem refers to the same KitchenStatus schema with a different text.
    EXPECT_EQ(s.at("properties").at("kitchenStatus").dump(),
              R"({"oneOf":[{"$ref":"#/components/schemas/KitchenStatus",)"
              R"("description":"Progress of what was sent: `ready` when all of it is."},{"type":"null"}]})");
    EXPECT_EQ(s.at("properties").at("scheduledFor").dump(),
              R"({"description":"When it must be ready (ms); `null` = now.","format":"int64",)"
              R"("type":["integer","null"]})");
    // Customer and OrderItem are absent: the summary holds a plain customer name and an item
    // count, so a list of orders can be described without the nested records.
    EXPECT_EQ(registered(json::register_schema<OrderSummary>),
              (std::vector<std::string>{"OrderSummary", "OrderType", "OrderStatus", "KitchenStatus"}));
}
