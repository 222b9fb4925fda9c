/*
 * Checks the inventory functions against a SQL database, with each test working inside a
 * transaction that the fixture opens and holds. Tests build rows through the fixture's helpers,
 * call one inventory function, then compare three things: the returned value, the stored rows read
 * back with plain SQL, and the events appended to the event table. Quantities are integers in
 * thousandths of a base unit and costs are integers in microcents, so expected numbers are exact.
 * Because reads and writes share one open transaction, a test sees its own uncommitted changes.
 * The rollback test is the exception: it commits the fixture's transaction and opens its own.
 */
#include "tavlo/store/inventory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

namespace inv = inventory;
using core::inventory::Unit;
using inv::Reason;
using test::rows;
using test::scalar;
using ::testing::ElementsAre;
using core::inventory::Ingredient;

// Holds one open transaction per test, so helpers and assertions all see the same uncommitted
// state. Nothing here commits; a test that needs a commit does it through tx_.
class InventoryTest : public test::StoreTest {
protected:
    // Runs before each test body. The ASSERT leaves SetUp when the transaction can't be opened,
    // before the result is dereferenced.
    void SetUp() override {
        auto t = store.begin();
        ASSERT_TRUE(t);
        tx_.emplace(std::move(*t));
    }
    Connection& conn() { return tx_->conn(); }
    // Wraps the same open transaction anew for each call, so successive inventory calls in a test
    // build on one another's writes.
    Tx tx() { return Tx(*tx_); }

    // Creates an ingredient measured in grams and returns its id. A non-zero stock goes through
    // the opening stock path, which also writes a movement. Failures throw, because gtest's ASSERT
    // macros can't be used in a function that returns a value.
    std::string make(std::string name, std::int64_t stock = 0, std::optional<std::int64_t> low = std::nullopt,
                     std::int64_t cost = 0, std::optional<std::string> category = std::nullopt) {
        core::inventory::IngredientInput in;
        in.name = std::move(name);
        in.base_unit = Unit::g;
        in.initial_stock_milli = stock;
        in.low_stock_milli = low;
        in.cost_microcents = cost;
        in.category_id = std::move(category);
        auto r = inv::create(tx(), in, std::nullopt);
        if (!r) throw std::runtime_error(r.error().to_string());
        return r->id;
    }
    // Passes no colour, so the category gets the default one, and its sort is chosen by
    // create_category from the categories that are live at that moment.
    std::string make_category(std::string name) {
        auto r = inv::create_category(tx(), {std::move(name), std::nullopt}, std::nullopt);
        if (!r) throw std::runtime_error(r.error().to_string());
        return r->id;
    }
    // Ordered by seq, so the assertions check the order of the announcements as well as their
    // types.
    std::vector<std::string> event_types() { return test::column(conn(), "SELECT type FROM event ORDER BY seq"); }
    // Drops the events of the setup calls, so that a following event_types() shows just what the
    // call under test appended.
    void clear_events() { test::exec(conn(), "DELETE FROM event"); }
    // For live ingredients only: get() succeeds with an empty optional for an archived one, and
    // that must not be dereferenced here.
    Ingredient fetch(const std::string& id) { return *inv::get(conn(), id).value(); }

    // Optional because the transaction starts in SetUp and not in the constructor, and because a
    // test may have to end it early with reset().
    std::optional<Transaction> tx_;
};

using core::inventory::Ingredient;

