/*
 * Runs the stock code against a seeded SQLite menu and checks how sold order lines turn into
 * ingredient use, stock movements, events and sold-out products. The tests go from reading to
 * writing: first the lines still to take stock, their usage and the shortages, then automatic
 * sold-out, deduction and the undoing of voided lines. A line counts as claimed once
 * stock_deducted_at is set, and most of the later tests rest on a claimed line not taking stock a
 * second time. The fixture's helpers write rows directly with SQL, while its deduct and undo each
 * run in a transaction of their own and commit it. Expected rows are compared as text with columns
 * joined by a bar, so column order and writing order both matter.
 */
#include "tavlo/store/stock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::inventory::InventorySettings;
using core::inventory::Shortage;
using core::inventory::StockPolicy;
using core::inventory::Unit;
using stock::ItemForStock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A small menu: a burger in two live sizes (and one archived) with a
// removable cheese, pasta with a required sauce (pasta2's sauce also offers
// a plain label), a salad whose only fixed line is used in an archived size
// and whose dressing is optional, and products without a usable recipe.
constexpr const char* kMenu = R"sql(
    INSERT INTO ingredient (id, name, base_unit, on_hand_milli, cost_microcents, created_at, updated_at) VALUES
        ('beef', 'Beef', 'g', 10000, 2000000, 0, 0),
        ('bun', 'Bun', 'pc', 10000, 25000000, 0, 0),
        ('cheese', 'Cheese', 'g', 10000, 1500000, 0, 0),
        ('flour', 'Flour', 'g', 10000, 100000, 0, 0),
        ('pickle', 'Pickle', 'g', 10000, 100000, 0, 0),
        ('pesto', 'Pesto', 'g', 10000, 900000, 0, 0),
        ('tomato', 'Tomato', 'g', 10000, 300000, 0, 0);
    INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Food', '#000000', 0);

    INSERT INTO recipe (id, name, created_at, updated_at) VALUES
        ('r-burger', 'Burger', 0, 0), ('r-pasta', 'Pasta', 0, 0), ('r-old', 'Old', 0, 0), ('r-nosize', 'None', 0, 0),
        ('r-pasta2', 'Pasta 2', 0, 0), ('r-salad', 'Salad', 0, 0);
    UPDATE recipe SET archived_at = 1 WHERE id = 'r-old';
    INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES
        ('s-gone', 'r-burger', 'Gone', -1, 5), ('s-reg', 'r-burger', 'Regular', 0, NULL),
        ('s-big', 'r-burger', 'Big', 1, NULL), ('s-pasta', 'r-pasta', '', 0, NULL),
        ('s-old', 'r-old', '', 0, NULL), ('s-none', 'r-nosize', '', 0, 5),
        ('s-pasta2', 'r-pasta2', '', 0, NULL), ('s-salad-old', 'r-salad', 'Old', 0, 5),
        ('s-salad', 'r-salad', '', 1, NULL);
    INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, sort) VALUES
        ('g-sauce', 'r-pasta', 'Sauce', 1, 1, 0), ('g-sauce2', 'r-pasta2', 'Sauce', 1, 1, 0),
        ('g-dressing', 'r-salad', 'Dressing', 0, 1, 0);
    INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, removable, extra_allowed,
                             extra_qty_milli, sort) VALUES
        ('l-bun', 'r-burger', NULL, 'bun', NULL, 0, 0, 0, 0),
        ('l-beef', 'r-burger', NULL, 'beef', NULL, 0, 1, 100, 1),
        ('l-cheese', 'r-burger', NULL, 'cheese', NULL, 1, 1, 50, 2),
        ('l-flour', 'r-pasta', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('o-tomato', 'r-pasta', 'g-sauce', 'tomato', NULL, 0, 1, 40, 1),
        ('o-pesto', 'r-pasta', 'g-sauce', 'pesto', NULL, 0, 0, 30, 2),
        ('l-old', 'r-old', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('l-none', 'r-nosize', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('l-flour2', 'r-pasta2', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('o2-tomato', 'r-pasta2', 'g-sauce2', 'tomato', NULL, 0, 0, 0, 1),
        ('o2-pesto', 'r-pasta2', 'g-sauce2', 'pesto', NULL, 0, 0, 0, 2),
        ('o2-plain', 'r-pasta2', 'g-sauce2', NULL, 'Plain', 0, 0, 0, 3),
        ('l-pickle', 'r-salad', NULL, 'pickle', NULL, 0, 0, 0, 0),
        ('o-dressing', 'r-salad', 'g-dressing', 'tomato', NULL, 0, 0, 0, 1);
    INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
        ('l-bun', 's-reg', 1000), ('l-bun', 's-big', 1000), ('l-bun', 's-gone', 1000),
        ('l-beef', 's-reg', 150), ('l-beef', 's-big', 250), ('l-beef', 's-gone', 999),
        ('l-cheese', 's-reg', 150), ('l-cheese', 's-big', 200),
        ('l-flour', 's-pasta', 200), ('o-tomato', 's-pasta', 80), ('o-pesto', 's-pasta', 60),
        ('l-old', 's-old', 500), ('l-none', 's-none', 500),
        ('l-flour2', 's-pasta2', 200), ('o2-tomato', 's-pasta2', 80), ('o2-pesto', 's-pasta2', 60),
        ('l-pickle', 's-salad-old', 30), ('o-dressing', 's-salad', 20);
    INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) VALUES
        ('burger', 'c', 'Burger', 900, 'r-burger', 0, 0), ('pasta', 'c', 'Pasta', 1100, 'r-pasta', 0, 0),
        ('water', 'c', 'Water', 200, NULL, 0, 0), ('stale', 'c', 'Stale', 100, 'r-old', 0, 0),
        ('nosize', 'c', 'No size', 100, 'r-nosize', 0, 0), ('pasta2', 'c', 'Pasta 2', 1100, 'r-pasta2', 0, 0),
        ('salad', 'c', 'Salad', 700, 'r-salad', 0, 0);
    INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at)
        VALUES ('staff-1', 'Ana', 'x', 'waiter', 0, 0);
    INSERT INTO orders (id, number, type, status, created_at, updated_at)
        VALUES ('o1', '1', 'dine_in', 'open', 0, 0);
)sql";

// Shared fixture: helpers that put order lines, choices and stock levels in place, wrappers around
// the calls under test, and readers that return what was written. The store, sql and query members
// come from the base class.
class StockTest : public test::StoreTest {
protected:
    // GoogleTest calls this before each test, so a test starts from the full menu with 10000 on
    // hand of every ingredient. The menu inserts fixed ids, so the store must not hold those rows
    // yet.
    void SetUp() override { sql(kMenu); }

    // An order line of o1; `size` empty = no recorded size.
    void item(const std::string& item_id, const std::string& product, std::int64_t quantity,
              const std::string& size = "", bool deducted = false, bool voided = false) {
        // The sort value is the number of order lines already stored, so lines keep the order in
        // which a test adds them. The values 7 and 8 are only non-null timestamps: what matters is
        // that the line is already claimed or voided. Values are pasted into the SQL text, so ids
        // with a quote in them would break the statement.
        sql(fmt::format("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
                        "subtotal_cents, tax_cents, recipe_size_id, stock_deducted_at, voided_at, sort) VALUES "
                        "('{}', 'o1', '{}', 'x', {}, 0, 0, 0, {}, {}, {}, (SELECT COUNT(*) FROM order_item))",
                        item_id, product, quantity, size.empty() ? "NULL" : "'" + size + "'",
                        deducted ? "7" : "NULL", voided ? "8" : "NULL"));
    }
    // Overwrites the level without a movement or an event, so after this call on-hand no longer
    // equals 10000 plus the sum of the movements.
    void set_on_hand(const std::string& ingredient, std::int64_t milli) {
        sql(fmt::format("UPDATE ingredient SET on_hand_milli = {} WHERE id = '{}'", milli, ingredient));
    }
    // A recorded choice of a line: "picked", "removed" or "extra".
    void choice(const std::string& item_id, const std::string& line_id, const std::string& state) {
        // Choices are stored apart from the line, so they must be added after item() and before
        // the usage or deduction call that should see them.
        sql(fmt::format("INSERT INTO order_item_line (order_item_id, line_id, state) VALUES ('{}', '{}', '{}')",
                        item_id, line_id, state));
    }
    // Goes through items_to_deduct to get the line with its quantity and size, so it works only
    // for a line that is neither claimed nor voided. For any other line the list is empty and
    // at(0) throws after the failed expectation.
    stock::Usage usage_of(const std::string& item_id) {
        auto items = stock::items_to_deduct(store, {item_id});
        EXPECT_TRUE(items && items->size() == 1u);
        auto r = stock::item_usage(store, items->at(0));
        EXPECT_TRUE(r) << r.error().to_string();
        return r.value_or(stock::Usage{});
    }
    // Claims the lines and takes their stock in one committed transaction, and returns the ids of
    // the products this marked as sold out. It uses EXPECT and not ASSERT because ASSERT macros
    // can only be used in functions that return void.
    std::vector<std::string> deduct(const std::vector<std::string>& item_ids, const InventorySettings& settings = {},
                                    const std::optional<std::string>& staff = std::nullopt) {
        auto tx = store.begin();
        EXPECT_TRUE(tx);
        auto r = stock::deduct(*tx, item_ids, settings, staff);
        EXPECT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(tx->commit());
        return r.value_or(std::vector<std::string>{});
    }
    // Settles one line as a void by staff-1; made tells whether the dish was prepared and its
    // ingredients are therefore lost. A failed ASSERT returns from this helper only, so the
    // calling test goes on.
    void undo(const std::string& item_id, bool made, const InventorySettings& settings = {}) {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto r = stock::undo_item(*tx, item_id, made, std::string("staff-1"), settings);
        ASSERT_TRUE(r) << r.error().to_string();
        ASSERT_TRUE(tx->commit());
    }
    // Movements in writing order: ingredient|delta|reason|cost|item|staff|note.
    std::vector<std::string> movements() {
        // Ordering by rowid gives insertion order, which is how the tests can check the sequence
        // of movements as well as their content.
        return query("SELECT ingredient_id, delta_milli, reason, unit_cost_microcents, order_item_id, staff_id, note "
                     "FROM inventory_movement ORDER BY rowid");
    }
    // Events in order: type|entity id.
    std::vector<std::string> events() { return query("SELECT type, entity_id FROM event ORDER BY seq"); }
    // Throws when the ingredient does not exist, because at(0) is called on an empty result.
    std::int64_t on_hand(const std::string& ingredient) {
        return std::stoll(query(fmt::format("SELECT on_hand_milli FROM ingredient WHERE id = '{}'", ingredient)).at(0));
    }
    // Everything stock writes, for comparing before and after a call.
    std::vector<std::string> snapshot() {
        // Movements and events are only counted, not compared by content. That is enough to show
        // that a call wrote nothing, as an extra row changes the count. The voided_at column is
        // left out, so a test may set it between two snapshots and still expect them to be equal.
        auto out = query("SELECT id, on_hand_milli, updated_at FROM ingredient ORDER BY id");
        for (auto& r : query("SELECT id, stock_deducted_at FROM order_item ORDER BY id")) out.push_back(r);
        for (auto& r : query("SELECT id, available FROM product ORDER BY id")) out.push_back(r);
        for (auto& r : query("SELECT COUNT(*) FROM inventory_movement")) out.push_back(r);
        for (auto& r : query("SELECT COUNT(*) FROM event")) out.push_back(r);
        return out;
    }
};

// Keeps order and repeats, so a test can check both with one ElementsAre.
std::vector<std::string> ids_of(const std::vector<ItemForStock>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// ---------------------------------------------------------------- usage

TEST_F(StockTest, ItemsToDeductSkipsTakenVoidedAndUnknownAndKeepsRepeats) {
    // Covers one line with a recorded size, one without, one claimed and one voided; "ghost" in
    // the call below has no row at all. The result must follow the order of the request and not
    // the order of the table, which is why "b" is asked for first although it was added last.
    item("a", "burger", 2, "s-big");
    item("taken", "burger", 1, "", true);
    item("voided", "burger", 1, "", false, true);
    item("b", "pasta", 1);
    auto r = stock::items_to_deduct(store, {"b", "taken", "ghost", "a", "voided", "b"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_THAT(ids_of(*r), ElementsAre("b", "a", "b"));
    // The recorded size is handed on as stored, and a NULL size comes back as nullopt; choosing a
    // live size is left to sized_for_item.
    EXPECT_EQ(r->at(1), (ItemForStock{"a", "burger", 2, "s-big"}));
    EXPECT_EQ(r->at(0).recipe_size_id, std::nullopt);
}

TEST_F(StockTest, SizedForItemPicksTheSoldSizeElseTheFirstLiveOne) {
    struct Case {
        // The beef quantity tells the sizes apart: 150 is Regular, 250 is Big and 999 would be the
        // archived size. The bun line could not do this, as it is 1000 in all three.
        const char* product;
        std::optional<std::string> size;
        std::int64_t beef;  // the beef line's quantity; -1 = empty recipe
    };
    // An archived size, and a size that belongs to another recipe, both fall back to Regular. The
    // archived size has sort -1, so picking the first size without leaving out archived ones would
    // give 999. A product without a recipe, with an archived recipe or without a live size, and an
    // unknown product, all give an empty recipe and no error.
    for (const Case& c : {Case{"burger", "s-big", 250}, Case{"burger", "s-reg", 150},
                          Case{"burger", std::nullopt, 150}, Case{"burger", "s-gone", 150},
                          Case{"burger", "s-pasta", 150}, Case{"water", std::nullopt, -1},
                          Case{"stale", std::nullopt, -1}, Case{"nosize", "s-none", -1},
                          Case{"ghost", std::nullopt, -1}}) {
        auto r = recipe::sized_for_item(store, c.product, c.size);
        ASSERT_TRUE(r) << r.error().to_string();
        if (c.beef < 0) {
            EXPECT_EQ(*r, core::recipe::SizedRecipe{}) << c.product;
            continue;
        }
        // Base lines come in sort order, bun, beef, cheese, so index 1 is beef. The size is
        // asserted first because indexing past the end would be undefined behaviour.
        ASSERT_EQ(r->base.size(), 3u);
        EXPECT_EQ(r->base[1].ingredient_id, "beef");
        EXPECT_EQ(r->base[1].qty_milli, c.beef) << c.product << " " << c.size.value_or("-");
    }
    // The archived product still sells by its recipe.
    sql("UPDATE product SET archived_at = 3, available = 0 WHERE id = 'pasta'");
    // Archiving and availability belong to the product and do not stop the lookup, unlike the
    // archived recipe of "stale". Both sauces are expected as options of the single group.
    auto pasta = recipe::sized_for_item(store, "pasta", std::nullopt);
    ASSERT_TRUE(pasta);
    ASSERT_EQ(pasta->groups.size(), 1u);
    EXPECT_EQ(pasta->groups[0].options.size(), 2u);
}

TEST_F(StockTest, ShortagesCompareNeedWithStockAndCarryThePolicyInForce) {
    // One need checked against one stock level. An ingredient's own policy wins over the setting,
    // and the setting applies only where the ingredient has none.
    struct Case {
        std::int64_t on_hand;
        std::int64_t need;
        std::optional<const char*> own_policy;
        StockPolicy setting;
        std::optional<StockPolicy> reported;  // none = no shortage
    };
    using P = StockPolicy;
    // A need equal to the stock is no shortage: 1000 of 1000 passes and 1001 does not. A need of
    // zero is no shortage even at zero stock. With allow_negative the shortage is still reported,
    // only with that policy attached. The last case takes the two ends of the 64-bit range, where
    // computing need minus stock would overflow, so the check has to work without that
    // subtraction.
    for (const Case& c : {
             Case{1000, 1000, std::nullopt, P::warn, std::nullopt},
             Case{1000, 1001, std::nullopt, P::warn, P::warn},
             Case{-200, 1, std::nullopt, P::block, P::block},
             Case{0, 0, std::nullopt, P::block, std::nullopt},
             Case{1000, 5000, "block", P::warn, P::block},
             Case{1000, 5000, std::nullopt, P::allow_negative, P::allow_negative},
             Case{1000, 5000, "allow_negative", P::block, P::allow_negative},
             Case{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  std::nullopt, P::warn, P::warn},
         }) {
        set_on_hand("cheese", c.on_hand);
        // Written in every round, with NULL where the case has no own policy, so that the policy
        // of the previous case does not leak into this one.
        sql(fmt::format("UPDATE ingredient SET stock_policy = {} WHERE id = 'cheese'",
                        c.own_policy ? fmt::format("'{}'", *c.own_policy) : "NULL"));
        InventorySettings settings;
        settings.stock_policy = c.setting;
        auto r = stock::shortages(store, {{"cheese", c.need}}, settings);
        ASSERT_TRUE(r) << r.error().to_string();
        if (!c.reported) {
            EXPECT_THAT(*r, IsEmpty()) << c.on_hand << " " << c.need;
            continue;
        }
        // The shortage carries the full stock and the full need, not the difference between them;
        // for the second case that is 1000 and 1001.
        EXPECT_THAT(*r, ElementsAre(Shortage{"cheese", "Cheese", Unit::g, c.on_hand, c.need, *c.reported}));
    }
}

// Beef and tomato are short by one, with 10 on hand and 11 needed. Bun needs exactly what there
// is, flour is short but archived, and "ghost" is unknown, so two entries remain.
TEST_F(StockTest, ShortagesComeByIngredientIdAndSkipArchivedOrMissingOnes) {
    for (const char* id : {"beef", "tomato", "flour", "bun"}) set_on_hand(id, 10);
    sql("UPDATE ingredient SET archived_at = 1 WHERE id = 'flour'");
    stock::Usage need{{"tomato", 11}, {"flour", 500}, {"beef", 11}, {"ghost", 1}, {"bun", 10}};
    auto r = stock::shortages(store, need, InventorySettings{});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(0).ingredient_id, "beef");
    EXPECT_EQ(r->at(1).ingredient_id, "tomato");
    // Pins the JSON text, including key names and their order. The policy is allow_negative here
    // because the settings are default-built and tomato has no policy of its own.
    EXPECT_EQ(core::json::write_json(r->at(1)),
              R"({"ingredientId":"tomato","name":"Tomato","baseUnit":"g","onHandMilli":10,"neededMilli":11,)"
              R"("policy":"allow_negative"})");
}

// Usage is the amount per portion after the choices, multiplied by the line's quantity. For the
// extras case beef is (150 + 100) * 2 = 500 and cheese is (150 + 50) * 2 = 400.
TEST_F(StockTest, ItemUsageFollowsSizeChoicesAndQuantity) {
    struct Case {
        const char* name;
        const char* product;
        std::int64_t quantity;
        const char* size;
        std::vector<std::pair<std::string, std::string>> choices;  // line, state
        stock::Usage usage;
    };
    // Choices that the recipe does not permit are ignored without an error: removing the fixed bun
    // still uses 1000. An extra on pesto counts as a plain pick of 60, while an extra on tomato
    // gives 80 + 40 = 120. An ingredient that is not used is absent from the map and not present
    // with zero, as with the removed cheese.
    const std::vector<Case> cases{
        {"three regular", "burger", 3, "s-reg", {}, {{"beef", 450}, {"bun", 3000}, {"cheese", 450}}},
        {"big", "burger", 1, "s-big", {}, {{"beef", 250}, {"bun", 1000}, {"cheese", 200}}},
        {"archived size", "burger", 1, "s-gone", {}, {{"beef", 150}, {"bun", 1000}, {"cheese", 150}}},
        {"no size", "burger", 2, "", {}, {{"beef", 300}, {"bun", 2000}, {"cheese", 300}}},
        {"no cheese", "burger", 2, "s-reg", {{"l-cheese", "removed"}}, {{"beef", 300}, {"bun", 2000}}},
        {"bun is fixed", "burger", 1, "s-reg", {{"l-bun", "removed"}}, {{"beef", 150}, {"bun", 1000}, {"cheese", 150}}},
        {"extras", "burger", 2, "s-reg", {{"l-beef", "extra"}, {"l-cheese", "extra"}},
         {{"beef", 500}, {"bun", 2000}, {"cheese", 400}}},
        {"tomato", "pasta", 2, "", {{"o-tomato", "picked"}}, {{"flour", 400}, {"tomato", 160}}},
        {"extra tomato", "pasta", 1, "", {{"o-tomato", "extra"}}, {{"flour", 200}, {"tomato", 120}}},
        {"pesto allows no extra", "pasta", 1, "", {{"o-pesto", "extra"}}, {{"flour", 200}, {"pesto", 60}}},
        {"no recipe", "water", 4, "", {}, {}},
        {"archived recipe", "stale", 1, "", {}, {}},
        {"no live size", "nosize", 1, "", {}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Lines of earlier cases stay in the order, so each case needs an id of its own for its
        // choices to stay apart.
        const std::string item_id = fmt::format("i{}", n++);
        item(item_id, c.product, c.quantity, c.size);
        for (const auto& [line, state] : c.choices) choice(item_id, line, state);
        EXPECT_EQ(usage_of(item_id), c.usage) << c.name;
    }
}

// Half the maximum times 150 or more does not fit in 64 bits, so all three products must stop at
// the maximum. Wrapping could turn the use negative, and deducting it would then add stock.
TEST_F(StockTest, ItemUsageSaturatesAHugeQuantity) {
    item("a", "burger", std::numeric_limits<std::int64_t>::max() / 2, "s-reg");
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(usage_of("a"), (stock::Usage{{"beef", max}, {"bun", max}, {"cheese", max}}));
}

TEST_F(StockTest, NeedsSumsOnlyLinesStillToTakeStock) {
    item("a", "burger", 1, "s-reg");
    item("b", "burger", 1, "s-big");
    item("taken", "burger", 5, "", true);
    item("voided", "burger", 5, "", false, true);
    item("water", "water", 9);
    item("p", "pasta", 1);
    choice("p", "o-tomato", "picked");
    // Beef is 150 + 150 + 250 = 550, since "a" counts twice and "b" is the big size. The claimed
    // and voided lines of five burgers each add nothing, and neither do the water and the unknown
    // id.
    auto r = stock::needs(store, {"a", "taken", "voided", "ghost", "b", "water", "p", "a"});
    ASSERT_TRUE(r) << r.error().to_string();
    // "a" is listed twice and counts twice.
    EXPECT_EQ(*r, (stock::Usage{{"beef", 550}, {"bun", 3000}, {"cheese", 500}, {"flour", 200}, {"tomato", 80}}));
    // A list with nothing to take is a success with an empty map, not an error.
    auto none = stock::needs(store, {"taken", "voided", "water"});
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());

    // Sums saturate instead of wrapping.
    item("huge", "burger", std::numeric_limits<std::int64_t>::max() / 2, "s-reg");
    // "huge" alone already reaches the maximum for beef, so adding the 150 of "a" tests the
    // addition across lines and not just the multiplication within one line.
    auto huge = stock::needs(store, {"huge", "a"});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->at("beef"), std::numeric_limits<std::int64_t>::max());
}

// ---------------------------------------------------------------- automatic sold-out

TEST_F(StockTest, AutoSoldOutMarksOnlyProductsThatCannotBeMadeWithoutTheIngredient) {
    // A product is marked when a fixed, non-removable line, or every option of a required group,
    // has run out. More than one ingredient may therefore decide, which is what the setup field is
    // for.
    struct Case {
        const char* ran_out;
        const char* setup;  // more stock state
        std::vector<std::string> marked;
    };
    // With tomato and pesto both at zero, pasta has no sauce left, while pasta2 can still be sold
    // with its plain label, which needs no ingredient. An ingredient whose own auto_86 is 0 does
    // not count as out even at -5, so pasta stays. In the last case both flour products are passed
    // over, one as unavailable and the other as archived.
    const std::vector<Case> cases{
        {"bun", "", {"burger"}},
        {"cheese", "", {}},  // removable
        {"tomato", "", {}},  // pesto still in stock; the salad's dressing is optional
        {"tomato", "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'pesto'", {"pasta"}},  // pasta2 keeps "Plain"
        {"tomato", "UPDATE ingredient SET on_hand_milli = -5, auto_86 = 0 WHERE id = 'pesto'", {}},
        {"tomato",
         "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'pesto'; "
         "UPDATE setting SET value = '{\"enabled\":false}' WHERE key = 'inventory'",
         {}},  // with tracking off nothing counts as sold out
        {"pickle", "", {}},  // used only in an archived size
        {"flour", "", {"pasta", "pasta2"}},
        {"flour", "UPDATE product SET available = 0 WHERE id = 'pasta'; UPDATE product SET archived_at = 1 WHERE id = 'pasta2'",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ran_out + std::string(" / ") + c.setup);
        // This transaction is never committed, so its changes are rolled back at the end of the
        // round and the next case starts from the untouched menu.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        // The setting row must exist before the setup runs, because one case turns tracking off
        // with an UPDATE. auto_86 takes no settings argument, so the stored row is how the case
        // reaches it. The braces are plain JSON here, as this string does not go through fmt.
        test::exec(tx->conn(), "INSERT INTO setting (key, value) VALUES ('inventory', '{}')");
        test::exec(tx->conn(), fmt::format("UPDATE ingredient SET on_hand_milli = 0 WHERE id = '{}'; {}", c.ran_out,
                                           c.setup));
        // Fixes the time, so the events' created_at and the products' updated_at can be compared
        // with an exact value.
        core::id::ScopedTestClock clock(5'000);
        auto r = stock::auto_86(*tx, c.ran_out, std::string("staff-1"));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.marked);
        std::vector<std::string> events;
        for (const auto& p : c.marked) {
            // Doubled braces are how fmt writes a literal brace, so the payload becomes a plain
            // JSON object. The device id is expected to be NULL and the staff id is the one passed
            // in.
            events.push_back(fmt::format(
                R"(product.availability|product|{}|{{"available":false,"id":"{}","ingredientId":"{}","reason":"auto_86"}}|NULL|staff-1|5000)",
                p, p, c.ran_out));
            // One sum checks two columns: available must be 0 and updated_at 5000. A product still
            // on sale but touched at that time would give 5001.
            EXPECT_EQ(test::scalar(tx->conn(), fmt::format("SELECT available + updated_at FROM product WHERE id = '{}'", p)),
                      5000);
        }
        // Compares the whole event table, so a case that marks nothing also proves that no event
        // was written.
        EXPECT_EQ(test::rows(tx->conn(), "SELECT type, entity, entity_id, payload, device_id, staff_id, created_at FROM event "
                                         "ORDER BY seq"),
                  events);
        // Marked products are no longer candidates.
        auto again = stock::auto_86(*tx, c.ran_out, std::nullopt);
        ASSERT_TRUE(again);
        EXPECT_THAT(*again, IsEmpty());
    }
}

// ---------------------------------------------------------------- deduction

InventorySettings settings_with(bool enabled, bool auto86, StockPolicy policy = StockPolicy::allow_negative) {
    // The policy defaults to allow_negative; the tests that use this mostly vary tracking and
    // automatic sold-out.
    InventorySettings s;
    s.enabled = enabled;
    s.auto_86 = auto86;
    s.stock_policy = policy;
    return s;
}

// Each case sells one line and then compares the movements, the events, the products marked and
// the resulting stock. Sold-out depends on the level after the sale, whereas the low-stock alert
// depends on crossing the level.
TEST_F(StockTest, DeductionTakesRecipeStockAndSoldOutFollowsStockState) {
    using P = StockPolicy;
    struct Case {
        const char* name;
        const char* product;
        std::int64_t quantity;
        std::vector<std::pair<std::string, std::string>> choices;
        const char* setup;  // stock state before the sale
        InventorySettings settings;
        std::vector<std::string> moved;  // ingredient|delta
        std::vector<std::string> events;  // type|entity id
        std::vector<std::string> marked;
    };
    // Ingredients are handled in id order, and events that follow from one ingredient come
    // directly after its own update. In bun_out the burger's availability event therefore stands
    // between bun and cheese.
    const std::vector<std::string> burger_updated{"inventory.updated|beef", "inventory.updated|bun",
                                                  "inventory.updated|cheese"};
    const std::vector<std::string> burger_sold{"beef|-150", "bun|-1000", "cheese|-150"};
    const std::vector<std::string> bun_out{"inventory.updated|beef", "inventory.updated|bun",
                                           "product.availability|burger", "inventory.updated|cheese"};
    // Taking 1000 buns from 1000 reaches zero and marks the burger, while 1001 leaves one and does
    // not. A level already below zero still marks a product that is available. The ingredient's
    // own auto_86 wins over the setting in both directions. For the low level of 1000, going from
    // 1400 to 400 alerts, but going from 900 to -100 does not, since it was below already. No
    // policy makes deduct refuse a sale.
    const std::vector<Case> cases{
        {"plenty", "burger", 3, {}, "", settings_with(true, true),
         {"beef|-450", "bun|-3000", "cheese|-450"}, burger_updated, {}},
        {"without cheese", "burger", 1, {{"l-cheese", "removed"}}, "", settings_with(true, true),
         {"beef|-150", "bun|-1000"}, {"inventory.updated|beef", "inventory.updated|bun"}, {}},
        {"bun runs out exactly", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 1000 WHERE id = 'bun'",
         settings_with(true, true), burger_sold, bun_out, {"burger"}},
        {"one bun left over", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 1001 WHERE id = 'bun'",
         settings_with(true, true), burger_sold, burger_updated, {}},
        {"block never refuses", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 500 WHERE id = 'bun'",
         settings_with(true, true, P::block), burger_sold, bun_out, {"burger"}},
        {"warn never refuses", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = -3000 WHERE id = 'bun'",
         settings_with(true, true, P::warn), burger_sold, bun_out, {"burger"}},
        {"made available again while out", "burger", 1, {},
         "UPDATE ingredient SET on_hand_milli = -1000, stock_policy = 'block' WHERE id = 'bun'",
         settings_with(true, true), burger_sold, bun_out, {"burger"}},
        {"already unavailable", "burger", 1, {},
         "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'bun'; UPDATE product SET available = 0 WHERE id = 'burger'",
         settings_with(true, true), burger_sold, burger_updated, {}},
        {"own switch off", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 1000, auto_86 = 0 WHERE id = 'bun'",
         settings_with(true, true), burger_sold, burger_updated, {}},
        {"setting off", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 1000 WHERE id = 'bun'",
         settings_with(true, false), burger_sold, burger_updated, {}},
        {"own switch on, setting off", "burger", 1, {},
         "UPDATE ingredient SET on_hand_milli = 1000, auto_86 = 1 WHERE id = 'bun'", settings_with(true, false),
         burger_sold, bun_out, {"burger"}},
        {"removable cheese runs out", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 150 WHERE id = 'cheese'",
         settings_with(true, true), burger_sold, burger_updated, {}},
        {"crossing the low level", "burger", 1, {},
         "UPDATE ingredient SET on_hand_milli = 1400, low_stock_milli = 1000 WHERE id = 'bun'",
         settings_with(true, true), burger_sold,
         {"inventory.updated|beef", "inventory.updated|bun", "inventory.low_stock|bun", "inventory.updated|cheese"}, {}},
        {"already below the low level", "burger", 1, {},
         "UPDATE ingredient SET on_hand_milli = 900, low_stock_milli = 1000 WHERE id = 'bun'",
         settings_with(true, false), burger_sold, burger_updated, {}},
        {"tomato out, pesto in stock", "pasta", 1, {{"o-tomato", "picked"}},
         "UPDATE ingredient SET on_hand_milli = 80 WHERE id = 'tomato'", settings_with(true, true),
         {"flour|-200", "tomato|-80"}, {"inventory.updated|flour", "inventory.updated|tomato"}, {}},
        {"tomato and pesto out", "pasta", 1, {{"o-tomato", "picked"}},
         "UPDATE ingredient SET on_hand_milli = 80 WHERE id = 'tomato'; "
         "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'pesto'",
         settings_with(true, true), {"flour|-200", "tomato|-80"},
         {"inventory.updated|flour", "inventory.updated|tomato", "product.availability|pasta"}, {"pasta"}},
        {"flour out", "pasta", 1, {{"o-pesto", "picked"}}, "UPDATE ingredient SET on_hand_milli = 100 WHERE id = 'flour'",
         settings_with(true, true), {"flour|-200", "pesto|-60"},
         {"inventory.updated|flour", "product.availability|pasta", "product.availability|pasta2",
          "inventory.updated|pesto"},
         {"pasta", "pasta2"}},
        {"no recipe", "water", 2, {}, "", settings_with(true, true), {}, {}, {}},
        {"tracking off", "burger", 1, {}, "UPDATE ingredient SET on_hand_milli = 0", settings_with(false, true), {}, {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases commit, so everything they change has to be put back by hand. Rows that refer
        // to the order line are deleted before the line itself. Setting updated_at back to 0 is
        // needed by the last check of the loop.
        sql("DELETE FROM inventory_movement; DELETE FROM event; DELETE FROM order_item_line; DELETE FROM order_item;"
            "UPDATE ingredient SET on_hand_milli = 10000, low_stock_milli = NULL, auto_86 = NULL, stock_policy = NULL;"
            "UPDATE product SET available = 1, updated_at = 0;");
        sql(c.setup);
        // The pasta cases also get "s-reg", which is not a size of their recipe, so they use its
        // first live size. The setup runs before this because it describes the stock before the
        // sale.
        item("line", c.product, c.quantity, "s-reg");
        for (const auto& [line, state] : c.choices) choice("line", line, state);
        // Read after the setup and before the sale, so that the levels below can be computed from
        // the case's own starting point.
        const auto before = query("SELECT id, on_hand_milli FROM ingredient ORDER BY id");
        EXPECT_EQ(deduct({"line"}, c.settings, std::string("staff-1")), c.marked);
        std::vector<std::string> moved;
        for (const auto& m : query("SELECT ingredient_id, delta_milli FROM inventory_movement ORDER BY rowid"))
            moved.push_back(m);
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(events(), c.events);
        // The line is claimed whatever happened, and the stock moved by exactly the movements.
        EXPECT_EQ(query("SELECT stock_deducted_at IS NOT NULL FROM order_item"), std::vector<std::string>{"1"});
        // Each row is "id|level" and each expected movement is "id|delta". The loop also covers
        // ingredients without a movement, whose delta stays 0 and whose level must not change.
        for (const auto& row : before) {
            const auto bar = row.find('|');
            const std::string ingredient = row.substr(0, bar);
            std::int64_t delta = 0;
            for (const auto& m : c.moved)
                if (m.substr(0, m.find('|')) == ingredient) delta += std::stoll(m.substr(m.find('|') + 1));
            EXPECT_EQ(on_hand(ingredient), std::stoll(row.substr(bar + 1)) + delta) << ingredient;
        }
        // The updated_at test separates products marked by this sale from those the setup made
        // unavailable, which still have 0 there. Without it the "already unavailable" case would
        // find the burger although nothing was marked.
        EXPECT_EQ(query("SELECT id FROM product WHERE available = 0 AND id IN ('burger', 'pasta', 'pasta2') "
                        "AND updated_at > 0 ORDER BY rowid"),
                  c.marked);
    }
}

// A line listed twice in one call takes stock once, unlike in needs(), where a repeat counts
// twice.
TEST_F(StockTest, DeductionWritesOneSaleMovementPerLineAndAnnouncesOnce) {
    item("a", "burger", 2, "s-reg");
    item("b", "burger", 1, "s-big");
    core::id::ScopedTestClock clock(42'000);
    EXPECT_THAT(deduct({"a", "b", "a"}, {}, std::string("staff-1")), IsEmpty());
    // Movements are written line by line and by ingredient id within a line, one for each
    // ingredient, with the ingredient's cost and the line's id. Two regular burgers give 2 * 150 =
    // 300 beef, and one big burger gives 250.
    EXPECT_EQ(movements(), (std::vector<std::string>{
                               "beef|-300|sale|2000000|a|staff-1|NULL", "bun|-2000|sale|25000000|a|staff-1|NULL",
                               "cheese|-300|sale|1500000|a|staff-1|NULL", "beef|-250|sale|2000000|b|staff-1|NULL",
                               "bun|-1000|sale|25000000|b|staff-1|NULL", "cheese|-200|sale|1500000|b|staff-1|NULL"}));
    EXPECT_EQ(query("SELECT id, stock_deducted_at FROM order_item ORDER BY id"),
              (std::vector<std::string>{"a|42000", "b|42000"}));
    // Beef moves twice but is announced once, after both lines: the payload shows 10000 - 300 -
    // 250 = 9450 and not the level in between.
    EXPECT_EQ(events(), (std::vector<std::string>{"inventory.updated|beef", "inventory.updated|bun",
                                                  "inventory.updated|cheese"}));
    auto payload = nlohmann::json::parse(query("SELECT payload FROM event WHERE entity_id = 'beef'").at(0));
    EXPECT_EQ(payload["onHandMilli"], 10000 - 550);
    EXPECT_EQ(query("SELECT DISTINCT staff_id FROM event"), std::vector<std::string>{"staff-1"});

    // Sent lines take nothing again at the closing payment.
    const auto after_send = snapshot();
    // An empty result alone would not prove this, as it only means that no product was marked; the
    // equal snapshots show that no stock, movement or event was added.
    EXPECT_THAT(deduct({"a", "b"}), IsEmpty());
    EXPECT_EQ(snapshot(), after_send);
}

TEST_F(StockTest, LinesClaimedWithTrackingOffNeverTakeStockLater) {
    item("a", "burger", 1, "s-reg");
    // With tracking off the line is still claimed. Otherwise turning tracking on later would take
    // stock for a sale made before that.
    EXPECT_THAT(deduct({"a"}, settings_with(false, true)), IsEmpty());
    EXPECT_EQ(query("SELECT stock_deducted_at IS NOT NULL FROM order_item"), std::vector<std::string>{"1"});
    EXPECT_THAT(movements(), IsEmpty());
    EXPECT_THAT(events(), IsEmpty());
    EXPECT_THAT(deduct({"a"}), IsEmpty());
    EXPECT_THAT(movements(), IsEmpty());
}

// The recipe still names the archived bun, so the sale is recorded and the level goes from 0 to
// -1000. The movement has no unit cost, there is no update event for bun, and the burger stays
// available even though the bun is below zero.
TEST_F(StockTest, AnArchivedIngredientStillMovesButIsNotAnnounced) {
    sql("UPDATE ingredient SET archived_at = 1, on_hand_milli = 0 WHERE id = 'bun'");
    item("a", "burger", 1, "s-reg");
    EXPECT_THAT(deduct({"a"}), IsEmpty());
    EXPECT_EQ(query("SELECT ingredient_id, delta_milli, unit_cost_microcents FROM inventory_movement "
                    "WHERE ingredient_id = 'bun'"),
              std::vector<std::string>{"bun|-1000|NULL"});
    EXPECT_EQ(on_hand("bun"), -1000);
    EXPECT_EQ(events(), (std::vector<std::string>{"inventory.updated|beef", "inventory.updated|cheese"}));
    EXPECT_EQ(query("SELECT available FROM product WHERE id = 'burger'"), std::vector<std::string>{"1"});
}

TEST_F(StockTest, AFailedDeductionLeavesNothingBehind) {
    item("a", "burger", 1, "s-reg");
    const auto before = snapshot();
    {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        // Break the movement table so the second line's first movement fails.
        test::exec(tx->conn(), "CREATE TEMP TRIGGER boom BEFORE INSERT ON inventory_movement "
                               "WHEN NEW.ingredient_id = 'cheese' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
        auto r = stock::deduct(*tx, {"a"}, {}, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("disk full"), std::string::npos);
    }
    // The inner block has ended, so the transaction was destroyed without a commit. Its changes,
    // the claim on the line included, must be gone before this snapshot is taken.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(StockTest, ConcurrentSendsOfOneOrderTakeEachLineOnce) {
    // Even positions are pasta and odd ones burgers, six of each, with quantities from 1 to 3.
    const int kLines = 12;
    std::vector<std::string> ids;
    for (int i = 0; i < kLines; ++i) {
        ids.push_back(fmt::format("l{}", i));
        item(ids.back(), i % 2 ? "burger" : "pasta", 1 + i % 3, "s-reg");
    }
    // The first round claims the lines. The later rounds send the same lines again and must
    // succeed without taking anything.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> senders;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&, t] {
                // Each sender lists the lines in its own order.
                std::vector<std::string> mine = ids;
                // The lists start at offsets 0, 5, 10 and 3, so the threads meet the same lines in
                // different orders. The index t is captured by value because the loop goes on
                // changing it while the threads run.
                std::rotate(mine.begin(), mine.begin() + (t * 5) % kLines, mine.end());
                auto tx = store.begin();
                if (!tx) return void(++failures);
                auto r = stock::deduct(*tx, mine, {}, std::nullopt);
                if (!r || !tx->commit()) ++failures;
            });
        // The threads use ids and failures by reference, so they must all be joined before either
        // goes out of scope or the count is read.
        for (auto& s : senders) s.join();
        EXPECT_EQ(failures.load(), 0);
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM order_item WHERE stock_deducted_at IS NULL"), std::vector<std::string>{"0"});
    // Burger lines use three ingredients, pasta lines one (flour, no sauce picked).
    EXPECT_EQ(query("SELECT COUNT(*), COUNT(DISTINCT order_item_id || ingredient_id) FROM inventory_movement"),
              std::vector<std::string>{"24|24"});
    // Counts the ingredients whose level differs from the starting 10000 plus their movements.
    // Zero means that no update was lost between the threads.
    EXPECT_EQ(query("SELECT SUM(on_hand_milli != 10000 + (SELECT COALESCE(SUM(delta_milli), 0) FROM inventory_movement m "
                    "WHERE m.ingredient_id = i.id)) FROM ingredient i"),
              std::vector<std::string>{"0"});
    // The pasta quantities are 1, 3, 2, 1, 3 and 2, together 12, so flour drops by 2400 to 7600.
    std::int64_t flour = 0;
    for (int i = 0; i < kLines; i += 2) flour += 200 * (1 + i % 3);
    EXPECT_EQ(on_hand("flour"), 10000 - flour);
}

// ---------------------------------------------------------------- voided lines

TEST_F(StockTest, VoidSettlesTheStockOfALineOnce) {
    // A void is settled from what the line took before and from whether it was made. Four flags
    // are needed because tracking may be switched between the sale and the void.
    struct Case {
        const char* name;
        bool sold;  // took stock before the void
        bool tracking_at_sale;
        bool made;
        bool tracking_at_void;
        std::vector<std::string> moved;  // ingredient|delta|reason
        bool claimed;
    };
    // Stock that was taken is returned first, and a made dish is then written off as waste, so the
    // net change is zero but both rows exist. The return happens even with tracking off at the
    // void. A line that took nothing writes waste and becomes claimed only if it was made with
    // tracking on. A line claimed with tracking off has no sale movements, so there is nothing to
    // return or waste.
    const std::vector<Case> cases{
        {"sold, not made", true, true, false, true, {"beef|150|void_return", "bun|1000|void_return",
                                                      "cheese|150|void_return"}, true},
        {"sold, made", true, true, true, true,
         {"beef|150|void_return", "beef|-150|waste", "bun|1000|void_return", "bun|-1000|waste",
          "cheese|150|void_return", "cheese|-150|waste"},
         true},
        {"sold, tracking off since", true, true, false, false,
         {"beef|150|void_return", "bun|1000|void_return", "cheese|150|void_return"}, true},
        {"made, never took stock", false, true, true, true, {"beef|-150|waste", "bun|-1000|waste",
                                                              "cheese|-150|waste"}, true},
        {"made, never took stock, tracking off", false, true, true, false, {}, false},
        {"not made, never took stock", false, true, false, true, {}, false},
        {"claimed with tracking off", true, false, true, true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sql("DELETE FROM inventory_movement; DELETE FROM event; DELETE FROM order_item_line; DELETE FROM order_item;"
            "UPDATE ingredient SET on_hand_milli = 10000;");
        item("line", "burger", 1, "s-reg");
        if (c.sold) deduct({"line"}, settings_with(c.tracking_at_sale, true));
        // Clears the events of the sale, so that only those of the void are checked below.
        sql("DELETE FROM event");
        // The number of movements written by the sale, used as the offset that skips them. A LIMIT
        // of -1 means no limit in SQLite, where OFFSET cannot stand without a LIMIT.
        const std::int64_t before_sale_rows = std::stoll(query("SELECT COUNT(*) FROM inventory_movement").at(0));
        const auto stock_before = query("SELECT id, on_hand_milli FROM ingredient ORDER BY id");

        undo("line", c.made, settings_with(c.tracking_at_void, true));
        auto written = query(fmt::format("SELECT ingredient_id, delta_milli, reason FROM inventory_movement "
                                         "ORDER BY rowid LIMIT -1 OFFSET {}",
                                         before_sale_rows));
        EXPECT_EQ(written, c.moved);
        if (!c.moved.empty()) {
            EXPECT_EQ(query("SELECT DISTINCT order_item_id, staff_id, note FROM inventory_movement "
                            "WHERE reason != 'sale'"),
                      std::vector<std::string>{"line|staff-1|void"});
            // For a made dish each ingredient moves twice but is announced once.
            EXPECT_EQ(events(), (std::vector<std::string>{"inventory.updated|beef", "inventory.updated|bun",
                                                          "inventory.updated|cheese"}));
        } else {
            EXPECT_THAT(events(), IsEmpty());
        }
        EXPECT_EQ(query("SELECT stock_deducted_at IS NOT NULL FROM order_item"),
                  std::vector<std::string>{c.claimed ? "1" : "0"});
        // The sale took stock and the dish was not made, so the return must bring each level back
        // to the starting 10000.
        if (c.sold && c.tracking_at_sale && !c.made) {
            EXPECT_EQ(query("SELECT id, on_hand_milli FROM ingredient ORDER BY id"),
                      (std::vector<std::string>{"beef|10000", "bun|10000", "cheese|10000", "flour|10000",
                                                "pesto|10000", "pickle|10000", "tomato|10000"}));
        }
        // The return and the waste cancel out, so the stock stays where the sale left it. The
        // comparison also holds for the line claimed with tracking off, which moves nothing.
        if (c.made && c.sold) {
            EXPECT_EQ(query("SELECT id, on_hand_milli FROM ingredient ORDER BY id"), stock_before);
        }

        // Repeating the void changes nothing; a line that took stock is
        // settled whatever the repeat says about it being made.
        const auto settled = snapshot();
        undo("line", c.made, settings_with(c.tracking_at_void, true));
        // The flipped repeat is only tried on lines that went through deduct. An unclaimed line is
        // not settled: a void as not made followed by one as made with tracking on would write
        // waste.
        if (c.sold) undo("line", !c.made, settings_with(true, true));
        EXPECT_EQ(snapshot(), settled);
        // Once voided the line never takes stock again.
        sql("UPDATE order_item SET voided_at = 9");
        EXPECT_THAT(deduct({"line"}), IsEmpty());
        EXPECT_EQ(snapshot(), settled);
    }
}

// The return is built from the recorded sale and not from the recipe as it is now: beef comes back
// as 2 * 150 = 300 although the recipe says 999 per portion. The unit cost is the current one, 7,
// for both rows.
TEST_F(StockTest, VoidReturnsWhatTheSaleTookAtTodaysCost) {
    sql("UPDATE ingredient SET low_stock_milli = 9900 WHERE id = 'bun'");
    item("line", "burger", 2, "s-reg");
    deduct({"line"});
    // The recipe and costs change after the sale.
    sql("UPDATE recipe_line_qty SET qty_milli = 999 WHERE line_id = 'l-beef';"
        "UPDATE ingredient SET cost_microcents = 7 WHERE id = 'beef'; DELETE FROM event;");
    // Bun goes from 8000 up to 10000 and back to 8000, passing the low level of 9900 on the way
    // down again. The expected events hold no low-stock alert, because the level ends where it
    // started.
    undo("line", true);
    EXPECT_EQ(query("SELECT ingredient_id, delta_milli, reason, unit_cost_microcents FROM inventory_movement "
                    "WHERE reason != 'sale' AND ingredient_id = 'beef' ORDER BY rowid"),
              (std::vector<std::string>{"beef|300|void_return|7", "beef|-300|waste|7"}));
    // Back and off again: no new low-stock alert.
    EXPECT_EQ(events(), (std::vector<std::string>{"inventory.updated|beef", "inventory.updated|bun",
                                                  "inventory.updated|cheese"}));
}

// The line is never deducted, so the void writes only waste and takes bun from 1000 to 0. A sale
// reaching zero in the same way would mark the burger, but a void does not check for that.
TEST_F(StockTest, WasteOfAVoidToZeroMarksNothingSoldOut) {
    sql("UPDATE ingredient SET on_hand_milli = 1000 WHERE id = 'bun'");
    item("line", "burger", 1, "s-reg");
    undo("line", true);
    EXPECT_EQ(on_hand("bun"), 0);
    EXPECT_EQ(query("SELECT available FROM product WHERE id = 'burger'"), std::vector<std::string>{"1"});
    EXPECT_THAT(query("SELECT type FROM event WHERE type = 'product.availability'"), IsEmpty());
    // The line was claimed by its void: a closing payment takes nothing.
    const auto settled = snapshot();
    EXPECT_THAT(deduct({"line"}), IsEmpty());
    EXPECT_EQ(snapshot(), settled);

    auto missing = store.begin();
    ASSERT_TRUE(missing);
    // An unknown line is a success that does nothing, not an error. The transaction is left
    // without a commit, as there is nothing to keep.
    EXPECT_TRUE(stock::undo_item(*missing, "ghost", true, std::nullopt, {}));
}

}  // namespace
}  // namespace tavlo::store
