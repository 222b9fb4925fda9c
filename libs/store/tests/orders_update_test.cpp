/*
 * Checks changes to an existing order: replacing its lines, setting discounts and adding lines for
 * a table. Orders are made through orders::create, then SQL marks lines as sent, voided or paid,
 * and a change runs through in_tx, which commits only on success. Sent lines must stay in an
 * update and keep their price and quantity, unsent ones are quoted again from the current menu,
 * and voided ones are outside the input. A change that would bring the total below what was paid
 * is refused. Successful changes return the order as stored and announce it as an event.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "order_fixture.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store {
namespace {

using orders::OrderError;
using Kind = OrderError::Kind;
using core::discount::Discount;
using core::order::CartLine;
using test::line;
using core::order::Order;
using core::order::OrderInput;
using core::order::OrderLineInput;
using core::order::OrderType;

// Names an existing line by id. The cart content matters only for an unsent line; for a sent one
// it is ignored, so the default soda can stand in for it.
OrderLineInput keep(std::string id, CartLine l = line("soda")) { return {std::move(id), std::move(l)}; }
// A line without an id is a new one.
OrderLineInput fresh(CartLine l) { return {std::nullopt, std::move(l)}; }
CartLine with_size_pizza() {
    // Pizza must have a size, otherwise the cart refuses it as "required".
    auto l = line("pizza");
    l.size_id = "sz-s";
    return l;
}

// Orders made through creation; their lines are then marked sent, paid or
// voided directly.
class OrderChangeTest : public test::OrderTest {
protected:
    // Runs a change in its own transaction and commits only if it succeeded. After a refusal the
    // transaction ends uncommitted, so the tests that compare rows before and after check the
    // refusal together with this lack of a commit. A failed begin or commit throws, since it is
    // not a result under test.
    template <class F>
    auto in_tx(F&& f) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto result = f(*tx);
        if (result) {
            auto c = tx->commit();
            if (!c) throw std::runtime_error(c.error().to_string());
        }
        return result;
    }
    Order make(OrderType type, std::optional<std::string> table, std::vector<CartLine> lines) {
        OrderInput in;
        in.type = type;
        in.table_id = std::move(table);
        for (auto& l : lines) in.lines.push_back(fresh(std::move(l)));
        // A failed creation throws instead of returning an error, so the tests can use the order
        // without checking it.
        auto o = in_tx([&](Transaction& tx) { return orders::create(tx, in, std::nullopt, std::nullopt); });
        if (!o) throw std::runtime_error(o.error().to_string());
        return *o;
    }
    OrderInput input_of(const Order& o, std::vector<OrderLineInput> lines) {
        // Copies the order's own header into the input, so that an update changes just the lines
        // unless a test alters something else.
        OrderInput in;
        in.type = o.type;
        in.table_id = o.table_id;
        in.covers = o.covers;
        in.customer = o.customer;
        in.notes = o.notes;
        in.lines = std::move(lines);
        return in;
    }
    std::expected<Order, OrderError> update(const std::string& id, const OrderInput& in) {
        return in_tx([&](Transaction& tx) { return orders::update(tx, id, in, std::string("s1")); });
    }
    std::expected<Order, OrderError> discount(const std::string& id, std::optional<std::string> item,
                                              std::optional<Discount> d) {
        return in_tx([&](Transaction& tx) { return orders::set_discount(tx, id, item, d, std::string("s1")); });
    }
    void sent(const std::string& item) { sql("UPDATE order_item SET sent_at = 7 WHERE id = '" + item + "'"); }
    void voided(const std::string& item) { sql("UPDATE order_item SET voided_at = 8 WHERE id = '" + item + "'"); }
    // A payment of an amount, or of the given line.
    void paid(const std::string& order_id, std::int64_t cents, const std::string& item = "") {
        // The counter is static, so payment ids keep rising across the tests of one run and don't
        // repeat.
        static int n = 0;
        const auto pid = "p" + std::to_string(++n);
        // The payment row and the order's paid_cents are written together, because paid_cents is a
        // stored sum that SQL inserts don't adjust here.
        sql("INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, created_at) VALUES ('" + pid +
            "', '" + order_id + "', 'cash', " + std::to_string(cents) + ", " + std::to_string(cents) + ", 1);" +
            "UPDATE orders SET paid_cents = paid_cents + " + std::to_string(cents) + " WHERE id = '" + order_id + "'");
        if (!item.empty())
            sql("INSERT INTO payment_item (payment_id, order_item_id) VALUES ('" + pid + "', '" + item + "')");
    }
    std::string count(const std::string& sql_text) { return query("SELECT COUNT(*) FROM " + sql_text).at(0); }
    std::vector<std::string> ids(const Order& o) {
        std::vector<std::string> out;
        for (const auto& item : o.items) out.push_back(item.id);
        return out;
    }
};

TEST_F(OrderChangeTest, UpdateKeepsSentLinesAndReplacesUnsentOnes) {
    auto burger = line("burger");
    burger.ingredients = {{"ing-onion", core::recipe::Change::remove}};
    auto o = make(OrderType::dine_in, "t1", {line("soda"), burger, with_size_pizza()});
    const auto a = o.items[0].id, b = o.items[1].id, c = o.items[2].id;
    sent(a);
    // Prices rise by 100 after the order was made, which lets the test tell lines quoted again
    // from lines left alone.
    sql("UPDATE order_item SET discount_kind = 'fixed', discount_value = 100, discount_reason = 'r' WHERE id = '" + b +
        "'; UPDATE orders SET bill_printed_at = 5; UPDATE product SET price_cents = price_cents + 100");

    auto burger2 = burger;
    burger2.quantity = 2;
    auto pizza_l = line("pizza");
    pizza_l.size_id = "sz-l";
    // A kept line's own fields are ignored; the pizza is dropped.
    auto r = update(o.id, input_of(o, {fresh(pizza_l), keep(b, burger2), keep(a, line("soda", 5))}));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->items.size(), 3u);
    EXPECT_EQ(r->items[1].id, b);
    EXPECT_EQ(r->items[2].id, a);
    const auto& new_line = r->items[0];
    EXPECT_NE(new_line.id, c);
    EXPECT_EQ(new_line.unit_price_cents, 1800);
    EXPECT_FALSE(new_line.discount);
    // The replaced burger is priced from the current menu and keeps its discount.
    EXPECT_EQ(r->items[1].quantity, 2);
    // The raised menu price of 1100 plus 20 for the default picks. The sent soda below stays at
    // 300 although the menu now says 400.
    EXPECT_EQ(r->items[1].unit_price_cents, 1120);
    EXPECT_EQ(r->items[1].discount, (Discount{core::discount::Kind::fixed, 100, "r"}));
    EXPECT_EQ(r->items[1].discount_cents, 100);
    EXPECT_EQ(r->items[1].changes.size(), 1u);
    // The sent soda is untouched but moved.
    EXPECT_EQ(r->items[2].quantity, 1);
    EXPECT_EQ(r->items[2].unit_price_cents, 300);
    EXPECT_EQ(query("SELECT sort FROM order_item ORDER BY sort"), (std::vector<std::string>{"0", "1", "2"}));
    // Dropping an unsent line must also remove its recorded choices and modifiers, or they would
    // be left without a line.
    EXPECT_EQ(count("order_item WHERE id = '" + c + "'"), "0");
    EXPECT_EQ(count("order_item_line WHERE order_item_id = '" + c + "'"), "0");
    EXPECT_EQ(count("order_item_modifier WHERE order_item_id = '" + c + "'"), "0");
    EXPECT_EQ(r->subtotal_cents, 1800 + 2240 + 300);
    EXPECT_EQ(r->discount_cents, 100);
    // An update clears the printed-bill mark, since the printed bill no longer matches the order.
    EXPECT_EQ(query("SELECT bill_printed_at IS NULL FROM orders").at(0), "1");

    auto events = events::since(store, 0, -1);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->back().type, "order.updated");
    EXPECT_EQ(events->back().staff_id, "s1");
    // The event carries the whole order, equal to the one returned to the caller.
    EXPECT_EQ(events->back().payload, core::json::to_value(*r));

    // Only the kept line listed: every replaceable line goes, nothing is quoted;
    // takeout clears the table.
    auto only = input_of(*r, {keep(a)});
    only.type = OrderType::takeout;
    only.table_id.reset();
    auto r2 = update(o.id, only);
    ASSERT_TRUE(r2) << r2.error().to_string();
    EXPECT_EQ(ids(*r2), (std::vector<std::string>{a}));
    EXPECT_FALSE(r2->table_id);
    // One soda at 300 plus 8 % tax, 24. The burger's discount went with its line.
    EXPECT_EQ(r2->total_cents, 324);
}

TEST_F(OrderChangeTest, UpdateRefusals) {
    auto o = make(OrderType::dine_in, "t1", {line("soda"), line("soda"), line("burger")});
    const auto a = o.items[0].id, b = o.items[1].id, c = o.items[2].id;
    sent(a);
    voided(b);
    auto other = make(OrderType::dine_in, "t2", {line("soda")});
    struct Case {
        std::string name;
        OrderInput input;
        std::string text;
    };
    // The other order is open on t2, so moving this one there must fail.
    auto moved = input_of(o, {keep(a)});
    moved.table_id = "t2";
    const std::vector<Case> cases = {
        {"unknown item", input_of(o, {keep(a), keep("zzz")}), "item zzz is not part of this order"},
        {"voided item", input_of(o, {keep(a), keep(b)}), "item " + b + " is not part of this order"},
        {"sent item left out", input_of(o, {keep(c)}), "sent item " + a + " can't be removed; void it instead"},
        {"cart index counts the input", input_of(o, {keep(a), keep(c, line("burger")), fresh(line("nope"))}),
         "line 2: unknown"},
        {"occupied table", moved, "the table already has an open order"},
    };
    const auto before = query("SELECT * FROM order_item ORDER BY id");
    for (const auto& k : cases) {
        auto r = update(o.id, k.input);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().to_string(), k.text) << k.name;
    }
    EXPECT_EQ(query("SELECT * FROM order_item ORDER BY id"), before);
    EXPECT_EQ(update("nope", input_of(o, {keep(a)})).error().kind(), Kind::NotFound);
    sql("UPDATE orders SET status = 'paid' WHERE id = '" + other.id + "'");
    // The order's state is checked even when the input has no lines.
    EXPECT_EQ(update(other.id, input_of(other, {})).error().kind(), Kind::NotOpen);

    // A replaceable line whose product became unavailable fails where it stands.
    sql("UPDATE product SET available = 0 WHERE id = 'burger'");
    auto r = update(o.id, input_of(o, {keep(a), keep(c, line("burger"))}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "line 1: unavailable");

    // The voided line keeps its sort through a successful update.
    sql("UPDATE product SET available = 1");
    // The voided b is not listed, and unlike a sent line it may be left out: it stays in the order
    // with its old sort.
    ASSERT_TRUE(update(o.id, input_of(o, {fresh(line("soda")), keep(a)})));
    EXPECT_EQ(query("SELECT sort FROM order_item WHERE id = '" + b + "'").at(0), "1");
}

TEST_F(OrderChangeTest, UpdateBelowWhatWasPaidChangesNothing) {
    auto o = make(OrderType::takeout, std::nullopt, {line("soda"), line("burger")});
    paid(o.id, 1000);
    const auto items = query("SELECT * FROM order_item ORDER BY id");
    const auto head = query("SELECT * FROM orders");
    const auto events = count("event");
    // Keeping just the soda would bring the total to 324, below the 1000 paid. Lines, header and
    // event count must all stay the same.
    auto r = update(o.id, input_of(o, {keep(o.items[0].id)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BelowPaid);
    EXPECT_EQ(query("SELECT * FROM order_item ORDER BY id"), items);
    EXPECT_EQ(query("SELECT * FROM orders"), head);
    EXPECT_EQ(count("event"), events);
}

TEST_F(OrderChangeTest, OrderDiscountIsSpreadWithTheLeftoverCents) {
    auto o = make(OrderType::takeout, std::nullopt, {line("soda"), line("soda"), line("soda")});
    auto r = discount(o.id, std::nullopt, Discount{core::discount::Kind::fixed, 100, "loyal"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->discount, (Discount{core::discount::Kind::fixed, 100, "loyal"}));
    std::vector<std::int64_t> shares, taxes;
    for (const auto& item : r->items) {
        shares.push_back(item.discount_cents);
        taxes.push_back(item.tax_cents);
    }
    // 100 over three equal lines is 33 each, and the leftover cent goes to the first.
    EXPECT_EQ(shares, (std::vector<std::int64_t>{34, 33, 33}));
    EXPECT_EQ(taxes, (std::vector<std::int64_t>{21, 21, 21}));  // 8 % of 266 and of 267
    EXPECT_EQ(r->discount_cents, 100);
    EXPECT_EQ(r->total_cents, 900 - 100 + 63);

    // A line discount adds to the order's; a voided line or a stranger is refused.
    sent(o.items[2].id);
    auto line_d = discount(o.id, o.items[2].id, Discount{core::discount::Kind::percent, 5000, ""});
    ASSERT_TRUE(line_d) << line_d.error().to_string();
    // The soda's net is 150 after its own discount, so its share of the order's 100 is 100 * 150 /
    // 750 = 20.
    EXPECT_EQ(line_d->items[2].discount_cents, 150 + 20);  // half off, then 100 over nets 300/300/150
    EXPECT_TRUE(line_d->discount);
    voided(o.items[0].id);
    EXPECT_EQ(discount(o.id, o.items[0].id, std::nullopt).error().to_string(),
              "item " + o.items[0].id + " is not part of this order");
    EXPECT_EQ(discount(o.id, std::string("zzz"), std::nullopt).error().kind(), Kind::UnknownItem);

    // Removing what is not there still recomputes and announces.
    const auto events = count("event WHERE type = 'order.updated'");
    // This line has no discount of its own, yet the call succeeds and adds exactly one event.
    auto removed = discount(o.id, o.items[1].id, std::nullopt);
    ASSERT_TRUE(removed);
    EXPECT_EQ(count("event WHERE type = 'order.updated'"), std::to_string(std::stoi(events) + 1));
}

TEST_F(OrderChangeTest, DiscountBelowWhatWasPaidKeepsTheEarlierOne) {
    auto o = make(OrderType::takeout, std::nullopt, {line("soda"), line("soda")});
    ASSERT_TRUE(discount(o.id, std::nullopt, Discount{core::discount::Kind::fixed, 50, "a"}));
    paid(o.id, 500);
    // The new discount would replace the old one, not add to it: 600 less half is 300, plus 24 tax
    // is 324, which is below the 500 paid.
    auto r = discount(o.id, std::nullopt, Discount{core::discount::Kind::percent, 5000, "b"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::BelowPaid);
    auto now = orders::get(store, o.id);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ((*now)->discount, (Discount{core::discount::Kind::fixed, 50, "a"}));
    EXPECT_EQ((*now)->discount_cents, 50);
    EXPECT_EQ(discount("nope", std::nullopt, std::nullopt).error().kind(), Kind::NotFound);
}

TEST_F(OrderChangeTest, TableOrdersFromGuestRequests) {
    // A table without an open order gives an empty optional, not an error.
    EXPECT_EQ(orders::open_for_table(store, "t1").value(), std::nullopt);
    auto o = make(OrderType::dine_in, "t1", {line("soda"), line("burger"), line("soda"), line("soda")});
    const auto s1 = o.items[0].id, u = o.items[1].id, s2 = o.items[2].id, v = o.items[3].id;
    sent(s1);
    sent(s2);
    voided(v);
    // Both products now cost 2000, so an old price of 300 later proves that a sent line was not
    // quoted again.
    sql("UPDATE orders SET bill_printed_at = 9; UPDATE product SET price_cents = 2000 WHERE id IN ('burger', 'soda')");
    auto found = orders::open_for_table(store, "t1");
    ASSERT_TRUE(found && *found);
    EXPECT_TRUE((*found)->bill_printed);
    EXPECT_EQ((*found)->order.id, o.id);

    // Adding lines works like an update that keeps the live lines first. s1, u and s2 take
    // positions 0 to 2 and the voided v is not counted, so the first new line is 3.
    auto r = in_tx([&](Transaction& tx) {
        return orders::add_lines(tx, o.id, {line("pizza"), line("soda", 2)}, std::string("s1"));
    });
    // Pizza needs a size: the first new line stands at position 3 of the input.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "line 3: required");

    auto pizza = line("pizza");
    pizza.size_id = "sz-s";
    r = in_tx([&](Transaction& tx) {
        return orders::add_lines(tx, o.id, {pizza, line("soda", 2)}, std::string("s1"));
    });
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> live;
    for (const auto& item : r->items)
        if (!item.voided_at) live.push_back(item.id);
    ASSERT_EQ(live.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{live[0], live[1], live[2]}), (std::vector<std::string>{s1, u, s2}));
    // The live lines are numbered 0 to 4 without regard to the voided one, which keeps its 3. Two
    // rows can therefore share a sort value.
    EXPECT_EQ(query("SELECT sort FROM order_item WHERE voided_at IS NULL ORDER BY sort"),
              (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(query("SELECT sort || ':' || (voided_at IS NOT NULL) FROM order_item WHERE id = '" + v + "'").at(0),
              "3:1");
    EXPECT_EQ(r->items[0].unit_price_cents, 300);   // sent: old price
    EXPECT_EQ(r->items[1].unit_price_cents, 2020);  // re-priced, same id, default picks kept as recorded
    EXPECT_EQ(r->items[1].id, u);
    auto again = orders::open_for_table(store, "t1");
    ASSERT_TRUE(again && *again);
    // Adding lines clears the printed-bill mark, just as an update does.
    EXPECT_FALSE((*again)->bill_printed);

    sql("UPDATE orders SET status = 'paid'");
    EXPECT_EQ(orders::open_for_table(store, "t1").value(), std::nullopt);
    // A closed order is refused even when there is nothing to add.
    auto closed = in_tx([&](Transaction& tx) { return orders::add_lines(tx, o.id, {}, std::nullopt); });
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), Kind::NotOpen);
}

}  // namespace
}  // namespace tavlo::store
