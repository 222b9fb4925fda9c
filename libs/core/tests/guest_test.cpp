/*
 * Checks the reduced view of an order that a guest's tablet receives. A full order with
 * recognisable prices and ids goes through GuestOrder::from_order, which drops voided lines, turns
 * modifiers into bare names and sent times into a flag, and the JSON is then searched for anything
 * that should have stayed behind. The remaining tests cover empty states and the schemas of the
 * types around that view.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/guest.hpp"
#include "tavlo/core/json/schema.hpp"

using namespace tavlo::core;
using guest::GuestItem;
using guest::GuestOrder;
using guest::ManagerCheck;
using guest::TableOrder;
using kitchen::KitchenStatus;

namespace {

// Gives the fields that guests must not see values that are easy to search for: ids containing
// "secret" and amounts such as 24690, which is 2 times 12345. If a new private field is added to
// an order line, give it such a value here and list it among the hidden texts.
order::OrderItem line(std::string id) {
    order::OrderItem i;
    i.id = id;
    i.product_id = "p-secret";
    i.name = "Taco " + id;
    i.quantity = 2;
    i.unit_price_cents = 12345;
    i.subtotal_cents = 24690;
    i.tax_cents = 3950;
    i.tax_rate_id = "tax-secret";
    return i;
}

order::Order sample_order() {
    order::Order o;
    o.id = "o-1";
    o.number = "42";
    o.created_at = 1000;
    o.total_cents = 98765;
    o.staff_id = "staff-secret";
    o.customer.name = "Customer Secret";

    // The three lines stand for three cases: a is sent and has a kitchen status, b is voided and
    // must vanish, c is sent but has no status.
    auto a = line("a");
    a.modifiers = {{"m1", "Grande", 500}, {"m2", "Sin sal", 0}, {"m3", "Extra queso", 700}};
    a.notes = "bien dorado";
    a.sent_at = 900;
    a.kitchen_status = KitchenStatus::preparing;
    auto b = line("b");
    b.voided_at = 950;
    auto c = line("c");
    c.sent_at = 990;  // sent, kitchen status not known yet
    o.items = {a, b, c};
    return o;
}

}  // namespace

TEST(GuestViews, OrderLeavesOutVoidedLinesAndPrices) {
    // The second argument is passed straight through as billRequested; the order itself does not
    // carry that fact here.
    const GuestOrder g = GuestOrder::from_order(sample_order(), true);
    EXPECT_EQ(json::write_json(g),
              R"({"id":"o-1","number":"42","items":[)"
              R"({"id":"a","name":"Taco a","quantity":2,"modifiers":["Grande","Sin sal","Extra queso"],)"
              R"("notes":"bien dorado","sent":true,"kitchenStatus":"preparing"},)"
              R"({"id":"c","name":"Taco c","quantity":2,"modifiers":[],"notes":null,"sent":true,"kitchenStatus":null}],)"
              R"("billRequested":true,"createdAt":1000})");

    // The exact comparison above already fixes the whole text, but this search still guards the
    // private values if someone later updates the expected JSON to fit a new field. It covers
    // modifier prices too, such as 500 and 700.
    const std::string text = json::write_json(g);
    for (const char* hidden : {"12345", "24690", "3950", "98765", "secret", "Secret", "500", "700"}) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

TEST(GuestViews, ItemsAndEdgeCases) {
    // The flag follows the sent time alone, so a line that claims to be ready still reads as not
    // sent.
    auto unsent = line("u");
    unsent.kitchen_status = KitchenStatus::ready;  // whatever the status, no sent time means not sent
    EXPECT_FALSE(GuestItem::from_item(unsent).sent);

    // With each line voided the order is still returned, with its id and an empty list, so a
    // caller cannot take an empty list to mean that there is no order.
    order::Order all_voided = sample_order();
    for (auto& i : all_voided.items) i.voided_at = 1;
    const GuestOrder empty = GuestOrder::from_order(all_voided, false);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.id, "o-1");
    EXPECT_FALSE(empty.bill_requested);
}

TEST(GuestViews, TableOrderAndManagerCheckWriteEveryKey) {
    // Three states have to stay apart: no table bound, a table without an open order, and a table
    // with one. The first two differ only in tableId and tableName, which is why nulls are written
    // out.
    EXPECT_EQ(json::write_json(TableOrder{}), R"({"tableId":null,"tableName":null,"order":null})");
    EXPECT_EQ(json::write_json(TableOrder{"t-1", "Mesa 1", std::nullopt}),
              R"({"tableId":"t-1","tableName":"Mesa 1","order":null})");
    EXPECT_EQ(json::write_json(ManagerCheck{"s-1", "Ana", {}}), R"({"staffId":"s-1","staffName":"Ana","tables":[]})");
    EXPECT_EQ(json::write_json(ManagerCheck{"s-1", "Ana", {{"t-2", "Mesa 2", "Terraza"}}}),
              R"({"staffId":"s-1","staffName":"Ana","tables":[{"id":"t-2","name":"Mesa 2","areaName":"Terraza"}]})");
}

TEST(GuestViews, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<TableOrder>(reg);
    json::register_schema<ManagerCheck>(reg);
    // Two registrations yield six entries, because each type pulls in those it refers to, right
    // after itself.
    std::vector<std::string> names;
    for (const auto& [n, s] : reg.entries()) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"TableOrder", "GuestOrder", "GuestItem", "KitchenStatus", "ManagerCheck",
                                               "TableChoice"}));
    // All three fields may be null, so the schema has no required list at all. The description of
    // order sits inside the first oneOf branch, next to the reference.
    EXPECT_EQ(reg.find("TableOrder")->dump(),
              R"({"description":"`GET /devices/me/order`.","properties":{"order":{"oneOf":[{"$ref":)"
              R"("#/components/schemas/GuestOrder","description":"The table's open order, if there is one."},)"
              R"({"type":"null"}]},"tableId":{"description":"`null` until a manager binds the tablet to a table.",)"
              R"("type":["string","null"]},"tableName":{"type":["string","null"]}},"type":"object"})");
    // Only notes and kitchenStatus may be null, and so only they are missing from the required
    // list.
    EXPECT_EQ(reg.find("GuestItem")->dump(),
              R"({"properties":{"id":{"type":"string"},"kitchenStatus":{"oneOf":[{"$ref":)"
              R"("#/components/schemas/KitchenStatus","description":"Progress once sent: `new` (received), )"
              R"(`preparing`, `ready`."},{"type":"null"}]},"modifiers":{"description":"Chosen modifier names.",)"
              R"("items":{"type":"string"},"type":"array"},"name":{"type":"string"},"notes":{"type":["string","null"]},)"
              R"("quantity":{"format":"int64","type":"integer"},"sent":{"description":"`false` while the waiter )"
              R"(hasn't sent it to the kitchen yet.","type":"boolean"}},"required":["id","name","quantity",)"
              R"("modifiers","sent"],"type":"object"})");
    EXPECT_EQ(reg.find("GuestOrder")->at("required").dump(), R"(["id","number","items","billRequested","createdAt"])");
    EXPECT_EQ(reg.find("ManagerCheck")->at("description"),
              "`POST /devices/me/manager-pin`: who unlocked the tablet, and where it\ncan be moved.");
    EXPECT_EQ(reg.find("TableChoice")->dump(),
              R"({"description":"A table a manager can move the tablet to.","properties":{"areaName":{"type":)"
              R"("string"},"id":{"type":"string"},"name":{"type":"string"}},"required":["id","name","areaName"],)"
              R"("type":"object"})");
}
