/*
 * Exercises order creation against a real store: the priced result, the rows and event it leaves,
 * day-based ticket numbers, key replay, table refusals and rollback. Inputs are built by takeout()
 * and dine_in(), then passed through the fixture's create(), which runs one transaction per call,
 * so successive calls in a test see what earlier ones committed. Results are checked twice, on the
 * returned Order and by raw SQL on the tables. The last test skips creation and calls the line
 * writer and the cart conversions directly.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "order_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store {
namespace {

using orders::OrderError;
using Kind = OrderError::Kind;
using core::order::CartLine;
using test::line;
using core::order::Order;
using core::order::OrderInput;
using core::order::OrderType;
using core::recipe::Change;


// Each line gets an empty item_id, the state of a cart line that has no stored order item behind
// it. The vector is taken by value, so its lines can be moved out without touching the caller's.
OrderInput takeout(std::vector<CartLine> lines) {
    OrderInput in;
    in.type = OrderType::takeout;
    for (auto& l : lines) in.lines.push_back({std::nullopt, std::move(l)});
    return in;
}

// Reuses takeout() for the lines, then overrides the type. The table id isn't checked here, so
// tests can pass unknown ids on purpose.
OrderInput dine_in(std::string table, std::vector<CartLine> lines) {
    auto in = takeout(std::move(lines));
    in.type = OrderType::dine_in;
    in.table_id = std::move(table);
    in.covers = 2;
    return in;
}

// Adds a transaction wrapper and a row counter to the shared order fixture. Tests that need a
// special starting state change the tables with sql() first.
class OrderCreateTest : public test::OrderTest {
protected:
    // Commits only when creation succeeds; on a refusal tx goes out of scope uncommitted, which is
    // what the tests on leftovers rely on. Failures of begin or commit throw, so an error in the
    // returned value comes from orders::create itself. Staff is fixed to "s1", the id later
    // expected on the event.
    std::expected<Order, OrderError> create(const OrderInput& in, std::optional<std::string> key = std::nullopt) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto o = orders::create(*tx, in, std::string("s1"), key);
        if (o) {
            auto c = tx->commit();
            if (!c) throw std::runtime_error(c.error().to_string());
        }
        return o;
    }
    // Returns the count as text, because query() yields strings, so callers compare with "0" or
    // "1". The table name is pasted into the SQL and must be a literal from the test.
    std::string count(const std::string& table) { return query("SELECT COUNT(*) FROM " + table).at(0); }
};

TEST_F(OrderCreateTest, CreatesPricedLinesTotalsAndTheEvent) {
    auto burger = line("burger", 2);
    burger.ingredients = {{"ing-onion", Change::remove}, {"ing-cheese", Change::extra}};
    auto in = dine_in("t1", {line("soda"), burger});
    in.lines[0].item_id = "ignored";  // creation always makes new lines
    in.customer.name = "Eva";
    auto o = create(in);
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_EQ(o->number, "1");
    EXPECT_EQ(o->status, core::order::OrderStatus::open);
    EXPECT_EQ(o->channel, "pos");
    EXPECT_EQ(o->table_name, "T1");
    EXPECT_EQ(o->staff_name, "Ana");
    EXPECT_EQ(o->customer.name, "Eva");
    ASSERT_EQ(o->items.size(), 2u);
    EXPECT_NE(o->items[0].id, "ignored");
    EXPECT_EQ(o->items[0].product_id, "soda");
    // Burger: 1000 + mayo 20 + cheese 150 = 1170 x 2; soda 300.
    EXPECT_EQ(o->subtotal_cents, 2640);
    // Tax is written as the sum of two line amounts, 374 for the burgers and 24 for the soda. The
    // total adds it on top of the subtotal: 2640 + 398 = 3038.
    EXPECT_EQ(o->tax_cents, 374 + 24);
    EXPECT_EQ(o->total_cents, 2640 + 398);
    // Nothing has been paid yet, so the whole total is still due.
    EXPECT_EQ(o->balance_cents, o->total_cents);
    const auto& b = o->items[1];
    EXPECT_FALSE(b.sent_at);
    EXPECT_EQ(b.options.size(), 3u);  // the default picks, recorded
    EXPECT_EQ(b.changes.size(), 2u);
    EXPECT_EQ(query("SELECT id, sort FROM order_item ORDER BY sort").size(), 2u);
    // Sort is the zero-based position in the cart: soda came first and has 0, the burger has 1.
    EXPECT_EQ(query("SELECT sort FROM order_item WHERE product_id = 'burger'").at(0), "1");
    // The inner ORDER BY fixes the order in which rows reach GROUP_CONCAT. The five rows are the
    // three default picks plus the two changes: the onion is stored as removed and the cheese as
    // extra.
    EXPECT_EQ(query("SELECT GROUP_CONCAT(line_id || ':' || state, ',') FROM (SELECT * FROM order_item_line "
                    "ORDER BY line_id)")
                  .at(0),
              "l-cheese:extra,l-fries:picked,l-ketchup:picked,l-mayo:picked,l-onion:removed");

    auto events = events::since(store, 0, -1);
    ASSERT_TRUE(events);
    // Exactly one event for the whole order, not one per line.
    ASSERT_EQ(events->size(), 1u);
    const auto& e = events->front();
    EXPECT_EQ(e.type, "order.created");
    EXPECT_EQ(e.entity, "order");
    EXPECT_EQ(e.entity_id, o->id);
    EXPECT_EQ(e.staff_id, "s1");
    EXPECT_FALSE(e.device_id);
    // The payload must equal the JSON of the returned order, so a reader of the event gets the
    // same data as the caller.
    EXPECT_EQ(e.payload, core::json::to_value(*o));

    auto second = create(takeout({line("soda")}));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->number, "2");
    EXPECT_FALSE(second->table_id);
}

// Numbers restart at 1 when the location's local date changes. The test clock is moved around one
// local midnight to pin down the exact boundary.
TEST_F(OrderCreateTest, TicketNumbersFollowTheLocalDay) {
    // Mexico City is UTC-6: 05:30 UTC on 10 March is still 9 March there.
    sql("UPDATE location SET timezone = 'America/Mexico_City'");
    const std::int64_t midnight_local = 1773122400000;  // 2026-03-10T06:00:00Z
    core::id::ScopedTestClock clock(midnight_local - 30 * 60 * 1000);
    // Throws on failure because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    auto numbers = [&] {
        auto o = create(takeout({line("soda")}));
        if (!o) throw std::runtime_error(o.error().to_string());
        return o->number;
    };
    EXPECT_EQ(numbers(), "1");
    // The last millisecond before local midnight still belongs to 9 March, so the count goes on to
    // 2. At midnight itself the new day starts again at 1.
    clock.set(midnight_local - 1);
    EXPECT_EQ(numbers(), "2");
    clock.set(midnight_local);
    EXPECT_EQ(numbers(), "1");
    EXPECT_EQ(query("SELECT scope || '=' || last FROM ticket_counter ORDER BY scope"),
              (std::vector<std::string>{"day:2026-03-09=2", "day:2026-03-10=1"}));

    // A zone name that is not exact counts in UTC, as does a missing location.
    sql("UPDATE location SET timezone = 'america/mexico_city'");
    // 05:59:59.999 UTC is 9 March in Mexico City but already 10 March in UTC. The UTC day
    // therefore continues the counter of 10 March, which stands at 1, and gives 2; counting by
    // local time would have given 3 from the 9 March counter.
    clock.set(midnight_local - 1);
    EXPECT_EQ(numbers(), "2");
    sql("DELETE FROM location");
    EXPECT_EQ(numbers(), "3");
}

TEST_F(OrderCreateTest, ReplayedKeyReturnsTheOrderAsItIsAndWritesNothing) {
    auto first = create(takeout({line("soda")}), "key-1");
    ASSERT_TRUE(first);
    // Changed behind the API so that the replay can be told apart from a stored copy of the first
    // answer: it must report paid, the order's present status.
    sql("UPDATE orders SET status = 'paid'");
    // Taken after the direct update, so the later comparison covers the replay alone.
    const auto events = count("event");
    // The key must be looked up before the input is validated, otherwise the unknown table and
    // product would be refused.
    auto again = create(dine_in("nope", {line("nope", 0)}), "key-1");  // a different, invalid input
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->status, core::order::OrderStatus::paid);
    EXPECT_EQ(count("event"), events);
    EXPECT_EQ(count("orders"), "1");
    // The counter still stands at 1, so the replay drew no ticket number.
    EXPECT_EQ(query("SELECT last FROM ticket_counter").at(0), "1");

    auto other = create(takeout({line("soda")}));  // no key: always a new order
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, first->id);
}

TEST_F(OrderCreateTest, TableRules) {
    // t-old is both archived and joined to t1. Expecting TableNotFound for it fixes the order of
    // the checks: archived tables are ruled out before joins are looked at.
    sql("INSERT INTO dining_table (id, area_id, name, archived_at, joined_to) VALUES "
        "('t-old', 'a1', 'Old', 1, 't1'), ('t-joined', 'a1', 'J', NULL, 't2')");
    struct Case {
        std::string table;
        Kind kind;
    };
    // This open order is what makes t2 occupied in the last case below.
    auto open = create(dine_in("t2", {line("soda")}));
    ASSERT_TRUE(open);
    for (const auto& c : std::vector<Case>{{"nope", Kind::TableNotFound},
                                           {"t-old", Kind::TableNotFound},
                                           {"t-joined", Kind::TableJoined},
                                           {"t2", Kind::TableOccupied}}) {
        // The table is refused before the (invalid) cart is priced.
        auto o = create(dine_in(c.table, {line("nope")}));
        ASSERT_FALSE(o) << c.table;
        EXPECT_EQ(o.error().kind(), c.kind) << c.table;
    }
    // The order being changed never counts against its own table.
    EXPECT_TRUE(orders::check_table(store, std::string("t2"), open->id));
    // An order without a table has nothing to check and passes.
    EXPECT_TRUE(orders::check_table(store, std::nullopt, std::nullopt));
}

TEST_F(OrderCreateTest, RefusedOrFailedCreationLeavesNothing) {
    auto refused = create(takeout({line("soda"), line("nope")}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "line 1: unknown");
    auto empty = create(takeout({}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "the cart is empty");

    // The third line's write fails after the number was drawn.
    sql("CREATE TRIGGER third_line BEFORE INSERT ON order_item WHEN (SELECT COUNT(*) FROM order_item) >= 2 "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // Two lines are written before the trigger fires on the third, when it already counts 2 rows.
    // Order, lines and number must all vanish with the uncommitted transaction.
    auto failed = create(takeout({line("soda"), line("soda"), line("soda")}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Store);
    EXPECT_EQ(failed.error().to_string(), "disk full");
    EXPECT_EQ(count("orders"), "0");
    EXPECT_EQ(count("order_item"), "0");
    EXPECT_EQ(count("event"), "0");
    // The drawn number is rolled back too, so a failed creation leaves no gap in the day's
    // numbering.
    EXPECT_EQ(count("ticket_counter"), "0");
}

// Covers the helpers around creation: insert_item writes a quoted line, line_of turns a stored
// item back into a cart line, and cart_lines takes the cart lines out of an input.
TEST_F(OrderCreateTest, LineWriterAndCartLines) {
    order_row("o1");
    core::order::QuotedLine q;
    q.product_id = "burger";
    q.name = "Burger";
    q.quantity = 1;
    q.options = {{"l-cheese", false}};  // a pick of a base line's id wins over the change below
    // The two changes end up in different places. Cheese matches the base line l-cheese, whose row
    // is already taken by the pick, while dough shows up only in order_item_ingredient, through
    // the entry in q.ingredients.
    q.changes = {{"ing-cheese", Change::extra}, {"ing-dough", Change::remove}};
    q.ingredients = {{"ing-dough", "Dough", Change::remove, 0}};
    q.modifiers = {{"m1", "One", 5}, {"m2", "Two", 0}};
    ASSERT_TRUE(change([&](Tx tx_) { return orders::insert_item(tx_, "o1", "i1", q, 4); }));
    EXPECT_EQ(query("SELECT line_id || ':' || state FROM order_item_line"),
              (std::vector<std::string>{"l-cheese:picked"}));
    // Modifiers get their sort from their position in the vector, independent of the 4 passed as
    // the sort of the item.
    EXPECT_EQ(query("SELECT modifier_id || ':' || sort FROM order_item_modifier ORDER BY sort"),
              (std::vector<std::string>{"m1:0", "m2:1"}));
    EXPECT_EQ(query("SELECT ingredient_id || ':' || change FROM order_item_ingredient"),
              (std::vector<std::string>{"ing-dough:remove"}));

    core::order::OrderItem item;
    item.product_id = "burger";
    item.quantity = 2;
    item.size_id = "sz-burger";
    item.notes = "n";
    auto cart = orders::line_of(item);
    // An absent options value would mean "use the defaults", so an item stored with no picks must
    // come back with an empty list instead. Asserted first because the next line dereferences it.
    ASSERT_TRUE(cart.options);  // empty but given: no defaults come back
    EXPECT_TRUE(cart.options->empty());
    EXPECT_EQ(cart.size_id, "sz-burger");
    EXPECT_EQ(cart.quantity, 2);

    auto in = takeout({line("soda"), line("burger")});
    // The item id belongs to the input wrapper and isn't part of a CartLine; only the line itself
    // is carried over, in input order.
    in.lines[1].item_id = "x";
    auto lines = orders::cart_lines(in);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].product_id, "burger");
}

}  // namespace
}  // namespace tavlo::store