TEST_F(InventoryTest, RecordMovementMovesOnHandAndMayGoNegative) {
    auto id = make("Flour");
    // Pinned after the ingredient was made, so an updated_at of 1000 can only have come from the
    // movements.
    core::id::ScopedTestClock clock(1'000);
    // The return value is the new level, not the delta: 0 + 2500 = 2500, and then 2500 - 2800 =
    // -300. No floor at zero is applied at this level.
    EXPECT_EQ(inv::record_movement(tx(), {id, 2500, Reason::purchase, {}, {}, {}, {}}), 2500);
    EXPECT_EQ(inv::record_movement(tx(), {id, -2800, Reason::sale, 7, "item-1", {}, "x"}), -300);
    EXPECT_THAT(rows(conn(), "SELECT delta_milli, reason, unit_cost_microcents, order_item_id, staff_id, note, "
                             "created_at FROM inventory_movement ORDER BY delta_milli DESC"),
                ElementsAre("2500|purchase|NULL|NULL|NULL|NULL|1000", "-2800|sale|7|item-1|NULL|x|1000"));
    EXPECT_EQ(scalar(conn(), "SELECT updated_at FROM ingredient"), 1000);
    EXPECT_EQ(fetch(id).on_hand_milli, -300);

    // An unknown ingredient shows up here as a plain DatabaseError, not as the not_found kind that
    // require() gives.
    auto missing = inv::record_movement(tx(), {"nope", 1, Reason::count, {}, {}, {}, {}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().get<DatabaseError>());
}

TEST_F(InventoryTest, CreateWithOpeningStockAndReadBack) {
    auto none = make("Salt");
    // Zero opening stock writes no movement at all, rather than one with a delta of zero.
    EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM inventory_movement"), 0);
    EXPECT_EQ(fetch(none).category_id, std::nullopt);

    auto id = make("Milk", 2500, std::nullopt, 42);
    // Opening stock is booked as a count at the ingredient's own cost, so the movement history
    // adds up to the level on hand.
    EXPECT_THAT(rows(conn(), "SELECT delta_milli, reason, unit_cost_microcents, note FROM inventory_movement"),
                ElementsAre("2500|count|42|opening stock"));
    EXPECT_EQ(fetch(id).on_hand_milli, 2500);
    // The opening stock is not announced separately: one created event per ingredient, with no
    // inventory.updated beside it.
    EXPECT_THAT(event_types(), ElementsAre("ingredient.created", "ingredient.created"));
    auto payload = nlohmann::json::parse(
        test::column(conn(), "SELECT payload FROM event WHERE entity_id = '" + id + "'").at(0));
    // The created event already carries the level after the opening movement, so a listener needs
    // no second event to learn it.
    EXPECT_EQ(payload["onHandMilli"], 2500);
    EXPECT_EQ(payload["name"], "Milk");
}

TEST_F(InventoryTest, CreateAndUpdateCheckTheCategory) {
    auto live = make_category("Dairy");
    auto gone = make_category("Old");
    ASSERT_TRUE(inv::archive_category(tx(), gone, std::nullopt));
    // An archived category and an empty string are both refused. The empty string does not stand
    // for "no category"; an unset optional does.
    for (std::string bad : {gone, std::string()}) {
        core::inventory::IngredientInput in;
        in.name = "X";
        in.category_id = bad;
        auto r = inv::create(tx(), in, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), inv::InventoryError::Kind::unknown_category);
        EXPECT_EQ(r.error().to_string(), "unknown inventory category");
    }
    // The transaction is still open and was not rolled back, so a row inserted before the category
    // check would be counted here.
    EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM ingredient"), 0);

    auto id = make("Cheese", 0, std::nullopt, 0, live);
    // An update goes through the same check as a create, so an ingredient can't be moved into an
    // archived category.
    core::inventory::IngredientPatch to_gone;
    to_gone.category_id = core::ThreeState<std::string>::set(gone);
    EXPECT_EQ(inv::update(tx(), id, to_gone, std::nullopt).error().kind(),
              inv::InventoryError::Kind::unknown_category);
    core::inventory::IngredientPatch clear;
    // cleared() is distinct from a field left out: it sets the category to none, while an
    // untouched field keeps the stored value.
    clear.category_id = core::ThreeState<std::string>::cleared();
    EXPECT_EQ(inv::update(tx(), id, clear, std::nullopt)->category_id, std::nullopt);
}

TEST_F(InventoryTest, UpdateMergesOnlyWhatThePatchCarries) {
    // Sets the optional fields to values of their own, so that a field lost or reset by the update
    // shows up in the comparison below.
    core::inventory::IngredientInput in;
    in.name = "Beans";
    in.base_unit = Unit::g;
    in.low_stock_milli = 10;
    in.cost_microcents = 5;
    in.purchase_unit = "bag";
    in.purchase_factor_milli = 1000;
    in.auto_86 = false;
    in.stock_policy = core::inventory::StockPolicy::block;
    in.initial_stock_milli = 300;
    auto created = inv::create(tx(), in, std::nullopt).value();

    core::inventory::IngredientPatch rename;
    rename.name = "Black beans";
    auto renamed = inv::update(tx(), created.id, rename, std::nullopt).value();
    // Comparing whole records, with only the name changed, covers the fields the patch left out
    // without naming them one by one.
    Ingredient expected = created;
    expected.name = "Black beans";
    EXPECT_EQ(renamed, expected);
    // Reads the row again, since the returned record could be right while the stored one is not.
    EXPECT_EQ(fetch(created.id), expected);

    core::inventory::IngredientPatch clear;
    // The three states side by side: auto_86 and stock_policy are cleared to none, low_stock_milli
    // is set to 20, and what the patch doesn't mention stays as it was.
    clear.auto_86 = core::ThreeState<bool>::cleared();
    clear.stock_policy = core::ThreeState<core::inventory::StockPolicy>::cleared();
    clear.low_stock_milli = core::ThreeState<std::int64_t>::set(20);
    auto cleared = inv::update(tx(), created.id, clear, std::nullopt).value();
    EXPECT_EQ(cleared.auto_86, std::nullopt);
    EXPECT_EQ(cleared.stock_policy, std::nullopt);
    EXPECT_EQ(cleared.low_stock_milli, 20);
    EXPECT_EQ(fetch(created.id), cleared);
    // The level on hand is no part of this patch and still holds the 300 from the opening stock.
    EXPECT_EQ(cleared.on_hand_milli, 300);
    EXPECT_EQ(event_types().back(), "ingredient.updated");
}

TEST_F(InventoryTest, ArchivedReadsAsMissingAndArchiveIsRefusedWhileInUse) {
    auto id = make("Basil");
    // A live recipe with a line on the ingredient is what blocks archiving. The rows are written
    // directly, as the test needs no more of a recipe than this link.
    test::exec(conn(), "INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r1', 'Pesto', 0, 0);"
                       "INSERT INTO recipe_line (id, recipe_id, ingredient_id) VALUES ('l1', 'r1', '" + id + "');");
    auto refused = inv::archive(tx(), id, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the ingredient is used in recipes");

    // The recipe line still exists; once its recipe is archived it no longer counts as a use, and
    // the same archive call goes through.
    test::exec(conn(), "UPDATE recipe SET archived_at = 1");
    ASSERT_TRUE(inv::archive(tx(), id, std::nullopt));
    // get() reports an archived ingredient as a success holding nothing, while require() turns the
    // same case into a not_found error. Callers must handle the two differently.
    EXPECT_EQ(inv::get(conn(), id).value(), std::nullopt);
    EXPECT_EQ(inv::require(conn(), id).error().kind(), inv::InventoryError::Kind::not_found);
    EXPECT_EQ(inv::require(conn(), "never").error().to_string(), "ingredient not found");
    // Archiving twice is an error rather than a silent success, so no second archived event is
    // written, as the single payload below shows.
    EXPECT_EQ(inv::archive(tx(), id, std::nullopt).error().kind(), inv::InventoryError::Kind::not_found);
    EXPECT_EQ(inv::update(tx(), id, {}, std::nullopt).error().kind(), inv::InventoryError::Kind::not_found);
    EXPECT_THAT(test::column(conn(), "SELECT payload FROM event WHERE type = 'ingredient.archived'"),
              ElementsAre("{\"id\":\"" + id + "\"}"));
}

TEST_F(InventoryTest, ListOrdersByCategorySortThenNameAndReadsBrokenTextsLeniently) {
    EXPECT_TRUE(inv::list(conn()).value().empty());
    auto first = make_category("A");   // sort 0
    auto second = make_category("B");  // sort 1
    // Moves the second category from sort 1 to 2, leaving a gap: the order follows the sort
    // values, which need not be consecutive.
    core::menu::CategoryPatch to_two;
    to_two.sort = 2;
    ASSERT_TRUE(inv::update_category(tx(), second, to_two, std::nullopt));
    make("Banana", 0, {}, 0, first);
    make("apple", 0, {}, 0, first);
    make("Zucchini", 0, {}, 0, second);
    make("carrot");
    make("Aubergine");
    std::vector<std::string> names;
    auto listed = inv::list(conn()).value();
    for (auto& i : listed) names.push_back(i.name);
    // Categories come first by sort, then names without regard to case: "apple" precedes "Banana",
    // where a byte comparison would put the capital first. Ingredients without a category come
    // last.
    EXPECT_THAT(names, ElementsAre("apple", "Banana", "Zucchini", "Aubergine", "carrot"));

    // Rows the table's checks would refuse, written around them.
    test::exec(conn(), "PRAGMA ignore_check_constraints = ON;"
                       "UPDATE ingredient SET base_unit = 'kg', stock_policy = 'never' WHERE name = 'carrot';"
                       "PRAGMA ignore_check_constraints = OFF;");
    // Being without a category and last by name, carrot is the final entry. Its broken texts don't
    // fail the whole list: the unknown unit reads as pc and the unknown policy as none.
    auto carrot = inv::list(conn()).value().back();
    EXPECT_EQ(carrot.base_unit, Unit::pc);
    EXPECT_EQ(carrot.stock_policy, std::nullopt);
}

TEST_F(InventoryTest, Categories) {
    // Having no category is valid, so the check passes without any category existing.
    EXPECT_TRUE(inv::check_category(conn(), std::nullopt));
    auto a = make_category("Gamma");
    auto b = make_category("beta");
    auto c = make_category("Zeta");
    // No colour was given to make_category, so this is the default.
    EXPECT_EQ(inv::category(conn(), a).value()->color, "#9ca3af");
    // New categories are appended: Gamma, beta and Zeta get sorts 0, 1 and 2.
    EXPECT_EQ(inv::category(conn(), c).value()->sort, 2);
    core::menu::CategoryPatch same_sort;
    // Gives Gamma the sort that beta already has. Duplicates are allowed, and the name then
    // decides, ignoring case: beta before Gamma.
    same_sort.sort = 1;
    ASSERT_TRUE(inv::update_category(tx(), a, same_sort, std::nullopt));
    core::menu::CategoryPatch to_five;
    to_five.sort = 5;
    to_five.color = "#000000";
    auto moved = inv::update_category(tx(), c, to_five, std::nullopt).value();
    EXPECT_EQ(moved.name, "Zeta");
    EXPECT_EQ(moved.color, "#000000");
    std::vector<std::string> names;
    auto cats = inv::categories(conn()).value();
    for (auto& cat : cats) names.push_back(cat.name);
    EXPECT_THAT(names, ElementsAre("beta", "Gamma", "Zeta"));
    // The next sort is the highest live one plus one, not the number of categories: Zeta at 5
    // gives 6, though just three exist.
    EXPECT_EQ(inv::create_category(tx(), {"Next", "#111111"}, std::nullopt)->sort, 6);

    auto i1 = make("One", 0, {}, 0, b);
    auto i2 = make("Two", 0, {}, 0, b);
    auto i3 = make("Three", 0, {}, 0, b);
    // Archived before its category is, to show that archived ingredients are detached as well; the
    // count of 3 below includes it.
    ASSERT_TRUE(inv::archive(tx(), i3, std::nullopt));
    // A time no earlier row can have, so updated_at proves that archiving the category touched
    // these ingredients.
    core::id::ScopedTestClock clock(9'999'999'999'999);
    clear_events();
    ASSERT_TRUE(inv::archive_category(tx(), b, std::nullopt));
    EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM ingredient WHERE category_id IS NULL AND updated_at = "
                             "9999999999999"),
              3);
    // Detaching three ingredients appends no event of their own; the single category event has to
    // tell listeners that they lost their category.
    EXPECT_THAT(event_types(), ElementsAre("ingredient_category.archived"));
    EXPECT_EQ(inv::category(conn(), b).value(), std::nullopt);
    EXPECT_EQ(inv::check_category(conn(), b).error().kind(), inv::InventoryError::Kind::unknown_category);
    EXPECT_EQ(inv::archive_category(tx(), b, std::nullopt).error().to_string(), "inventory category not found");
    EXPECT_EQ(inv::update_category(tx(), b, {}, std::nullopt).error().kind(),
              inv::InventoryError::Kind::category_not_found);
    (void)i1;
    (void)i2;
}

