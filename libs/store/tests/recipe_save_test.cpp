#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/recipe.hpp"
#include "test_util.hpp"

namespace tavlo::store::recipe {
namespace {

namespace cr = core::recipe;

// A latte in two sizes: milk and coffee as base lines, a syrup group with an
// ingredient, a bare and a labelled option, and an extras group.
class RecipeSave : public test::StoreTest {
protected:
    void SetUp() override {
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
        cr::RecipeInput in;
        in.name = "Latte";
        in.sizes = {{"s-a", "Chico"}, {"s-b", "Grande"}};
        in.lines = {{"b-milk", "milk", {200000, 300000}, true, false, 0, 0},
                    {"b-coffee", "coffee", {18000, 18000}, false, false, 0, 0}};
        const auto option = [](const char* id, std::optional<std::string> ingredient, std::optional<std::string> label,
                               std::vector<std::int64_t> qtys) {
            cr::RecipeOptionInput o;
            o.id = id;
            o.ingredient_id = std::move(ingredient);
            o.label = std::move(label);
            o.qtys = std::move(qtys);
            return o;
        };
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
        const std::size_t n = in.sizes.size();
        for (auto& line : in.lines) line.qtys.assign(n, 1000);
        for (auto& group : in.groups)
            for (auto& option : group.options) option.qtys.assign(n, 1000);
    }

