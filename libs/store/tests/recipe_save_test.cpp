/*
 * Tests saving a recipe's whole tree of sizes, lines and groups, and creating, reading, saving and
 * duplicating a product page that carries such a recipe. The first fixture seeds rows with
 * readable ids, so a case can edit an input that mirrors them and compare a one-line summary of
 * the live rows to see what was kept, added or archived. The second builds pages with create_page
 * and feeds what comes back into save_page, so generated ids from one step serve the next. Steps
 * of a test share an open transaction and see each other's writes, so later checks depend on
 * earlier saves, and dropping the transaction undoes them. The last test covers name shortening
 * and needs no store.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::recipe {
namespace {

namespace cr = core::recipe;

// A latte in two sizes: milk and coffee as base lines, a syrup group with an
// ingredient, a bare and a labelled option, and an extras group.
class RecipeSave : public test::StoreTest {
protected:
    // The seed is written before a test opens its transaction, so dropping that transaction
    // returns to exactly these rows. The timestamps start at 0, which lets a test tell a touched
    // row from an untouched one.
    void SetUp() override {
        // The archived rows 'dead' and 'r-old' are there for the refusal tests. The quantity grid
        // has gaps on purpose: o-vanilla has no row for s-b and o-cream none for s-a, which the
        // input below writes as 0.
        sql(R"sql(
            INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
                ('milk', 'Milk', 'ml', 1000, 0, 0), ('coffee', 'Coffee', 'g', 40000, 0, 0),
                ('vanilla', 'Vanilla', 'ml', 5000, 0, 0), ('caramel', 'Caramel', 'ml', 5000, 0, 0),
                ('cream', 'Cream', 'ml', 3000, 0, 0), ('sugar', 'Sugar', 'g', 100, 0, 0),
                ('dead', 'Dead', 'g', 1, 0, 0);
            UPDATE ingredient SET archived_at = 1 WHERE id = 'dead';
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Coffee', '#000000', 0);
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r', 'Latte', 0, 0), ('r-old', 'Old', 0, 0);
            UPDATE recipe SET archived_at = 1 WHERE id = 'r-old';
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('s-a', 'r', 'Chico', 0), ('s-b', 'r', 'Grande', 1);
            INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) VALUES
                ('g-syrup', 'r', 'Jarabe', 0, 1, 0, 0), ('g-extra', 'r', 'Extras', 0, NULL, 0, 1);
            INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, removable, sort) VALUES
                ('b-milk', 'r', NULL, 'milk', NULL, 1, 0), ('b-coffee', 'r', NULL, 'coffee', NULL, 0, 1),
                ('o-vanilla', 'r', 'g-syrup', 'vanilla', NULL, 0, 0), ('o-caramel', 'r', 'g-syrup', 'caramel', NULL, 0, 1),
                ('o-none', 'r', 'g-syrup', NULL, NULL, 0, 2), ('o-label', 'r', 'g-syrup', NULL, 'Sin azúcar', 0, 3),
                ('o-cream', 'r', 'g-extra', 'cream', NULL, 0, 0);
            INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
                ('b-milk', 's-a', 200000), ('b-milk', 's-b', 300000), ('b-coffee', 's-a', 18000),
                ('b-coffee', 's-b', 18000), ('o-vanilla', 's-a', 10000), ('o-cream', 's-b', 20000);
            INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) VALUES
                ('p', 'c', 'Latte', 3500, 'r', 0, 0);
            INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('p', 's-a', 3500), ('p', 's-b', 4500);
        )sql");
    }

    // The recipe as stored, every row with its id.
    static cr::RecipeInput as_is() {
        // Quantities go by position: entry i belongs to sizes[i], so {10000, 0} for o-vanilla
        // means 10000 at s-a and nothing at s-b. Options without stored quantities get 1s here,
        // which does not disturb the snapshot because it reads no quantities.
        cr::RecipeInput in;
        in.name = "Latte";
        in.sizes = {{"s-a", "Chico"}, {"s-b", "Grande"}};
        in.lines = {{"b-milk", "milk", {200000, 300000}, true, false, 0, 0},
                    {"b-coffee", "coffee", {18000, 18000}, false, false, 0, 0}};
        // Sets fields by name, so the ones left out, such as the price delta and the default flag,
        // keep the struct's own defaults.
        const auto option = [](const char* id, std::optional<std::string> ingredient, std::optional<std::string> label,
                               std::vector<std::int64_t> qtys) {
            cr::RecipeOptionInput o;
            o.id = id;
            o.ingredient_id = std::move(ingredient);
            o.label = std::move(label);
            o.qtys = std::move(qtys);
            return o;
        };
        // The three numbers after the name are minimum, maximum and free count, as in the seed;
        // nullopt for g-extra mirrors its NULL maximum.
        in.groups = {
            {"g-syrup", "Jarabe", 0, 1, 0,
             {option("o-vanilla", "vanilla", std::nullopt, {10000, 0}),
              option("o-caramel", "caramel", std::nullopt, {1, 1}), option("o-none", std::nullopt, std::nullopt, {1, 1}),
              option("o-label", std::nullopt, "Sin azúcar", {1, 1})}},
            {"g-extra", "Extras", 0, std::nullopt, 0, {option("o-cream", "cream", std::nullopt, {0, 20000})}},
        };
        return in;
    }

    // Every quantity list gets one entry per size.
    static void resize_qtys(cr::RecipeInput& in) {
        // assign overwrites the old amounts as well as the length, so a test that checks
        // quantities has to set them after this call.
        const std::size_t n = in.sizes.size();
        for (auto& line : in.lines) line.qtys.assign(n, 1000);
        for (auto& group : in.groups)
            for (auto& option : group.options) option.qtys.assign(n, 1000);
    }

    // The live rows of the recipe: ids of the fixture by name, new ones as "+".
    static std::string snapshot(Connection& conn) {
        // A generated id cannot be predicted, so it prints as "+". A row added to the fixture must
        // be listed here too, or a kept row would look like a new one.
        static const std::set<std::string> known{"s-a",      "s-b",       "b-milk",    "b-coffee", "g-syrup",
                                                 "g-extra",  "o-vanilla", "o-caramel", "o-none",   "o-label",
                                                 "o-cream"};
        const auto name = [](const std::string& id) { return known.contains(id) ? id : std::string("+"); };
        const auto join = [&](const std::vector<std::string>& rows, auto&& format) {
            std::string out;
            for (const auto& row : rows) out += (out.empty() ? "" : " ") + format(row);
            return out;
        };
        // Cuts at the first bar, the separator between columns in a row: "b-milk|milk" gives
        // "b-milk" and "milk". Without a bar, npos + 1 wraps to 0 and both halves are the whole
        // row.
        const auto split = [](const std::string& row) {
            const auto bar = row.find('|');
            return std::pair(row.substr(0, bar), row.substr(bar + 1));
        };
        // The ingredient is printed as it is, not through name(): ingredient ids are not in the
        // known set and would all turn into "+".
        const auto pair = [&](const std::string& row) {
            auto [a, b] = split(row);
            return name(a) + ":" + b;
        };
        // Here both halves are row ids that a save may generate, so both go through name(); a new
        // option in a new group prints as "+:+".
        const auto group_pair = [&](const std::string& row) {
            auto [a, b] = split(row);
            return name(a) + ":" + name(b);
        };
        // Sorting by the sort column makes the text a check on order as well as on identity; rowid
        // settles ties so that the output is stable.
        const std::string sizes = join(
            test::column(conn, "SELECT id FROM recipe_size WHERE recipe_id = 'r' AND archived_at IS NULL "
                               "ORDER BY sort, rowid"),
            name);
        // A NULL group_id is what marks a base line; options live in the same table with their
        // group's id.
        const std::string base = join(test::rows(conn, "SELECT id, ingredient_id FROM recipe_line WHERE recipe_id = 'r' "
                                                       "AND group_id IS NULL AND archived_at IS NULL ORDER BY sort, rowid"),
                                      pair);
        const std::string groups = join(
            test::column(conn, "SELECT id FROM recipe_group WHERE recipe_id = 'r' AND archived_at IS NULL "
                               "ORDER BY sort, rowid"),
            name);
        // The join also hides options whose group is archived, so the snapshot does not tell
        // whether such options were archived themselves.
        const std::string options = join(
            test::rows(conn, "SELECT l.group_id, l.id FROM recipe_line l JOIN recipe_group g ON g.id = l.group_id "
                             "WHERE l.recipe_id = 'r' AND l.archived_at IS NULL AND g.archived_at IS NULL "
                             "ORDER BY g.sort, g.rowid, l.sort, l.rowid"),
            group_pair);
        return fmt::format("{} | {} | {} | {}", sizes, base, groups, options);
    }
};

// Each case edits a fresh copy of the stored recipe, saves it in a transaction of its own and
// compares the snapshot, so the cases do not affect each other and can be reordered freely.
TEST_F(RecipeSave, KeepsNewAndArchivesRowsByTheRules) {
    const std::string all_options =
        "g-syrup:o-vanilla g-syrup:o-caramel g-syrup:o-none g-syrup:o-label g-extra:o-cream";
    const std::string as_stored = "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options;
    struct Case {
        const char* name;
        std::function<void(cr::RecipeInput&)> edit;
        std::string expected;
    };
    // The expected text has four sections: sizes, base lines, groups, options. An id counts only
    // in its own place: when the coffee line sends "o-vanilla", the save makes a new base line,
    // archives b-coffee and leaves the real o-vanilla in its group.
    const Case cases[] = {
        {"unchanged", [](cr::RecipeInput&) {}, as_stored},
        {"one size without id takes over the first live size",
         [](cr::RecipeInput& in) {
             // With a single size that has no id, the save reuses s-a and archives s-b. The
             // quantity lists go from two entries to one to match the new size list.
             in.sizes = {{std::nullopt, "Único"}};
             resize_qtys(in);
         },
         "s-a | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options},
        {"two sizes without id are both new",
         [](cr::RecipeInput& in) { in.sizes = {{std::nullopt, "A"}, {std::nullopt, "B"}}; },
         "+ + | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options},
        {"the same size id twice: the second is new",
         [](cr::RecipeInput& in) { in.sizes = {{"s-a", "A"}, {"s-a", "B"}}; },
         "s-a + | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options},
        {"reordered sizes only change sort",
         [](cr::RecipeInput& in) { std::swap(in.sizes[0], in.sizes[1]); },
         "s-b s-a | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options},
        {"a base line without id keeps the line of its ingredient; a line left out is archived",
         [](cr::RecipeInput& in) {
             // The last line is b-coffee. With it gone, b-milk loses its id and has to be found
             // again through its ingredient, milk.
             in.lines.pop_back();
             in.lines[0].id.reset();
         },
         "s-a s-b | b-milk:milk | g-syrup g-extra | " + all_options},
        {"a base line with an option's id is new, and the line it displaces is archived",
         [](cr::RecipeInput& in) { in.lines[1].id = "o-vanilla"; },
         "s-a s-b | b-milk:milk +:coffee | g-syrup g-extra | " + all_options},
        {"kept base lines swap their ingredients",
         [](cr::RecipeInput& in) { std::swap(in.lines[0].ingredient_id, in.lines[1].ingredient_id); },
         "s-a s-b | b-milk:coffee b-coffee:milk | g-syrup g-extra | " + all_options},
        {"a new line takes the ingredient of a kept line that moves on",
         [](cr::RecipeInput& in) {
             // The new line comes first in the input while b-coffee still holds coffee in the
             // database. Because b-coffee is claimed by its id and moves to sugar, the new line
             // must get a row of its own instead of taking that one over by ingredient.
             in.lines[1].ingredient_id = "sugar";
             in.lines.insert(in.lines.begin(), cr::RecipeLineInput{"no-such-row", "coffee", {1, 1}, false, false, 0, 0});
         },
         "s-a s-b | +:coffee b-milk:milk b-coffee:sugar | g-syrup g-extra | " + all_options},
        {"reordered base lines",
         [](cr::RecipeInput& in) { std::swap(in.lines[0], in.lines[1]); },
         "s-a s-b | b-coffee:coffee b-milk:milk | g-syrup g-extra | " + all_options},
        {"a group without id matches by name in any letter case, with its options; the rest is archived",
         [](cr::RecipeInput& in) {
             // Drops g-extra, so that group and its only option should vanish from the snapshot.
             in.groups.pop_back();
             auto& g = in.groups[0];
             g.id.reset();
             g.name = "JARABE";
             // Index 1 is o-caramel. The three that remain lose their ids and find their rows in
             // three ways: o-vanilla by ingredient, o-none by having neither ingredient nor label,
             // o-label by its exact label.
             g.options.erase(g.options.begin() + 1);
             for (auto& o : g.options) o.id.reset();
         },
         "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup | g-syrup:o-vanilla g-syrup:o-none g-syrup:o-label"},
        {"a group of another name is new, and so are all its options",
         [](cr::RecipeInput& in) {
             // The four options still send their old ids, but those belong to g-syrup, which is
             // archived here. An option can only keep its row inside a group that is kept, hence
             // four times "+:+".
             in.groups[0].id.reset();
             in.groups[0].name = "Toppings";
         },
         "s-a s-b | b-milk:milk b-coffee:coffee | + g-extra | +:+ +:+ +:+ +:+ g-extra:o-cream"},
        {"an option id of another group makes a new option",
         [](cr::RecipeInput& in) { in.groups[1].options[0].id = "o-vanilla"; },
         "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup g-extra | "
         "g-syrup:o-vanilla g-syrup:o-caramel g-syrup:o-none g-syrup:o-label g-extra:+"},
        {"options without id: ingredient once, bare matches bare, a label matches only exactly",
         [](cr::RecipeInput& in) {
             // After these edits the list is vanilla, vanilla, bare, "Otro". The first vanilla
             // takes o-vanilla, the second finds it used and becomes new, the bare one takes
             // o-none, and "Otro" differs from "Sin azúcar" and becomes new. The rows o-caramel
             // and o-label are left unmatched and archived.
             auto& opts = in.groups[0].options;
             for (auto& o : opts) o.id.reset();
             opts[1].ingredient_id = "vanilla";
             opts[3].label = "Otro";
         },
         "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup g-extra | "
         "g-syrup:o-vanilla g-syrup:+ g-syrup:o-none g-syrup:+ g-extra:o-cream"},
        {"reordered options keep their ids",
         [](cr::RecipeInput& in) { std::reverse(in.groups[0].options.begin(), in.groups[0].options.end()); },
         "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup g-extra | "
         "g-syrup:o-label g-syrup:o-none g-syrup:o-caramel g-syrup:o-vanilla g-extra:o-cream"},
    };
    for (const auto& c : cases) {
        auto tx = store.begin().value();  // dropped after each case: the fixture comes back
        cr::RecipeInput in = as_is();
        c.edit(in);
        auto saved = save(Tx(tx), "r", in, "s1");
        // The message is evaluated only when the assertion fails, so error() is read only when
        // there is one. It stays empty after the case name if the error does not come from the
        // store.
        ASSERT_TRUE(saved) << c.name << ": " << (saved.error().store_error() ? saved.error().store_error()->to_string() : "");
        EXPECT_EQ(snapshot(tx.conn()), c.expected) << c.name;
        // Sort runs 0, 1, 2 ... in input order.
        EXPECT_EQ(test::column(tx.conn(), "SELECT group_concat(sort, ',') FROM (SELECT sort FROM recipe_size "
                                          "WHERE recipe_id = 'r' AND archived_at IS NULL ORDER BY sort)"),
                  std::vector<std::string>{in.sizes.size() == 1 ? "0" : "0,1"})
            << c.name;
        // The value returned by save is checked too, not just the tables: it lists one base line
        // for each line sent.
        EXPECT_EQ(saved->lines.size(), in.lines.size()) << c.name;
    }
}

// Follows one recipe through three saves in a single transaction; each save starts from the rows
// the one before it left, so their order matters.
TEST_F(RecipeSave, RewritesGridsAndPricesAndAnnouncesTheView) {
    // Pins the time so that the archive stamp and updated_at can be compared with exact values.
    core::id::ScopedTestClock clock(777);
    auto tx = store.begin().value();
    cr::RecipeInput in = as_is();
    in.prep_notes = "Steam the milk";
    // s-b moves from the second position to the first, so the quantity lists below now read as
    // {s-b, Venti}.
    in.sizes = {{"s-b", "Grande"}, {std::nullopt, "Venti"}};  // s-a goes
    // The 0 for Venti and the departure of s-a should leave b-milk with one grid row: the old
    // 200000 for s-a must go as well.
    in.lines[0].qtys = {300000, 0};
    in.lines[1].qtys = {18000, 24000};
    for (auto& g : in.groups)
        for (auto& o : g.options) o.qtys = {1, 1};
    auto saved = save(Tx(tx), "r", in, "s1");
    ASSERT_TRUE(saved);

    // s-a is archived and loses its prices; the product follows its first priced live size.
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, price_cents FROM product_size_price"),
              std::vector<std::string>{"s-b|4500"});
    // The product started at 3500, the price of s-a. With that size gone, the first live size that
    // has a price is s-b, at 4500.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT price_cents FROM product WHERE id = 'p'"), 4500);
    EXPECT_EQ(test::rows(tx.conn(), "SELECT archived_at FROM recipe_size WHERE id = 's-a'"),
              std::vector<std::string>{"777"});
    // A 0 leaves no grid row; the grid follows the size list.
    const auto venti = saved->sizes.at(1).id;
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, qty_milli FROM recipe_line_qty WHERE line_id = 'b-milk'"),
              std::vector<std::string>{"s-b|300000"});
    // Ordered by quantity because Venti's id is generated and would sort unpredictably; 18000
    // comes before 24000.
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, qty_milli FROM recipe_line_qty WHERE line_id = 'b-coffee' "
                                    "ORDER BY qty_milli"),
              (std::vector<std::string>{"s-b|18000", venti + "|24000"}));
    EXPECT_EQ(saved->prep_notes, "Steam the milk");
    // Venti has no price row of its own, yet the view lists 4500 for it, which is also the
    // product's own price.
    EXPECT_EQ(saved->products, (std::vector<cr::RecipeProduct>{{"p", "Latte", {4500, 4500}}}));
    // Rebuilds the view from a fresh load, so save cannot pass by echoing its input: what it
    // returns has to be what is stored.
    EXPECT_EQ(*saved, view(*load(Tx(tx), "r").value(), products_using(Tx(tx), *load(Tx(tx), "r").value()).value()));
    // The unconditioned join pairs each event with the single row of recipe 'r'. Expecting one row
    // therefore also proves that the save wrote exactly one event. Its payload must be the
    // returned view as JSON.
    EXPECT_EQ(test::rows(tx.conn(), "SELECT type, entity, entity_id, payload, device_id, staff_id, updated_at "
                                    "FROM event, recipe WHERE recipe.id = 'r'"),
              std::vector<std::string>{"recipe.updated|recipe|r|" + core::json::to_value(*saved).dump() +
                                       "|NULL|s1|777"});

    // Archived lines keep their grid rows; a product whose only priced size goes keeps its price.
    in.lines.pop_back();
    // Removing the last line above archives b-coffee, and leaving Venti out archives that size;
    // s-b stays through its id.
    in.sizes = {{"s-b", "Grande"}};
    resize_qtys(in);
    clock.set(888);
    ASSERT_TRUE(save(Tx(tx), "r", in, "s1"));
    // The two rows are the ones for s-b and Venti from the first save. Saving without the line
    // archives it but neither rewrites nor deletes its quantities.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_line_qty WHERE line_id = 'b-coffee'"), 2);
    // The id is unknown rather than absent: a single size without an id would take over s-b, and
    // the case of losing the only priced size would not arise. The lists already have one entry,
    // so they need no resizing.
    in.sizes = {{"s-new", "Other"}};
    ASSERT_TRUE(save(Tx(tx), "r", in, "s1"));
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM product_size_price"), 0);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT price_cents FROM product WHERE id = 'p'"), 4500);
    // One event for each successful save, and no more.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM event WHERE type = 'recipe.updated'"), 3);
}

// The four refused saves run in one transaction that is not dropped in between, so the zero counts
// at the end show that nothing was written, not that something was undone.
TEST_F(RecipeSave, RefusesBeforeWritingAnything) {
    auto tx = store.begin().value();
    // The archived ingredient sits in the very last option of the input. A save that checked rows
    // while writing them would already have changed the earlier ones by the time it got there.
    cr::RecipeInput dead_option = as_is();
    dead_option.groups[1].options[0].ingredient_id = "dead";
    cr::RecipeInput missing_line = as_is();
    missing_line.lines[0].ingredient_id = "nothing";
    EXPECT_EQ(save(Tx(tx), "r", dead_option, "s1").error(), RecipeError::of(RecipeError::Kind::UnknownIngredient));
    EXPECT_EQ(save(Tx(tx), "r", missing_line, "s1").error(), RecipeError::of(RecipeError::Kind::UnknownIngredient));
    // An archived recipe is refused exactly like one that does not exist.
    EXPECT_EQ(save(Tx(tx), "r-old", as_is(), "s1").error(), RecipeError::not_found("recipe"));
    EXPECT_EQ(save(Tx(tx), "none", as_is(), "s1").error(), RecipeError::not_found("recipe"));
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM event"), 0);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_line WHERE archived_at IS NOT NULL"), 0);
    // The seed has updated_at 0, so a 0 here means the recipe row itself was not touched.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT updated_at FROM recipe WHERE id = 'r'"), 0);
}

}  // namespace
}  // namespace tavlo::store::recipe

namespace tavlo::store::recipe {
namespace {

namespace cr = core::recipe;
namespace cm = core::menu;
using core::ThreeState;

// Seeds only what a page refers to; products and recipes are made by the calls under test. Seed,
// calls and checks all run in the member transaction.
class ProductPages : public test::StoreTest {
protected:
    // Writes through tx, so the seed is visible to the tests but disappears with the transaction.
    // There are two tax rates so that a chosen rate, 'low', can be told from the default, 'std'.
    void SetUp() override {
        test::exec(tx.conn(), R"sql(
            INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES
                ('main', 'General', 1, 0, 0), ('bar', 'Bar', 0, 0, 0);
            INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) VALUES
                ('milk', 'Milk', 'ml', 1000, 0, 0), ('coffee', 'Coffee', 'g', 40000, 0, 0),
                ('vanilla', 'Vanilla', 'ml', 5000, 0, 0), ('dead', 'Dead', 'g', 1, 0, 0);
            UPDATE ingredient SET archived_at = 1 WHERE id = 'dead';
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Coffee', '#000000', 0);
            INSERT INTO tax_rate (id, name, rate_bp, is_default, created_at) VALUES
                ('std', 'Std', 1600, 1, 0), ('low', 'Low', 800, 0, 0);
        )sql");
    }

    // A latte page: two sizes without ids, a base line and a syrup group.
    static cr::ProductPageParts latte() {
        cr::ProductPageParts in;
        in.product.category_id = "c";
        in.product.name = "Latte";
        in.product.price_cents = 3500;
        // Picks the rate that is not the default, so a page that ignored this field would be
        // noticed.
        in.product.tax_rate_id = ThreeState<std::string>::set("low");
        in.product.sku = "L-1";
        in.product.description = "Smooth";
        in.station_id = "bar";
        in.recipe.name = "Latte";
        in.recipe.prep_notes = "Steam";
        in.recipe.sizes = {{std::nullopt, "Chico"}, {std::nullopt, "Grande"}};
        in.recipe.lines = {{std::nullopt, "milk", {200000, 300000}, true, false, 0, 0},
                           {std::nullopt, "coffee", {18000, 18000}, false, false, 0, 0}};
        // One option uses an ingredient and costs 500 extra; the other is only a label, uses
        // nothing and is the default. Together they cover both kinds of option.
        cr::RecipeOptionInput vanilla;
        vanilla.ingredient_id = "vanilla";
        vanilla.qtys = {10000, 15000};
        vanilla.price_delta_cents = 500;
        cr::RecipeOptionInput plain;
        plain.label = "Sin jarabe";
        plain.qtys = {0, 0};
        plain.is_default = true;
        // Minimum 1 and maximum 1 ask for exactly one choice, which the default option can fill.
        in.recipe.groups = {{std::nullopt, "Jarabe", 1, 1, 0, {vanilla, plain}}};
        // One price for each size, in the order of the sizes; the first equals the product's own
        // price.
        in.prices_cents = {3500, 4500};
        return in;
    }

    // The page as read back, every row sent with its id.
    static cr::ProductPageParts parts_of(const cr::ProductPage& page) {
        // Turns a page into the input that would save it unchanged, so a test can alter one field
        // and know that the rest is the same.
        cr::ProductPageParts in;
        const cm::Product& p = page.product;
        in.product.category_id = p.category_id;
        in.product.name = p.name;
        in.product.price_cents = p.price_cents;
        // No rate has to be sent as cleared. Sent as missing it would mean "keep the stored rate",
        // and the input would no longer describe the page fully.
        in.product.tax_rate_id = p.tax_rate_id ? ThreeState<std::string>::set(*p.tax_rate_id)
                                               : ThreeState<std::string>::cleared();
        in.product.sku = p.sku;
        in.product.barcode = p.barcode;
        in.product.description = p.description;
        in.station_id = p.station_id;
        in.recipe = as_new_input(page.recipe, p.name);
        // as_new_input leaves out the row ids, so they are put back by position. This relies on it
        // keeping the number and order of sizes, lines, groups and options.
        for (std::size_t i = 0; i < page.recipe.sizes.size(); ++i) in.recipe.sizes[i].id = page.recipe.sizes[i].id;
        for (std::size_t i = 0; i < page.recipe.lines.size(); ++i) in.recipe.lines[i].id = page.recipe.lines[i].id;
        for (std::size_t g = 0; g < page.recipe.groups.size(); ++g) {
            in.recipe.groups[g].id = page.recipe.groups[g].id;
            for (std::size_t o = 0; o < page.recipe.groups[g].options.size(); ++o)
                in.recipe.groups[g].options[o].id = page.recipe.groups[g].options[o].id;
        }
        // The costing has one entry for each size in size order, which is the shape the price list
        // needs.
        for (const auto& c : page.costing) in.prices_cents.push_back(c.price_cents);
        return in;
    }

    // Lists events in the order written, as "type:staff". The coalesce matters because in SQL
    // joining text with NULL gives NULL, which would lose the type as well.
    static std::vector<std::string> event_types(Transaction& tx) {
        return test::column(tx.conn(), "SELECT type || ':' || coalesce(staff_id, '-') FROM event ORDER BY seq");
    }

    // Opened while the fixture is constructed, which is before SetUp runs and writes the seed
    // through it.
    Transaction tx = store.begin().value();
};

// Creates two pages that differ in whether the first size sends an id, since that decides if the
// size made along with the product is reused or replaced.
TEST_F(ProductPages, CreateTakesOverTheFirstSizeAndSavesThePage) {
    auto created = create_page(Tx(tx), latte(), "s1");
    ASSERT_TRUE(created) << (created ? "" : created.error().store_error() ? created.error().store_error()->to_string() : "");
    const cm::Product& p = created->product;
    EXPECT_EQ(p.name, "Latte");
    EXPECT_EQ(p.sort, 0);
    EXPECT_EQ(p.price_cents, 3500);
    EXPECT_EQ(p.tax_rate_id, "low");
    EXPECT_EQ(p.station_id, "bar");
    EXPECT_EQ(p.sku, "L-1");
    EXPECT_TRUE(p.available);
    EXPECT_TRUE(created->tracks_inventory);
    EXPECT_EQ(created->tracks_inventory, p.tracks_inventory);
    ASSERT_EQ(p.sizes.size(), 2u);
    EXPECT_EQ(p.sizes[0].price_cents, 3500);
    EXPECT_EQ(p.sizes[1].price_cents, 4500);
    EXPECT_EQ(created->recipe.prep_notes, "Steam");
    ASSERT_EQ(created->costing.size(), 2u);
    EXPECT_EQ(created->costing[1].size_id, p.sizes[1].id);
    EXPECT_EQ(created->costing[1].price_cents, 4500);
    // The unnamed size made with the product lives on as the first size: nothing was archived.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_size WHERE recipe_id = '" + *p.recipe_id + "'"), 2);
    // Creation writes product.created and then the same three events as a plain page save, in that
    // order.
    EXPECT_EQ(event_types(tx), (std::vector<std::string>{"product.created:s1", "product.updated:s1",
                                                         "recipe.updated:s1", "product.updated:s1"}));

    // A first size that already names an id is left to the page save: a new size replaces the old one.
    auto named = latte();
    // The first latte already holds the sku L-1, so this one goes without.
    named.product.name = "Mocha";
    named.product.sku.reset();
    named.recipe.sizes[0].id = "not-a-size";
    auto mocha = create_page(Tx(tx), named, "s1");
    ASSERT_TRUE(mocha);
    EXPECT_EQ(mocha->product.sort, 1);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_size WHERE archived_at IS NOT NULL AND recipe_id = '" +
                                          *mocha->product.recipe_id + "'"),
              1);
    // Reading the page back must give the same value that creation returned.
    EXPECT_EQ(page(Tx(tx), mocha->product.id).value(), *mocha);
}

// The three saves are a chain: each input is built from the page that the save before it returned.
TEST_F(ProductPages, SavingAPageWritesProductRecipeAndPricesTogether) {
    auto created = create_page(Tx(tx), latte(), "s1").value();
    const std::string id = created.product.id;
    // Sold out meanwhile; the page save must not bring it back.
    test::exec(tx.conn(), "UPDATE product SET available = 0 WHERE id = '" + id + "'");
    // Remembers how many events creation wrote, so that the check below can look at the ones added
    // by the next save alone.
    const auto before = event_types(tx).size();

    // Read back and saved as it is: the same rows, three more events.
    auto same = save_page(Tx(tx), id, parts_of(created), "s2");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->recipe.sizes, created.recipe.sizes);
    EXPECT_EQ(same->recipe.groups, created.recipe.groups);
    // The page in created was taken while the product was still available, and parts_of sends no
    // availability, so the stored 0 has to survive the save.
    EXPECT_FALSE(same->product.available);
    const auto types = event_types(tx);
    EXPECT_EQ(std::vector<std::string>(types.begin() + static_cast<long>(before), types.end()),
              (std::vector<std::string>{"product.updated:s2", "recipe.updated:s2", "product.updated:s2"}));

    // Only the second price changes; tax rate missing keeps it; absent codes clear them; a new name renames the recipe.
    auto edit = parts_of(*same);
    edit.prices_cents[1] = 4900;
    // Missing and cleared differ: missing keeps 'low' here, while the last save of this test sends
    // cleared and ends up with no rate.
    edit.product.tax_rate_id = ThreeState<std::string>::missing();
    edit.product.sku.reset();
    edit.product.description.reset();
    edit.station_id.reset();
    edit.product.name = "Café latte";
    edit.recipe.name = "Café latte";
    auto edited = save_page(Tx(tx), id, edit, "s2");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->product.price_cents, 3500);
    EXPECT_EQ(edited->product.sizes[1].price_cents, 4900);
    EXPECT_EQ(edited->product.tax_rate_id, "low");
    EXPECT_EQ(edited->product.sku, std::nullopt);
    EXPECT_EQ(edited->product.description, std::nullopt);
    EXPECT_EQ(edited->product.station_id, std::nullopt);
    EXPECT_EQ(edited->recipe.name, "Café latte");
    EXPECT_FALSE(edited->product.available);
    EXPECT_EQ(test::rows(tx.conn(), "SELECT price_cents FROM product_size_price WHERE product_id = '" + id +
                                        "' ORDER BY price_cents"),
              (std::vector<std::string>{"3500", "4900"}));

    // Removing a size leaves one price row; a cleared tax rate untaxes.
    auto smaller = parts_of(*edited);
    smaller.recipe.sizes.pop_back();
    // Quantity lists and prices are matched to sizes by position, so each of them loses its last
    // entry together with the size.
    for (auto& l : smaller.recipe.lines) l.qtys.pop_back();
    for (auto& g : smaller.recipe.groups)
        for (auto& o : g.options) o.qtys.pop_back();
    smaller.prices_cents = {3600};
    smaller.product.price_cents = 3600;
    smaller.product.tax_rate_id = ThreeState<std::string>::cleared();
    auto one = save_page(Tx(tx), id, smaller, "s2");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->product.tax_rate_id, std::nullopt);
    EXPECT_EQ(one->costing.size(), 1u);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM product_size_price WHERE product_id = '" + id + "'"), 1);
}

// The first refusals leave the product usable. After that its recipe is archived, then unlinked,
// and finally the product is archived, so these steps cannot change places.
TEST_F(ProductPages, PageErrors) {
    auto created = create_page(Tx(tx), latte(), "s1").value();
    const std::string id = created.product.id;
    using K = RecipeError::Kind;

    auto wrong_prices = parts_of(created);
    // Three prices for two sizes.
    wrong_prices.prices_cents.push_back(1);
    EXPECT_EQ(save_page(Tx(tx), id, wrong_prices, "s1").error().kind(), K::InvalidPrices);

    auto other = latte();
    other.product.name = "Other";
    other.product.sku.reset();
    other.product.barcode = "750";
    ASSERT_TRUE(create_page(Tx(tx), other, "s1"));
    auto taken = parts_of(created);
    taken.product.barcode = "750";
    auto refused = save_page(Tx(tx), id, taken, "s1");
    ASSERT_FALSE(refused);
    // An ASSERT and not an EXPECT, because the next line dereferences menu_error(), which needs an
    // error of this kind.
    ASSERT_EQ(refused.error().kind(), K::Menu);
    EXPECT_EQ(refused.error().menu_error()->kind(), menu::MenuError::Kind::BarcodeTaken);

    auto dead = parts_of(created);
    dead.recipe.groups[0].options[0].ingredient_id = "dead";
    EXPECT_EQ(save_page(Tx(tx), id, dead, "s1").error().kind(), K::UnknownIngredient);

    // Without a recipe, a page cannot be read or saved.
    test::exec(tx.conn(), "UPDATE recipe SET archived_at = 1 WHERE id = '" + *created.product.recipe_id + "'");
    EXPECT_EQ(page(Tx(tx), id).error(), RecipeError::not_found("recipe"));
    EXPECT_EQ(duplicate_page(Tx(tx), id, "s1").error(), RecipeError::not_found("recipe"));
    // The second way to be without a recipe: the link is gone, where before it led to an archived
    // recipe.
    test::exec(tx.conn(), "UPDATE product SET recipe_id = NULL WHERE id = '" + id + "'");
    EXPECT_EQ(save_page(Tx(tx), id, parts_of(created), "s1").error(), RecipeError::not_found("recipe"));

    // The recipe link is already NULL here, so an error about the product rather than the recipe
    // shows that the product is looked up first.
    test::exec(tx.conn(), "UPDATE product SET archived_at = 1 WHERE id = '" + id + "'");
    EXPECT_EQ(page(Tx(tx), id).error(), RecipeError::not_found("product"));
    EXPECT_EQ(duplicate_page(Tx(tx), id, "s1").error(), RecipeError::not_found("product"));
    // Saving reports the lost product as a wrapped menu error, whereas reading and duplicating
    // report it as a recipe error, so the two are compared with different values.
    EXPECT_EQ(save_page(Tx(tx), id, parts_of(created), "s1").error(),
              RecipeError(menu::MenuError::not_found("product")));
}

// Rows are counted only after the transaction is dropped: it is the drop, not create_page by
// itself, that this test relies on to undo a partial creation.
TEST_F(ProductPages, AFailedCreationLeavesNothingOnceDropped) {
    auto bad = latte();
    bad.recipe.lines[0].ingredient_id = "dead";
    EXPECT_EQ(create_page(Tx(tx), bad, "s1").error().kind(), RecipeError::Kind::UnknownIngredient);
    { Transaction dropped = std::move(tx); }
    // The transaction was moved into a local that ended at once, so tx cannot be used any more and
    // the fixture's own query does the reading. The three counts are joined as text, so 0, 0 and 0
    // read "000".
    EXPECT_EQ(query("SELECT (SELECT count(*) FROM product) || (SELECT count(*) FROM recipe) || "
                    "(SELECT count(*) FROM event)"),
              std::vector<std::string>{"000"});
}

TEST_F(ProductPages, DuplicateCopiesThePageIntoNewRows) {
    auto source_in = latte();
    // A default rate exists, so a copy made like a new product with no rate given could pick it
    // up. Clearing the rate on the source brings that case out.
    source_in.product.tax_rate_id = ThreeState<std::string>::cleared();
    // Gives the source a barcode as well as a sku, so the checks below can show that the copy
    // takes over neither code; a barcode in use is refused for a second product.
    source_in.product.barcode = "750";
    auto source = create_page(Tx(tx), source_in, "s1").value();

    auto copy = duplicate_page(Tx(tx), source.product.id, "s2");
    ASSERT_TRUE(copy);
    const cm::Product& p = copy->product;
    EXPECT_EQ(p.name, "Latte (copia)");
    EXPECT_EQ(copy->recipe.name, "Latte (copia)");
    EXPECT_EQ(p.category_id, "c");
    EXPECT_EQ(p.price_cents, 3500);
    EXPECT_EQ(p.tax_rate_id, std::nullopt) << "an untaxed source stays untaxed despite the default rate";
    EXPECT_EQ(p.description, "Smooth");
    EXPECT_EQ(p.station_id, "bar");
    EXPECT_EQ(p.sku, std::nullopt);
    EXPECT_EQ(p.barcode, std::nullopt);
    // The copy is placed after the source, which has sort 0 as the first product.
    EXPECT_EQ(p.sort, 1);
    EXPECT_EQ(copy->costing.size(), source.costing.size());
    for (std::size_t i = 0; i < copy->costing.size(); ++i) {
        EXPECT_EQ(copy->costing[i].price_cents, source.costing[i].price_cents);
        EXPECT_EQ(copy->costing[i].cost_cents, source.costing[i].cost_cents);
    }
    // The same recipe in new rows.
    EXPECT_EQ(as_new_input(copy->recipe, "x"), as_new_input(source.recipe, "x"));
    EXPECT_NE(p.recipe_id, source.product.recipe_id);
    // Gathers the row ids of both pages. An id shared between them would be stored once and make
    // the set too small.
    std::set<std::string> ids;
    for (const auto* page : {&source, &*copy}) {
        for (const auto& s : page->recipe.sizes) ids.insert(s.id);
        for (const auto& l : page->recipe.lines) ids.insert(l.id);
        for (const auto& g : page->recipe.groups) {
            ids.insert(g.id);
            for (const auto& o : g.options) ids.insert(o.id);
        }
    }
    // Each page has 2 sizes, 2 base lines, 1 group and 2 options, 7 ids in all, so two pages
    // without a shared row give 14.
    EXPECT_EQ(ids.size(), 2u * (2 + 2 + 1 + 2));
}

// The limit is 60 characters and the suffix " (copia)" takes 8 of them, which leaves 52 for the
// original name.
TEST(CopyName, FitsTheNameLimitInCharacters) {
    const std::string a52(52, 'a');
    // In UTF-8 each "é" takes two bytes, so this is 52 characters but 104 bytes. Cutting by bytes
    // would shorten it, while counting characters keeps it whole and drops only the "ü" added
    // below.
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 52; ++i) s += "é";
        return s;
    }();
    struct Case {
        std::string name;
        std::string expected;
    };
    // In the third case the cut at 52 falls right after the space. That space is dropped too, so
    // the result is 51 + 8 = 59 characters and has no double space. The last case fits exactly, 52
    // + 8 = 60, and must not be cut.
    const Case cases[] = {
        {"Latte", "Latte (copia)"},
        {std::string(60, 'x'), std::string(52, 'x') + " (copia)"},
        {std::string(51, 'x') + " " + std::string(8, 'y'), std::string(51, 'x') + " (copia)"},  // 59 characters
        {accented + "ü", accented + " (copia)"},
        {a52, a52 + " (copia)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy_name(c.name), c.expected) << c.name;
        EXPECT_LE(core::text::char_count(copy_name(c.name)), 60u);
    }
}

}  // namespace
}  // namespace tavlo::store::recipe
