/*
 * Checks what comes back when a stored order is read as one whole object. The tests write rows
 * straight into the tables, which lets them set orderings, stale totals and unknown values
 * directly, and then compare the lines, choices, taxes, payments and balance that orders::get puts
 * together. Its result has two layers, an error for a failed read and an empty optional for an
 * order that does not exist, so both are checked before the order is used. The last test covers
 * the smaller reads of the tax setting and of stored discount columns.
 */
#include <gtest/gtest.h>

#include "order_fixture.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store {
namespace {

using core::discount::Discount;
using core::kitchen::KitchenStatus;
using core::order::OrderStatus;
using core::order::OrderType;
using core::order::QuotedIngredient;
using core::order::QuotedModifier;
using core::order::TaxLine;
using core::recipe::Change;

class OrderReadTest : public test::OrderTest {};

// An unknown id is not an error: the call succeeds and the optional inside it is empty.
TEST_F(OrderReadTest, NoOrderIsNothing) {
    auto o = orders::get(store, "missing");
    ASSERT_TRUE(o) << o.error().to_string();
    EXPECT_FALSE(o->has_value());
}

TEST_F(OrderReadTest, ReadsTheWholeOrder) {
    // The header's tax of 160 does not match the taxes given to the live lines below (250 + 150 +
    // 7 + 30), so the balance checked later shows that reading uses the stored total and does not
    // add up the lines.
    order_row("o1",
              ", table_id, covers, customer_name, notes, staff_id, subtotal_cents, tax_cents, total_cents, "
              "paid_cents, tip_cents, closed_at, discount_kind, discount_value, refunded_cents, scheduled_for",
              ", 't1', 3, 'Eva', 'window', 's1', 1000, 160, 1160, 400, 50, NULL, 'percent', 1000, 100, 99");
    sql("UPDATE orders SET type = 'dine_in' WHERE id = 'o1'");
    // Lines inserted out of sort order; i2 and i3 share a sort, i3 voided.
    item_row("o1", "i4", 2, ", tax_rate_id, tax_rate_bp", ", 'tax-gone', 500");
    // i2 names tax-b at 800 and is inserted before i1, which names it at 700. The 700 expected in
    // the tax summary therefore comes from sort order, not from insertion order.
    item_row("o1", "i2", 1, ", tax_rate_id, tax_rate_bp, sent_at, kitchen_status, station_id",
             ", 'tax-b', 800, 10, 'preparing', NULL");
    item_row("o1", "i3", 1, ", tax_rate_id, tax_rate_bp, voided_at, void_reason",
             ", 'tax-a', 1600, 20, 'spilled'");
    item_row("o1", "i1", 0,
             ", tax_rate_id, tax_rate_bp, sent_at, kitchen_status, discount_kind, discount_value, "
             "discount_cents, recipe_size_id",
             ", 'tax-b', 700, 11, 'cooking', 'fixed', 50, 50, 'sz-burger'");
    item_row("o1", "i5", 3);
    // The 250 of i1 and the 150 of i2 make the 400 expected for tax-b. The 999 on the voided i3
    // would add a tax-a entry if voided lines were counted.
    sql("UPDATE order_item SET tax_cents = CASE id WHEN 'i1' THEN 250 WHEN 'i2' THEN 150 WHEN 'i3' THEN 999 "
        "WHEN 'i4' THEN 7 ELSE 30 END");
    // Details are inserted so that each ordering rule shows: Mayo before the size with the lower
    // sort, p-b before p-a at the same created_at, and i3 before i2 in the paid lines. The two
    // refunds give p-b 30 + 20 = 50, while the order row says 100, so a payment's refunded amount
    // comes from its refund rows.
    sql("INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) VALUES "
        "('i1', 'l-mayo', 'Mayo', 20, 1), ('i1', 'sz-burger', 'Big', 0, 0);"
        "INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) VALUES "
        "('i1', 'ing-onion', 'Onion', 'remove', 0), ('i1', 'ing-cheese', 'Cheese', 'extra', 150);"
        "INSERT INTO order_item_line (order_item_id, line_id, state) VALUES ('i1', 'l-fries', 'picked'), "
        "('i1', 'l-onion', 'removed');"
        "INSERT INTO payment (id, order_id, method, amount_cents, tendered_cents, staff_id, created_at) VALUES "
        "('p-b', 'o1', 'card', 300, 300, 's1', 40), ('p-a', 'o1', 'cash', 100, 200, NULL, 40);"
        "INSERT INTO payment_item (payment_id, order_item_id) VALUES ('p-a', 'i3'), ('p-a', 'i2');"
        "INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, created_at) VALUES "
        "('r1', 'p-b', 'o1', 30, 'x', 50), ('r2', 'p-b', 'o1', 20, 'y', 51);");

    auto got = orders::get(store, "o1");
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    const auto& o = **got;
    EXPECT_EQ(o.type, OrderType::dine_in);
    EXPECT_EQ(o.status, OrderStatus::open);
    EXPECT_EQ(o.table_name, "T1");
    EXPECT_EQ(o.staff_name, "Ana");
    EXPECT_EQ(o.customer.name, "Eva");
    EXPECT_FALSE(o.customer.phone);
    // The discount has no stored reason, and that reads as an empty text.
    EXPECT_EQ(o.discount, (Discount{core::discount::Kind::percent, 1000, ""}));
    // 1160 total less 400 paid. Neither the 100 refunded nor the 50 tip changes the balance.
    EXPECT_EQ(o.balance_cents, 760);
    EXPECT_EQ(o.scheduled_for, 99);
    EXPECT_FALSE(o.tax_inclusive);

    std::vector<std::string> ids;
    for (const auto& item : o.items) ids.push_back(item.id);
    // Inserted as i4, i2, i3, i1, i5, the lines come back by sort, and insertion order decides
    // between i2 and i3. The voided i3 stays in the list.
    EXPECT_EQ(ids, (std::vector<std::string>{"i1", "i2", "i3", "i4", "i5"}));

    const auto& first = o.items[0];
    // Modifiers follow their sort column, while the ingredients below come in the order they were
    // inserted.
    EXPECT_EQ(first.modifiers, (std::vector<QuotedModifier>{{"sz-burger", "Big", 0}, {"l-mayo", "Mayo", 20}}));
    EXPECT_EQ(first.ingredients, (std::vector<QuotedIngredient>{{"ing-onion", "Onion", Change::remove, 0},
                                                                {"ing-cheese", "Cheese", Change::extra, 150}}));
    // One table feeds both lists: the 'picked' row becomes an option and the 'removed' row becomes
    // an ingredient change.
    ASSERT_EQ(first.options.size(), 1u);
    EXPECT_EQ(first.options[0].line_id, "l-fries");
    ASSERT_EQ(first.changes.size(), 1u);
    EXPECT_EQ(first.changes[0].change, Change::remove);
    EXPECT_FALSE(first.kitchen_status);  // "cooking" is no kitchen status
    EXPECT_EQ(first.discount, (Discount{core::discount::Kind::fixed, 50, ""}));
    EXPECT_EQ(first.size_id, "sz-burger");
    EXPECT_FALSE(first.paid);
    EXPECT_EQ(o.items[1].kitchen_status, KitchenStatus::preparing);
    // A line counts as paid when a payment names it. p-a names i2 and i3, so i1 is unpaid although
    // the order has 400 paid.
    EXPECT_TRUE(o.items[1].paid);
    EXPECT_TRUE(o.items[2].paid);  // voided and paid
    EXPECT_EQ(o.items[2].void_reason, "spilled");
    EXPECT_FALSE(o.items[3].sent_at);

    // Voided i3 and untaxed i5 are left out; tax-b keeps the first line's rate.
    EXPECT_EQ(o.taxes, (std::vector<TaxLine>{{"tax-b", "Local", 700, 400}, {"tax-gone", "", 500, 7}}));

    ASSERT_EQ(o.payments.size(), 2u);
    EXPECT_EQ(o.payments[0].id, "p-b");  // equal created_at: insertion order
    EXPECT_EQ(o.payments[0].refunded_cents, 50);
    EXPECT_EQ(o.payments[0].staff_name, "Ana");
    EXPECT_TRUE(o.payments[0].item_ids.empty());
    EXPECT_EQ(o.payments[1].item_ids, (std::vector<std::string>{"i3", "i2"}));
    EXPECT_EQ(o.payments[1].method, core::payment::Method::cash);
}

// The lines' details are read for the whole order at once: each line gets
// exactly its own, in its own order, and another order's never leak in.
TEST_F(OrderReadTest, EachLineKeepsItsOwnDetails) {
    order_row("o1");
    order_row("o2");
    item_row("o1", "a", 0);
    item_row("o1", "b", 1);
    item_row("o1", "c", 2);
    item_row("o2", "x", 0);
    // Rows for a, b and x are mixed together and c has none, so grouping that relied on details
    // arriving line by line would hand some to the wrong line.
    sql("INSERT INTO order_item_modifier (order_item_id, modifier_id, name_snapshot, price_delta_cents, sort) VALUES "
        "('b', 'm2', 'Two', 2, 1), ('a', 'm9', 'Nine', 9, 0), ('b', 'm1', 'One', 1, 0), ('x', 'mx', 'X', 5, 0);"
        "INSERT INTO order_item_ingredient (order_item_id, ingredient_id, name_snapshot, change, price_cents) VALUES "
        "('b', 'ing-onion', 'Onion', 'remove', 0), ('a', 'ing-cheese', 'Cheese', 'extra', 150), "
        "('b', 'ing-bun', 'Bun', 'extra', 10), ('x', 'ing-bun', 'Bun', 'remove', 0);"
        "INSERT INTO order_item_line (order_item_id, line_id, state) VALUES ('b', 'l-mayo', 'extra'), "
        "('a', 'l-onion', 'removed'), ('b', 'l-fries', 'picked'), ('x', 'l-salad', 'picked');");
    auto got = orders::get(store, "o1");
    ASSERT_TRUE(got && got->has_value());
    const auto& items = (**got).items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].modifiers, (std::vector<QuotedModifier>{{"m9", "Nine", 9}}));
    // m2 was inserted first, but m1 has the lower sort.
    EXPECT_EQ(items[1].modifiers, (std::vector<QuotedModifier>{{"m1", "One", 1}, {"m2", "Two", 2}}));
    EXPECT_EQ(items[1].ingredients, (std::vector<QuotedIngredient>{{"ing-onion", "Onion", Change::remove, 0},
                                                                   {"ing-bun", "Bun", Change::extra, 10}}));
    EXPECT_EQ(items[0].ingredients, (std::vector<QuotedIngredient>{{"ing-cheese", "Cheese", Change::extra, 150}}));
    ASSERT_EQ(items[1].options.size(), 2u);
    EXPECT_EQ(items[1].options[0].line_id, "l-fries");  // recipe order
    EXPECT_EQ(items[1].options[1].line_id, "l-mayo");
    // 'extra' on an option line sets the pick's extra flag. It is not an ingredient change, so the
    // changes stay empty.
    EXPECT_TRUE(items[1].options[1].extra);
    EXPECT_TRUE(items[1].changes.empty());
    ASSERT_EQ(items[0].changes.size(), 1u);
    EXPECT_EQ(items[0].changes[0].ingredient_id, "ing-onion");
    EXPECT_TRUE(items[2].modifiers.empty() && items[2].ingredients.empty() && items[2].options.empty());
    // The same as each line's own read of its choices.
    for (const auto& item : items) {
        auto own = orders::choices_of(store, item.id);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->options, item.options);
        EXPECT_EQ(own->changes, item.changes);
    }
}