TEST_F(InventoryTest, FirstCategoryAfterOnlyArchivedOnesGetsSortZero) {
    auto a = make_category("A");
    make_category("B");
    ASSERT_TRUE(inv::archive_category(tx(), a, std::nullopt));
    // The list holds live categories only, so with A archived its first entry is B.
    ASSERT_TRUE(inv::archive_category(tx(), inv::categories(conn()).value().at(0).id, std::nullopt));
    // Archived categories don't count towards the next sort. A and B held 0 and 1, yet C starts
    // again at 0.
    EXPECT_EQ(inv::create_category(tx(), {"C", "#123456"}, std::nullopt)->sort, 0);
}

TEST_F(InventoryTest, WasteAndLowStockCrossing) {
    // One ingredient with its alert level and opening stock, the amounts wasted in turn, and the
    // events expected after each of them.
    struct Case {
        std::optional<std::int64_t> level;
        std::int64_t on_hand;
        std::vector<std::int64_t> wastes;
        std::vector<std::vector<std::string>> events;  // per waste
    };
    const std::vector<std::string> upd{"inventory.updated"};
    const std::vector<std::string> low{"inventory.updated", "inventory.low_stock"};
    // An alert needs a crossing: above the level before, at or below it after. 1500 - 600 = 900
    // crosses 1000, but 900 - 100 = 800 starts below it and stays quiet. Reaching the level
    // exactly counts (100 to 0 at level 0), starting on it does not, and without a level there is
    // no alert.
    const std::vector<Case> cases{
        {1000, 1500, {600, 100}, {low, upd}},
        {0, 100, {100}, {low}},
        {0, 0, {100}, {upd}},
        {std::nullopt, 100, {500}, {upd}},
    };
    for (const auto& c : cases) {
        auto id = make("Item", c.on_hand, c.level);
        std::int64_t left = c.on_hand;
        for (std::size_t i = 0; i < c.wastes.size(); ++i) {
            // Cleared before each waste, so the expected list belongs to that one step.
            clear_events();
            auto out = inv::waste(tx(), {{{id, c.wastes[i]}}, "spoiled"}, std::nullopt).value();
            left -= c.wastes[i];
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].on_hand_milli, left);
            EXPECT_EQ(event_types(), c.events[i]) << "on hand " << c.on_hand << " waste " << i;
        }
    }
    // DISTINCT folds the rows into one, so a single result shows that all negative movements carry
    // the same note and reason.
    EXPECT_THAT(test::column(conn(), "SELECT DISTINCT note || ':' || reason FROM inventory_movement WHERE delta_milli < 0"),
              ElementsAre("spoiled:waste"));
}

