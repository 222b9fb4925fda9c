#include "tavlo/store/online_orders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "test_util.hpp"

namespace tavlo::store::online_orders {
namespace {

using core::online_order::OnlineLine;

IncomingOrder incoming(const std::string& id, std::int64_t number = 57) {
    IncomingOrder o;
    o.id = id;
    o.number = number;
    o.customer = {"Lupe", "555-0101", "lupe@example.com"};
    o.total_cents = 1200;
    OnlineLine named;
    named.line.product_id = "taco";
    named.line.quantity = 2;
    named.name = "Taco";
    OnlineLine bare;
    bare.line.product_id = "cola";
    bare.line.quantity = 1;
    o.lines = {named, bare};
    return o;
}

class OnlineOrders : public test::StoreTest {
protected:
    std::vector<std::string> events_of(const std::string& type) {
        return query(fmt::format("SELECT payload FROM event WHERE type = '{}' ORDER BY seq", type));
    }
};

TEST_F(OnlineOrders, ReceivingTwiceStoresOnce) {
    core::id::ScopedTestClock clock(5000);
    IncomingOrder first = incoming("01J0");
    ASSERT_TRUE(receive(store, first));
    IncomingOrder again = incoming("01J0", 99);
    again.total_cents = 1;
    ASSERT_TRUE(receive(store, again));

    auto stored = get(store, "01J0");
    ASSERT_TRUE(stored && stored->has_value());
    const OnlineOrder& o = **stored;
    EXPECT_EQ(o.number, 57);
    EXPECT_EQ(o.total_cents, 1200);
    EXPECT_EQ(o.status, OnlineOrderStatus::pending);
    EXPECT_EQ(o.customer.name, "Lupe");
    EXPECT_EQ(o.customer.phone, "555-0101");
    EXPECT_FALSE(o.customer.address);
    EXPECT_EQ(o.customer_email, "lupe@example.com");
    EXPECT_EQ(o.lines, first.lines);
    EXPECT_EQ(o.placed_at, 5000) << "no placing time: when it was received";
    EXPECT_EQ(o.received_at, 5000);

    const auto received = events_of("online_order.received");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0],
              R"({"customerName":"Lupe","id":"01J0","items":[{"name":"Taco","quantity":2},{"name":"","quantity":1}],)"
              R"("number":"57","pickupAt":null,"totalCents":1200})");
}