TEST_F(OrderReadTest, BalanceOnlyWhileOpen) {
    struct Case {
        std::string status;
        std::int64_t paid;
        std::int64_t balance;
    };
    // Every order here totals 1000. Open with 400 paid leaves 600, and 1200 paid gives -200, so an
    // overpaid balance goes below zero. In the other states the balance is 0, even for 'paid' with
    // only 400 recorded.
    const std::vector<Case> cases = {{"open", 400, 600}, {"open", 1200, -200}, {"paid", 400, 0},
                                     {"voided", 0, 0},   {"merged", 0, 0}};
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own id, o0 to o4, because all the orders share one database.
        const auto id = "o" + std::to_string(n++);
        order_row(id, ", total_cents, paid_cents", ", 1000, " + std::to_string(c.paid));
        sql("UPDATE orders SET status = '" + c.status + "' WHERE id = '" + id + "'");
        auto o = orders::get(store, id);
        ASSERT_TRUE(o && *o);
        EXPECT_EQ((*o)->balance_cents, c.balance) << c.status << " " << c.paid;
        EXPECT_TRUE((*o)->items.empty());
        EXPECT_TRUE((*o)->taxes.empty());
        EXPECT_TRUE((*o)->payments.empty());
    }
}

TEST_F(OrderReadTest, TaxSettingAndStoredDiscounts) {
    sql("UPDATE location SET tax_inclusive = 1");
    EXPECT_EQ(orders::tax_inclusive(store), true);
    // With no location row the setting falls back to false and the read still succeeds.
    sql("DELETE FROM location");
    EXPECT_EQ(orders::tax_inclusive(store), false);

    using core::discount::Kind;
    // A discount needs both a known kind and a value. If either is absent the result is empty,
    // whatever the reason says, and kinds are matched by exact case, so "Percent" is unknown.
    EXPECT_EQ(orders::discount_of("percent", 1000, std::nullopt), (Discount{Kind::percent, 1000, ""}));
    EXPECT_EQ(orders::discount_of("fixed", 250, "staff"), (Discount{Kind::fixed, 250, "staff"}));
    EXPECT_FALSE(orders::discount_of("percent", std::nullopt, "x"));
    EXPECT_FALSE(orders::discount_of(std::nullopt, 100, "x"));
    EXPECT_FALSE(orders::discount_of("Percent", 100, "x"));
}

}  // namespace
}  // namespace tavlo::store
