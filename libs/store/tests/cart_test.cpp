/*
 * Prices carts against a seeded database and compares the whole quote, or the one refusal, with
 * amounts worked out by hand. Carts are built in memory from line() and the with_ helpers, then go
 * through the fixture's quote() to cart::quote, which reads products, sizes, options, tax rates
 * and work areas from the store. Some tests change rows between two quotes, so the order of the
 * sql() calls and quotes inside them matters. Prices are whole cents and tax rates are basis
 * points, 1600 being 16 %.
 */
#include "tavlo/store/cart.hpp"

#include <gtest/gtest.h>

#include "order_fixture.hpp"

namespace tavlo::store {
namespace {

using cart::CartError;
using core::order::CartLine;
using test::line;
using core::order::QuotedIngredient;
using core::order::QuotedModifier;
using core::order::TaxLine;
using core::recipe::Change;
using core::recipe::IngredientChange;
using core::recipe::OptionPick;

// Takes the line by value and returns the changed copy, so the helpers wrap around line() inside
// an initializer list and no case shares state with another.
CartLine with_size(CartLine l, std::string size) {
    l.size_id = std::move(size);
    return l;
}
// An empty list passed here is still a choice: it means no picks and is refused with too_few on
// the burger. A line whose options are never set gets the defaults instead.
CartLine with_options(CartLine l, std::vector<OptionPick> picks) {
    l.options = std::move(picks);
    return l;
}
CartLine with_changes(CartLine l, std::vector<IngredientChange> changes) {
    l.ingredients = std::move(changes);
    return l;
}

// Adds one product for each way a work area or a product's state can decide a line. The cocktail's
// area is closed and hides, the steak's is closed but reroutes, and st-main is the open fallback.
// 'off' is merely unavailable, while 'gone' is still marked available, so only its archived_at can
// refuse it.
class CartTest : public test::OrderTest {
protected:
    void SetUp() override {
        // Must run before the inserts: the products name category 'cat', which the script below
        // does not create.
        OrderTest::SetUp();
        sql(R"(
INSERT INTO station (id, name, is_fallback, is_open, when_closed, created_at, updated_at) VALUES
  ('st-main', 'Kitchen', 1, 1, 'reroute', 0, 0), ('st-bar', 'Bar', 0, 0, 'hide', 0, 0),
  ('st-grill', 'Grill', 0, 0, 'reroute', 0, 0);
INSERT INTO product (id, category_id, name, price_cents, sort, available, archived_at, station_id, created_at,
                     updated_at) VALUES
  ('cocktail', 'cat', 'Cocktail', 900, 3, 1, NULL, 'st-bar', 0, 0),
  ('steak', 'cat', 'Steak', 2500, 4, 1, NULL, 'st-grill', 0, 0),
  ('off', 'cat', 'Off', 100, 5, 0, NULL, NULL, 0, 0),
  ('gone', 'cat', 'Gone', 100, 6, 1, 10, NULL, 0, 0);
)");
    }
    std::expected<core::order::Quote, CartError> quote(const std::vector<CartLine>& lines) {
        return cart::quote(store, lines);
    }
};

// Every refusal, in the order in which a line is checked.
TEST_F(CartTest, RefusalsInCheckOrder) {
    struct Case {
        std::string name;
        std::vector<CartLine> lines;
        std::size_t index;
        std::string field;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"quantity before product", {line("nope", 0)}, 0, "quantity", "out_of_range"},
        {"negative quantity", {line("soda", -1)}, 0, "quantity", "out_of_range"},
        {"quantity 1000", {line("soda", 1000)}, 0, "quantity", "out_of_range"},
        {"unknown product", {line("nope")}, 0, "productId", "unknown"},
        {"archived product", {line("gone")}, 0, "productId", "unknown"},
        {"unavailable", {line("off")}, 0, "productId", "unavailable"},
        {"work area hides", {line("cocktail")}, 0, "productId", "station_closed"},
        {"size without recipe", {with_size(line("soda"), "sz-s")}, 0, "sizeId", "unknown"},
        {"size of another recipe", {with_size(line("pizza"), "sz-burger")}, 0, "sizeId", "unknown"},
        {"two sizes, none named", {line("pizza")}, 0, "sizeId", "required"},
        {"change without recipe", {with_changes(line("soda"), {{"ing-bun", Change::remove}})}, 0, "ingredients",
         "not_in_recipe"},
        {"pick without recipe", {with_options(line("soda"), {{"l-fries", false}})}, 0, "options", "unknown"},
        {"change not in recipe", {with_changes(line("burger"), {{"ing-dough", Change::remove}})}, 0, "ingredients",
         "not_in_recipe"},
        {"fixed base line", {with_changes(line("burger"), {{"ing-bun", Change::remove}})}, 0, "ingredients",
         "not_removable"},
        {"extra not allowed", {with_changes(line("burger"), {{"ing-onion", Change::extra}})}, 0, "ingredients",
         "extra_not_allowed"},
        {"conflicting changes",
         {with_changes(line("burger"), {{"ing-cheese", Change::remove}, {"ing-cheese", Change::extra}})}, 0,
         "ingredients", "conflicting"},
        {"unknown pick", {with_options(line("burger"), {{"l-nope", false}})}, 0, "options", "unknown"},
        {"duplicate pick", {with_options(line("burger"), {{"l-fries", false}, {"l-fries", false}})}, 0, "options",
         "duplicate"},
        {"extra pick not allowed", {with_options(line("burger"), {{"l-fries", true}})}, 0, "options",
         "extra_not_allowed"},
        {"no picks, group needs one", {with_options(line("burger"), {})}, 0, "options", "too_few"},
        {"two of a single choice", {with_options(line("burger"), {{"l-fries", false}, {"l-salad", false}})}, 0,
         "options", "too_many"},
        {"first bad line wins", {line("soda"), line("nope"), line("soda", 0)}, 1, "productId", "unknown"},
    };
    for (const auto& c : cases) {
        auto q = quote(c.lines);
        // Has to stop the test here, since reading error() from a quote that succeeded is
        // undefined.
        ASSERT_FALSE(q) << c.name;
        const auto& e = q.error();
        // Index, field and code are compared only once the kind is known to be Line; an empty cart
        // gives another kind, checked after the loop.
        ASSERT_EQ(e.kind(), CartError::Kind::Line) << c.name << ": " << e.to_string();
        EXPECT_EQ(e.index(), c.index) << c.name;
        EXPECT_EQ(e.field(), c.field) << c.name;
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_EQ(e.to_string(), "line " + std::to_string(c.index) + ": " + c.code) << c.name;
    }
    auto empty = quote({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), CartError::Kind::Empty);
    EXPECT_EQ(empty.error().to_string(), "the cart is empty");
}

TEST_F(CartTest, DefaultPicksExtrasAndRemovalsWithExclusiveTax) {
    // Options are left unset so that the defaults apply, and the changes cover both directions:
    // one paid extra and one removal.
    auto burger = with_changes(line("burger", 2), {{"ing-cheese", Change::extra}, {"ing-onion", Change::remove}});
    burger.notes = "  no salt \n";
    auto q = quote({burger});
    ASSERT_TRUE(q) << q.error().to_string();
    ASSERT_EQ(q->lines.size(), 1u);
    const auto& l = q->lines[0];
    EXPECT_EQ(l.name, "Burger");
    // The cart named no size. A recipe with a single size gets it filled in, whereas the pizza
    // with two sizes is refused as required.
    EXPECT_EQ(l.size_id, "sz-burger");
    // Defaults are priced and listed; only mayo (+20) shows as a modifier.
    EXPECT_EQ(l.options, (std::vector<OptionPick>{{"l-fries", false}, {"l-ketchup", false}, {"l-mayo", false}}));
    EXPECT_EQ(l.modifiers, (std::vector<QuotedModifier>{{"l-mayo", "Mayo", 20}}));
    EXPECT_EQ(l.ingredients, (std::vector<QuotedIngredient>{{"ing-cheese", "Cheese", Change::extra, 150},
                                                            {"ing-onion", "Onion", Change::remove, 0}}));
    // The changes are kept as they were asked for, beside the ingredients list above that adds
    // names and prices to them.
    EXPECT_EQ(l.changes, burger.ingredients);
    // 1000 for the burger, 20 for the default mayo and 150 for the extra cheese; taking the onion
    // off lowers nothing.
    EXPECT_EQ(l.unit_price_cents, 1170);
    EXPECT_EQ(l.subtotal_cents, 2340);
    EXPECT_EQ(l.tax_cents, 374);  // 16 % of 2340 = 374.4
    EXPECT_EQ(l.tax_rate_id, "tax-a");
    EXPECT_EQ(l.tax_rate_bp, 1600);
    EXPECT_EQ(l.notes, "no salt");
    // Prices exclude tax here, so it is added on top: 2340 + 374 = 2714.
    EXPECT_EQ(q->total_cents, 2340 + 374);
    EXPECT_FALSE(q->tax_inclusive);
}

TEST_F(CartTest, ExplicitOptionsShowExtrasAndLeftOutDefaults) {
    // Mayo is picked as an extra, and salad takes the place of the default fries. Ketchup is not
    // named, and an explicit list is not topped up with defaults.
    auto q = quote({with_options(line("burger"), {{"l-mayo", true}, {"l-salad", false}})});
    ASSERT_TRUE(q) << q.error().to_string();
    const auto& l = q->lines[0];
    // Option order, not pick order; the mayo extra costs its delta plus its extra price.
    EXPECT_EQ(l.modifiers, (std::vector<QuotedModifier>{{"l-salad", "Salad", 50}, {"l-mayo", "Mayo (extra)", 50}}));
    // Ketchup, a default of the many-choice group, shows as removed; fries
    // of the single-choice group do not.
    EXPECT_EQ(l.ingredients, (std::vector<QuotedIngredient>{{"l-ketchup", "Ketchup", Change::remove, 0}}));
    // The picks stay in the order given, unlike the modifiers above.
    EXPECT_EQ(l.options, (std::vector<OptionPick>{{"l-mayo", true}, {"l-salad", false}}));
    // 1000 for the burger, 50 for the salad and 50 for the mayo, which is its usual 20 plus 30 for
    // being an extra.
    EXPECT_EQ(l.unit_price_cents, 1100);
}

TEST_F(CartTest, SizesTaxLinesAndInclusivePrices) {
    auto lines = std::vector<CartLine>{line("soda", 3), with_size(line("pizza"), "sz-l"),
                                       with_size(line("pizza"), "sz-s")};
    auto q = quote(lines);
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_FALSE(q->lines[0].size_id);
    EXPECT_TRUE(q->lines[0].modifiers.empty());
    // The size is listed with a price of 0 because its price is already the unit price of 1800; a
    // price here would count it twice.
    EXPECT_EQ(q->lines[1].modifiers, (std::vector<QuotedModifier>{{"sz-l", "Large", 0}}));
    EXPECT_EQ(q->lines[1].unit_price_cents, 1800);
    EXPECT_EQ(q->lines[2].unit_price_cents, 1200);  // no size price: the product's price
    EXPECT_EQ(q->lines[2].name, "Pizza");
    // By rate identifier, not cart order: 16 % of 1800 + 1200, 8 % of 900.
    EXPECT_EQ(q->taxes, (std::vector<TaxLine>{{"tax-a", "IVA", 1600, 480}, {"tax-b", "Local", 800, 72}}));
    // Three sodas at 300 make 900, and with the pizzas at 1800 and 1200 that is 3900. The tax
    // lines add up to 480 + 72 = 552, which goes on top for 4452.
    EXPECT_EQ(q->subtotal_cents, 3900);
    EXPECT_EQ(q->tax_cents, 552);
    EXPECT_EQ(q->total_cents, 4452);

    // The same cart is quoted again after the switch, so the setting must be read anew for a
    // quote. Tax is now taken out of the price rather than added to it.
    sql("UPDATE location SET tax_inclusive = 1");
    auto inclusive = quote(lines);
    ASSERT_TRUE(inclusive);
    EXPECT_TRUE(inclusive->tax_inclusive);
    EXPECT_EQ(inclusive->total_cents, inclusive->subtotal_cents);
    EXPECT_EQ(inclusive->lines[0].tax_cents, 67);  // 900 - round(900 / 1.08) = 900 - 833

    // An archived rate leaves its products untaxed.
    sql("UPDATE tax_rate SET archived_at = 1 WHERE id = 'tax-b'");
    auto untaxed = quote({line("soda")});
    ASSERT_TRUE(untaxed);
    EXPECT_FALSE(untaxed->lines[0].tax_rate_id);
    EXPECT_EQ(untaxed->lines[0].tax_rate_bp, 0);
    EXPECT_EQ(untaxed->lines[0].tax_cents, 0);
    EXPECT_TRUE(untaxed->taxes.empty());
}

TEST_F(CartTest, WorkAreasNotesAndBounds) {
    auto steak = line("steak");
    std::string accents;
    // Each character takes two bytes, so the note is 500 bytes long. The 400 bytes expected below
    // are 200 whole characters; a cut at an odd byte would leave broken UTF-8.
    for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";  // 250 times U+00E9
    steak.notes = accents;
    // 999 is the largest quantity accepted; 1000 is refused in the cases above.
    auto spaces = line("soda", 999);
    spaces.notes = " \t ";
    auto q = quote({steak, spaces});  // a closed work area that reroutes takes lines
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_EQ(q->lines[0].notes, accents.substr(0, 400));
    // A note of nothing but white space is trimmed to nothing and comes back as no note, not as an
    // empty string.
    EXPECT_FALSE(q->lines[1].notes);
    EXPECT_EQ(q->lines[1].subtotal_cents, 999 * 300);

    // A work area that is gone routes to the fallback; without a fallback nothing is refused.
    sql("UPDATE station SET archived_at = 1 WHERE id = 'st-grill'");
    EXPECT_TRUE(quote({line("steak")}));
    sql("UPDATE station SET is_fallback = 0 WHERE id = 'st-main'");
    // The cocktail's area is still closed and still hides, and the same line was refused as
    // station_closed while st-main was the fallback. Removing the fallback alone turns the refusal
    // off.
    EXPECT_TRUE(quote({line("cocktail")}));
}

}  // namespace
}  // namespace tavlo::store