    // The live rows of the recipe: ids of the fixture by name, new ones as "+".
    static std::string snapshot(Connection& conn) {
        static const std::set<std::string> known{"s-a",      "s-b",       "b-milk",    "b-coffee", "g-syrup",
                                                 "g-extra",  "o-vanilla", "o-caramel", "o-none",   "o-label",
                                                 "o-cream"};
        const auto name = [](const std::string& id) { return known.contains(id) ? id : std::string("+"); };
        const auto join = [&](const std::vector<std::string>& rows, auto&& format) {
            std::string out;
            for (const auto& row : rows) out += (out.empty() ? "" : " ") + format(row);
            return out;
        };
        const auto split = [](const std::string& row) {
            const auto bar = row.find('|');
            return std::pair(row.substr(0, bar), row.substr(bar + 1));
        };
        const auto pair = [&](const std::string& row) {
            auto [a, b] = split(row);
            return name(a) + ":" + b;
        };
        const auto group_pair = [&](const std::string& row) {
            auto [a, b] = split(row);
            return name(a) + ":" + name(b);
        };
        const std::string sizes = join(
            test::column(conn, "SELECT id FROM recipe_size WHERE recipe_id = 'r' AND archived_at IS NULL "
                               "ORDER BY sort, rowid"),
            name);
        const std::string base = join(test::rows(conn, "SELECT id, ingredient_id FROM recipe_line WHERE recipe_id = 'r' "
                                                       "AND group_id IS NULL AND archived_at IS NULL ORDER BY sort, rowid"),
                                      pair);
        const std::string groups = join(
            test::column(conn, "SELECT id FROM recipe_group WHERE recipe_id = 'r' AND archived_at IS NULL "
                               "ORDER BY sort, rowid"),
            name);
        const std::string options = join(
            test::rows(conn, "SELECT l.group_id, l.id FROM recipe_line l JOIN recipe_group g ON g.id = l.group_id "
                             "WHERE l.recipe_id = 'r' AND l.archived_at IS NULL AND g.archived_at IS NULL "
                             "ORDER BY g.sort, g.rowid, l.sort, l.rowid"),
            group_pair);
        return fmt::format("{} | {} | {} | {}", sizes, base, groups, options);
    }
};

TEST_F(RecipeSave, KeepsNewAndArchivesRowsByTheRules) {
    const std::string all_options =
        "g-syrup:o-vanilla g-syrup:o-caramel g-syrup:o-none g-syrup:o-label g-extra:o-cream";
    const std::string as_stored = "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup g-extra | " + all_options;
    struct Case {
        const char* name;
        std::function<void(cr::RecipeInput&)> edit;
        std::string expected;
    };
    const Case cases[] = {
        {"unchanged", [](cr::RecipeInput&) {}, as_stored},
        {"one size without id takes over the first live size",
         [](cr::RecipeInput& in) {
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
             in.lines[1].ingredient_id = "sugar";
             in.lines.insert(in.lines.begin(), cr::RecipeLineInput{"no-such-row", "coffee", {1, 1}, false, false, 0, 0});
         },
         "s-a s-b | +:coffee b-milk:milk b-coffee:sugar | g-syrup g-extra | " + all_options},
        {"reordered base lines",
         [](cr::RecipeInput& in) { std::swap(in.lines[0], in.lines[1]); },
         "s-a s-b | b-coffee:coffee b-milk:milk | g-syrup g-extra | " + all_options},
        {"a group without id matches by name in any letter case, with its options; the rest is archived",
         [](cr::RecipeInput& in) {
             in.groups.pop_back();
             auto& g = in.groups[0];
             g.id.reset();
             g.name = "JARABE";
             g.options.erase(g.options.begin() + 1);
             for (auto& o : g.options) o.id.reset();
         },
         "s-a s-b | b-milk:milk b-coffee:coffee | g-syrup | g-syrup:o-vanilla g-syrup:o-none g-syrup:o-label"},
        {"a group of another name is new, and so are all its options",
         [](cr::RecipeInput& in) {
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
        auto saved = save(Db(tx), "r", in, "s1");
        ASSERT_TRUE(saved) << c.name << ": " << (saved.error().store_error() ? saved.error().store_error()->to_string() : "");
        EXPECT_EQ(snapshot(tx.conn()), c.expected) << c.name;
        // Sort runs 0, 1, 2 ... in input order.
        EXPECT_EQ(test::column(tx.conn(), "SELECT group_concat(sort, ',') FROM (SELECT sort FROM recipe_size "
                                          "WHERE recipe_id = 'r' AND archived_at IS NULL ORDER BY sort)"),
                  std::vector<std::string>{in.sizes.size() == 1 ? "0" : "0,1"})
            << c.name;
        EXPECT_EQ(saved->lines.size(), in.lines.size()) << c.name;
    }
}

TEST_F(RecipeSave, RewritesGridsAndPricesAndAnnouncesTheView) {
    core::id::ScopedTestClock clock(777);
    auto tx = store.begin().value();
    cr::RecipeInput in = as_is();
    in.prep_notes = "Steam the milk";
    in.sizes = {{"s-b", "Grande"}, {std::nullopt, "Venti"}};  // s-a goes
    in.lines[0].qtys = {300000, 0};
    in.lines[1].qtys = {18000, 24000};
    for (auto& g : in.groups)
        for (auto& o : g.options) o.qtys = {1, 1};
    auto saved = save(Db(tx), "r", in, "s1");
    ASSERT_TRUE(saved);

    // s-a is archived and loses its prices; the product follows its first priced live size.
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, price_cents FROM product_size_price"),
              std::vector<std::string>{"s-b|4500"});
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT price_cents FROM product WHERE id = 'p'"), 4500);
    EXPECT_EQ(test::rows(tx.conn(), "SELECT archived_at FROM recipe_size WHERE id = 's-a'"),
              std::vector<std::string>{"777"});
    // A 0 leaves no grid row; the grid follows the size list.
    const auto venti = saved->sizes.at(1).id;
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, qty_milli FROM recipe_line_qty WHERE line_id = 'b-milk'"),
              std::vector<std::string>{"s-b|300000"});
    EXPECT_EQ(test::rows(tx.conn(), "SELECT size_id, qty_milli FROM recipe_line_qty WHERE line_id = 'b-coffee' "
                                    "ORDER BY qty_milli"),
              (std::vector<std::string>{"s-b|18000", venti + "|24000"}));
    EXPECT_EQ(saved->prep_notes, "Steam the milk");
    EXPECT_EQ(saved->products, (std::vector<cr::RecipeProduct>{{"p", "Latte", {4500, 4500}}}));
    EXPECT_EQ(*saved, view(*load(Db(tx), "r").value(), products_using(Db(tx), *load(Db(tx), "r").value()).value()));
    EXPECT_EQ(test::rows(tx.conn(), "SELECT type, entity, entity_id, payload, device_id, staff_id, updated_at "
                                    "FROM event, recipe WHERE recipe.id = 'r'"),
              std::vector<std::string>{"recipe.updated|recipe|r|" + core::json::to_value(*saved).dump() +
                                       "|NULL|s1|777"});

    // Archived lines keep their grid rows; a product whose only priced size goes keeps its price.
    in.lines.pop_back();
    in.sizes = {{"s-b", "Grande"}};
    resize_qtys(in);
    clock.set(888);
    ASSERT_TRUE(save(Db(tx), "r", in, "s1"));
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_line_qty WHERE line_id = 'b-coffee'"), 2);
    in.sizes = {{"s-new", "Other"}};
    ASSERT_TRUE(save(Db(tx), "r", in, "s1"));
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM product_size_price"), 0);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT price_cents FROM product WHERE id = 'p'"), 4500);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM event WHERE type = 'recipe.updated'"), 3);
}

TEST_F(RecipeSave, RefusesBeforeWritingAnything) {
    auto tx = store.begin().value();
    cr::RecipeInput dead_option = as_is();
    dead_option.groups[1].options[0].ingredient_id = "dead";
    cr::RecipeInput missing_line = as_is();
    missing_line.lines[0].ingredient_id = "nothing";
    EXPECT_EQ(save(Db(tx), "r", dead_option, "s1").error(), RecipeError::of(RecipeError::Kind::UnknownIngredient));
    EXPECT_EQ(save(Db(tx), "r", missing_line, "s1").error(), RecipeError::of(RecipeError::Kind::UnknownIngredient));
    EXPECT_EQ(save(Db(tx), "r-old", as_is(), "s1").error(), RecipeError::not_found("recipe"));
    EXPECT_EQ(save(Db(tx), "none", as_is(), "s1").error(), RecipeError::not_found("recipe"));
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM event"), 0);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM recipe_line WHERE archived_at IS NOT NULL"), 0);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT updated_at FROM recipe WHERE id = 'r'"), 0);
}

}  // namespace
}  // namespace tavlo::store::recipe