TEST_F(OnlineOrders, PrepMinutesAreClamped) {
    struct Case {
        std::string id;
        std::int64_t prep;
        std::int64_t stored;
    } cases[] = {{"big", 500, 240}, {"neg", -5, 0}, {"some", 35, 35}};
    for (const auto& c : cases) {
        IncomingOrder o = incoming(c.id);
        o.prep_minutes = c.prep;
        o.placed_at = 42;
        o.pickup_at = 77;
        ASSERT_TRUE(receive(store, o));
        EXPECT_EQ(query(fmt::format("SELECT prep_minutes, placed_at, pickup_at FROM plugin_tavlo_online_order "
                                    "WHERE id = '{}'",
                                    c.id)),
                  (std::vector<std::string>{fmt::format("{}|42|77", c.stored)}));
    }
    auto read = core::online_order::read_incoming(nlohmann::json::parse(
        R"({"id":"x","number":1,"customer":{"name":"a","phone":"b","email":"c"},"lines":[],"totalCents":0})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->prep_minutes, 20);
}

TEST_F(OnlineOrders, CancelOnlyWhilePending) {
    ASSERT_TRUE(receive(store, incoming("a")));
    ASSERT_TRUE(receive(store, incoming("b")));
    sql("UPDATE plugin_tavlo_online_order SET status = 'accepted' WHERE id = 'b'");

    auto cancelled = cancel(store, "a");
    ASSERT_TRUE(cancelled && cancelled->has_value());
    EXPECT_EQ((*cancelled)->status, OnlineOrderStatus::cancelled);
    auto twice = cancel(store, "a");
    ASSERT_TRUE(twice && twice->has_value());
    auto accepted = cancel(store, "b");
    ASSERT_TRUE(accepted && accepted->has_value());
    EXPECT_EQ((*accepted)->status, OnlineOrderStatus::accepted);
    auto unknown = cancel(store, "nobody");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());
    EXPECT_EQ(events_of("online_order.updated"), (std::vector<std::string>{R"({"id":"a","status":"cancelled"})"}));
}

TEST_F(OnlineOrders, ListsPendingFirstThenTheLastDay) {
    const std::int64_t now = 10 * 86'400'000;
    core::id::ScopedTestClock clock(now);
    for (const char* id : {"old-pending", "new-pending", "rejected-2h", "rejected-25h", "cancelled-1h"})
        ASSERT_TRUE(receive(store, incoming(id)));
    sql(fmt::format(
        "UPDATE plugin_tavlo_online_order SET received_at = CASE id WHEN 'old-pending' THEN {} WHEN 'new-pending' "
        "THEN {} WHEN 'rejected-2h' THEN {} WHEN 'rejected-25h' THEN {} ELSE {} END;"
        "UPDATE plugin_tavlo_online_order SET status = 'rejected' WHERE id LIKE 'rejected%';"
        "UPDATE plugin_tavlo_online_order SET status = 'cancelled' WHERE id LIKE 'cancelled%';",
        now - 3 * 86'400'000, now - 1000, now - 7'200'000, now - 90'000'000, now - 3'600'000));
    auto all = list(store);
    ASSERT_TRUE(all) << all.error().to_string();
    std::vector<std::string> ids;
    for (const auto& o : *all) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old-pending", "new-pending", "cancelled-1h", "rejected-2h"}));
}

TEST_F(OnlineOrders, UndecodableLinesFailEveryRead) {
    ASSERT_TRUE(receive(store, incoming("bad")));
    sql("UPDATE plugin_tavlo_online_order SET lines = '{\"x\":1}'");
    auto one = get(store, "bad");
    ASSERT_FALSE(one);
    ASSERT_NE(one.error().get<JsonError>(), nullptr);
    EXPECT_EQ(one.error().get<JsonError>()->context, "online_order.lines");
    EXPECT_FALSE(list(store));
}

TEST_F(OnlineOrders, ProgressOfRegisterOrders) {
    sql(R"sql(
        INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#fff', 0);
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p', 'c', 'P', 1, 0, 0);
        INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES
            ('web', '1', 'takeout', 'open', 0, 0), ('pos', '2', 'takeout', 'open', 0, 0);
        INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents,
                                tax_cents, kitchen_status, sent_at) VALUES
            ('i1', 'web', 'p', 'P', 1, 1, 1, 0, 'ready', 1), ('i2', 'web', 'p', 'P', 1, 1, 1, 0, 'new', 1);
    )sql");
    ASSERT_TRUE(receive(store, incoming("pre")));
    sql("UPDATE plugin_tavlo_online_order SET status = 'accepted', order_id = 'web' WHERE id = 'pre'");

    auto event = [](std::string type, std::string entity_id, nlohmann::json payload = nlohmann::json::object(),
                    std::string entity = "order") {
        events::Event e;
        e.type = std::move(type);
        e.entity = std::move(entity);
        e.entity_id = std::move(entity_id);
        e.payload = std::move(payload);
        return e;
    };
    using Word = std::optional<std::pair<std::string, std::string>>;
    auto word = [&](const events::Event& e) {
        auto r = progress(store, e);
        if (!r) throw std::runtime_error(r.error().to_string());
        return *r;
    };
    EXPECT_EQ(word(event("order.sent", "web")), (Word{{"pre", "preparing"}}));
    EXPECT_EQ(word(event("order.voided", "web")), (Word{{"pre", "cancelled"}}));
    EXPECT_EQ(word(event("order.paid", "web", {{"order", {{"status", "paid"}}}})), (Word{{"pre", "completed"}}));
    EXPECT_EQ(word(event("order.paid", "web", {{"order", {{"status", "open"}}}})), Word{}) << "paid in part";
    EXPECT_EQ(word(event("kitchen.item_status", "web")), Word{}) << "another item is still new";
    sql("UPDATE order_item SET kitchen_status = 'ready' WHERE id = 'i2'");
    EXPECT_EQ(word(event("kitchen.item_status", "web")), (Word{{"pre", "ready"}}));
    EXPECT_EQ(word(event("order.sent", "pos")), Word{}) << "not from a pre-order";
    EXPECT_EQ(word(event("order.updated", "web")), Word{});
    EXPECT_EQ(word(event("order.sent", "web", {}, "online_order")), Word{});
    auto id = for_order(store, "web");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "pre");
}

}  // namespace
}  // namespace tavlo::store::online_orders