TEST_F(InventoryTest, PurchasesMoveTheAverageCost) {
    // cents is the price paid for the whole line, line_cost the resulting cost per base unit, and
    // new_cost the ingredient's average afterwards.
    struct Case {
        std::int64_t on_hand, cost, qty;
        std::optional<std::int64_t> cents;
        std::optional<std::int64_t> line_cost;
        std::int64_t new_cost;
    };
    // Row one: 100 cents for 1000 milli is 100,000,000 microcents per unit, and (2000 x 500,000 +
    // 1000 x 100,000,000) / 3000 rounds to 33,666,667. Row two: negative stock has no weight, so
    // the new price replaces the old. Row three: one cent for 3 milli gives 333,333,333. Row four:
    // without a price the movement's cost is NULL and the average stays.
    for (const Case& c : std::vector<Case>{
             {2000, 500'000, 1000, 100, 100'000'000, 33'666'667},
             {-300, 500'000, 2000, 250, 125'000'000, 125'000'000},
             {0, 0, 3, 1, 333'333'333, 333'333'333},
             {2000, 500'000, 1000, std::nullopt, std::nullopt, 500'000},
         }) {
        auto id = make("P", 0, 0, c.cost);
        // The level is set by an adjustment because one case starts below zero; where it starts at
        // zero no movement is needed.
        if (c.on_hand) {
            ASSERT_TRUE(inv::record_movement(tx(), {id, c.on_hand, Reason::adjustment, {}, {}, {}, {}}));
        }
        clear_events();
        auto out = inv::purchase(tx(), {{{id, c.qty, c.cents}}, "inv 7"}, std::nullopt).value();
        EXPECT_EQ(out.at(0).cost_microcents, c.new_cost);
        EXPECT_EQ(out.at(0).on_hand_milli, c.on_hand + c.qty);
        // Filtered by id, since all cases share one transaction and the purchases of earlier ones
        // are still there.
        auto line = rows(conn(), "SELECT unit_cost_microcents, note FROM inventory_movement WHERE reason = 'purchase' "
                                 "AND ingredient_id = '" + id + "'");
        EXPECT_THAT(line, ElementsAre((c.line_cost ? std::to_string(*c.line_cost) : "NULL") + "|inv 7"));
        EXPECT_THAT(event_types(), ElementsAre("inventory.updated"));  // a purchase never alerts
    }
}

TEST_F(InventoryTest, AFailedLineLeavesNothingOfTheRequest) {
    auto a = make("A", 100);
    auto b = make("B", 100);
    auto c = make("C", 100);
    ASSERT_TRUE(inv::archive(tx(), b, std::nullopt));
    // The setup has to be committed, or dropping the failed request would take the ingredients
    // with it. The reset then ends the fixture's transaction before another begins, so conn() and
    // tx() can't be used from here on.
    ASSERT_TRUE(tx_->commit());
    tx_.reset();
    auto tx = store.begin().value();
    // The archived ingredient stands between two good ones, so the request fails with one valid
    // line before it and one after.
    auto r = inv::purchase(tx, {{{a, 10, 5}, {b, 10, 5}, {c, 10, 5}}, std::nullopt}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ingredient not found");
    { auto dropped = std::move(tx); }
    // Reads through a new transaction, so it sees what was really stored. The first line's stock
    // and cost must be unchanged too.
    auto fresh = store.begin().value();
    EXPECT_EQ(scalar(fresh.conn(), "SELECT COUNT(*) FROM inventory_movement WHERE reason = 'purchase'"), 0);
    EXPECT_EQ(scalar(fresh.conn(), "SELECT COUNT(*) FROM event WHERE type LIKE 'inventory.%'"), 0);
    EXPECT_EQ(inv::get(fresh.conn(), a).value()->on_hand_milli, 100);
    EXPECT_EQ(inv::get(fresh.conn(), a).value()->cost_microcents, 0);
}

TEST_F(InventoryTest, Counts) {
    auto full = make("Full", 2500, std::nullopt, 77);
    auto even = make("Even", 400);
    clear_events();
    // A count states the level found, and the movement is the difference: 0 - 2500 = -2500 for the
    // first, 400 - 400 = 0 for the second.
    auto out = inv::count(tx(), {{{full, 0}, {even, 400}}, "Z #3"}, std::nullopt).value();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].on_hand_milli, 0);
    EXPECT_EQ(out[1].on_hand_milli, 400);
    // Opening stock is booked as a count too and is left out by its note. IS NOT, unlike <>, would
    // also keep rows whose note is NULL. The one row left shows that a zero difference writes no
    // movement.
    EXPECT_THAT(rows(conn(), "SELECT ingredient_id = '" + full + "', delta_milli, unit_cost_microcents, note "
                             "FROM inventory_movement WHERE reason = 'count' AND note IS NOT 'opening stock'"),
                ElementsAre("1|-2500|77|Z #3"));
    // The unchanged ingredient is announced as well, although it got no movement.
    EXPECT_THAT(event_types(), ElementsAre("inventory.updated", "inventory.updated"));
}

TEST_F(InventoryTest, MovementPagesSkipNothingInsideOneMillisecond) {
    // Gives the five movements at instant 100 a staff member whose name can be read back.
    test::exec(conn(), "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
                       "VALUES ('s1', 'Ana', 'x', 'owner', 0, 0)");
    auto id = make("Rice");
    auto other = make("Oil");
    {
        // Five movements share instant 100 and three share 200, so a page limit can fall in the
        // middle of an instant.
        core::id::ScopedTestClock clock(100);
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(inv::record_movement(tx(), {id, 1, Reason::purchase, {}, {}, "s1", {}}));
        clock.set(200);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(inv::record_movement(tx(), {id, 1, Reason::sale, {}, {}, {}, {}}));
        ASSERT_TRUE(inv::record_movement(tx(), {other, 1, Reason::waste, {}, {}, {}, {}}));
    }
    ASSERT_TRUE(inv::archive(tx(), id, std::nullopt));

    // A page whose limit falls inside the instant 100 carries all of it.
    auto first = inv::movements(conn(), id, std::nullopt, 4).value();
    // A limit of 4 takes the three at 200 and one at 100, then grows to all five at 100: 3 + 5 =
    // 8. Since the next page asks for times before the last one seen, cutting an instant in two
    // would lose the rest of it.
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first[0].created_at, 200);
    EXPECT_EQ(first.back().created_at, 100);
    EXPECT_EQ(first.back().staff_name, "Ana");
    EXPECT_EQ(first[0].staff_name, std::nullopt);
    EXPECT_EQ(first[0].ingredient_name, "Rice");  // archived ingredients still list
    EXPECT_EQ(first[0].base_unit, Unit::g);
    // Movements sharing a timestamp must come with descending ids, so their order doesn't depend
    // on how the database happens to return them.
    for (std::size_t i = 1; i < first.size(); ++i)
        EXPECT_TRUE(first[i - 1].created_at > first[i].created_at || first[i - 1].id > first[i].id);
    // The bound is exclusive: before 100 there is nothing left, and before 200 come the five at
    // 100, even with a limit of 2.
    EXPECT_TRUE(inv::movements(conn(), id, 100, 4).value().empty());
    EXPECT_EQ(inv::movements(conn(), id, 200, 2).value().size(), 5u);
    // Without an ingredient the movements of all are listed: eight for Rice and one for Oil.
    EXPECT_EQ(inv::movements(conn(), std::nullopt, std::nullopt, std::nullopt).value().size(), 9u);

    // The limit: default 50, held within 1..200.
    for (int i = 0; i < 250; ++i) {
        // One timestamp per movement, so that no page grows past its limit and the sizes below
        // show the limit alone.
        core::id::ScopedTestClock clock(1000 + i);
        ASSERT_TRUE(inv::record_movement(tx(), {other, 1, Reason::count, {}, {}, {}, {}}));
    }
    EXPECT_EQ(inv::movements(conn(), other, std::nullopt, std::nullopt)->size(), 50u);
    EXPECT_EQ(inv::movements(conn(), other, std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(inv::movements(conn(), other, std::nullopt, -5)->size(), 1u);
    EXPECT_EQ(inv::movements(conn(), other, std::nullopt, 500)->size(), 200u);
}

TEST_F(InventoryTest, SettingsReadTheStoredValueOrTheDefaults) {
    using core::inventory::DeductOn;
    using core::inventory::InventorySettings;
    // With no stored row the defaults apply, and this is not an error.
    EXPECT_EQ(inv::settings(conn()).value(), InventorySettings{});
    InventorySettings off;
    off.enabled = false;
    InventorySettings paid = off;
    paid.deduct_on = DeductOn::paid;
    // One value that can't be read discards the whole record: a bad stockPolicy also loses the
    // valid enabled false. Unknown keys are ignored, an array is read by position, and a number,
    // string or null gives the defaults.
    const std::vector<std::pair<std::string, InventorySettings>> cases{
        {R"({"enabled":false})", off},
        {R"({"enabled":false,"stockPolicy":"never"})", {}},
        {R"({"enabled":"no"})", {}},
        {R"({"enabled":false,"other":1})", off},
        {R"([false,"paid"])", paid},
        {R"(7)", {}},
        {R"("x")", {}},
        {R"(null)", {}},
    };
    for (const auto& [stored, expected] : cases) {
        // Replaces the row under the same key, so each case is read on its own.
        test::exec(conn(), "INSERT OR REPLACE INTO setting (key, value) VALUES ('inventory', '" + stored + "')");
        EXPECT_EQ(inv::settings(conn()).value(), expected) << stored;
    }
}

TEST_F(InventoryTest, SaveSettingsMergesStoresAndAnnounces) {
    core::inventory::InventorySettingsPatch patch;
    patch.deduct_on = core::inventory::DeductOn::paid;
    // Only deduct_on is patched; with no row stored, the other fields come from the defaults.
    auto saved = inv::save_settings(tx(), patch, std::nullopt).value();
    EXPECT_EQ(saved.deduct_on, core::inventory::DeductOn::paid);
    EXPECT_TRUE(saved.enabled);
    // The full merged settings are stored, not just the patch, and the event payload must match
    // the stored text exactly.
    const std::string stored = R"({"auto86":true,"deductOn":"paid","enabled":true,"lowStockAlerts":true,)"
                               R"("stockPolicy":"allow_negative","voidMadeDefault":"ask"})";
    EXPECT_THAT(test::column(conn(), "SELECT value FROM setting WHERE key = 'inventory'"), ElementsAre(stored));
    EXPECT_THAT(rows(conn(), "SELECT type, entity, entity_id, payload FROM event"),
                ElementsAre("settings.inventory|settings|inventory|" + stored));
    EXPECT_EQ(inv::settings(conn()).value(), saved);

    // A patch of nothing still rewrites and announces; a broken row merges onto the defaults.
    test::exec(conn(), R"(UPDATE setting SET value = '{"enabled":"no","deductOn":"paid"}')");
    auto again = inv::save_settings(tx(), {}, std::nullopt).value();
    // The broken enabled makes the whole row unreadable, so its valid "paid" is dropped too and
    // the result equals the defaults.
    EXPECT_EQ(again, core::inventory::InventorySettings{});
    EXPECT_EQ(scalar(conn(), "SELECT COUNT(*) FROM event"), 2);

    test::exec(conn(), "PRAGMA ignore_check_constraints = ON; UPDATE setting SET value = 'not json';"
                       "PRAGMA ignore_check_constraints = OFF;");
    // Text that isn't JSON at all is an error, unlike valid JSON of the wrong shape, which falls
    // back to the defaults.
    auto broken = inv::settings(conn());
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().get<JsonError>());
}

}  // namespace
}  // namespace tavlo::store
