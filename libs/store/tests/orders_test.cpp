/*
 * Checks the texts of order errors and the reading of one line's recorded choices. The error tests
 * need no database, while the choice tests store an order with lines and compare what choices_of
 * makes of their rows.
 */
#include "tavlo/store/orders.hpp"

#include <gtest/gtest.h>

#include "order_fixture.hpp"

namespace tavlo::store {
namespace {

using orders::OrderError;
using Kind = OrderError::Kind;
using core::recipe::Change;
using core::recipe::IngredientChange;
using core::recipe::OptionPick;

TEST(OrderErrorTest, DisplayTexts) {
    struct Case {
        OrderError error;
        std::string text;
    };
    // Errors that wrap a cart or database error show the inner text unchanged. Ids and names are
    // inserted as they are, which is why the spaces around x "y" give a double space. A cart line
    // error shows its position and reason but not the field, so "sizeId" does not appear.
    const std::vector<Case> cases = {
        {OrderError::of(Kind::NotFound), "order not found"},
        {OrderError::of(Kind::NotOpen), "the order is no longer open"},
        {OrderError::of(Kind::TableNotFound), "the table does not exist"},
        {OrderError::of(Kind::TableOccupied), "the table already has an open order"},
        {OrderError::of(Kind::TableJoined), "the table is joined to another table"},
        {OrderError::sent_item_missing("it-1"), "sent item it-1 can't be removed; void it instead"},
        {OrderError::unknown_item(" x \"y\" "), "item  x \"y\"  is not part of this order"},
        {OrderError::of(Kind::NothingToSend), "nothing new to send"},
        {OrderError::station_closed("Soup of the day"), "Soup of the day can't be sent: its work area is closed"},
        {OrderError::of(Kind::BelowPaid), "the order total can't go below the amount already paid"},
        {OrderError::of(Kind::SameOrder), "pick a different order to merge"},
        {OrderError::of(Kind::HasPayments), "this order already has payments; charge or refund them first"},
        {OrderError::of(Kind::HasDiscount), "this order has a discount on the whole order; remove it first"},
        {OrderError(cart::CartError::empty()), "the cart is empty"},
        {OrderError(cart::CartError::line(2, "sizeId", "unknown")), "line 2: unknown"},
        {OrderError(cart::CartError(Error::database("disk I/O error"))), "disk I/O error"},
        {OrderError(Error::database("database is locked", 5)), "database is locked"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
    // text() gives back the bare id without the sentence around it, and a wrapped database error
    // has the kind Store.
    EXPECT_EQ(OrderError::unknown_item("abc").text(), "abc");
    EXPECT_EQ(OrderError(Error::database("x")).kind(), Kind::Store);
    ASSERT_NE(OrderError(cart::CartError::empty()).cart_error(), nullptr);
}

class ChoicesTest : public test::OrderTest {};

TEST_F(ChoicesTest, PicksAndChangesComeInRecipeOrder) {
    order_row("o1");
    item_row("o1", "i1", 0);
    item_row("o1", "i2", 1);
    // Recorded out of recipe order, plus a choice whose recipe line is gone.
    sql("INSERT INTO order_item_line (order_item_id, line_id, state) VALUES "
        "('i1', 'l-mayo', 'extra'), ('i1', 'l-onion', 'removed'), ('i1', 'l-ketchup', 'picked'), "
        "('i1', 'l-cheese', 'extra'), ('i1', 'l-gone', 'picked')");
    auto choices = orders::choices_of(store, "i1");
    ASSERT_TRUE(choices) << choices.error().to_string();
    // Mayo was recorded before ketchup and onion before cheese, so both lists are reordered by
    // recipe. The recipe line also decides where 'extra' goes: on l-mayo it marks an option pick,
    // on l-cheese it becomes an ingredient change. The row for l-gone matches no recipe line and
    // is dropped without an error.
    EXPECT_EQ(choices->options, (std::vector<OptionPick>{{"l-ketchup", false}, {"l-mayo", true}}));
    EXPECT_EQ(choices->changes,
              (std::vector<IngredientChange>{{"ing-cheese", Change::extra}, {"ing-onion", Change::remove}}));

    // A line without recorded choices succeeds with two empty lists.
    auto none = orders::choices_of(store, "i2");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->options.empty());
    EXPECT_TRUE(none->changes.empty());
}

}  // namespace
}  // namespace tavlo::store
