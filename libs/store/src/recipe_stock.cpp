/*
 * Answers two stock questions from a product's stored recipe: what the recipe comes to at one
 * size, and which products cannot be made without a given ingredient. For the second, SQL narrows
 * the products to candidates, then each recipe is loaded and judged by its fixed lines and its
 * required groups. Every load runs on the connection the query already holds.
 */
#include <algorithm>

#include "tavlo/store/recipe.hpp"

namespace tavlo::store::recipe {

namespace cr = core::recipe;

Result<cr::SizedRecipe> sized_for_item(Db db, std::string_view product_id,
                                       const std::optional<std::string>& size_id) {
    return db.with([&](Connection& conn) -> std::expected<cr::SizedRecipe, Error> {
        auto st = conn.query("SELECT recipe_id FROM product WHERE id = ?", product_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // No product row, no linked recipe, a recipe that does not load and one without sizes all
        // give an empty SizedRecipe, not an error.
        if (!*row || st->is_null(0)) return cr::SizedRecipe{};
        const std::string recipe_id = st->text(0);
        auto loaded = load(conn, recipe_id);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded || (*loaded)->sizes.empty()) return cr::SizedRecipe{};
        const Loaded& recipe = **loaded;
        // The first size is the default, and it also stands in when size_id matches no loaded
        // size.
        const SizeRow* size = &recipe.sizes.front();
        if (size_id)
            for (const auto& s : recipe.sizes)
                if (s.id == *size_id) {
                    size = &s;
                    break;
                }
        return recipe.sized(size->id);
    });
}

namespace {

// A fixed base line of the ingredient that some live size uses.
bool base_needs(const Loaded& recipe, std::string_view ingredient_id) {
    for (const auto& line : recipe.lines) {
        if (line.group_id || line.removable || line.ingredient_id != ingredient_id) continue;
        // One size with a positive quantity is enough: 0 in the small and 50 in the large still
        // counts.
        for (const auto& size : recipe.sizes)
            if (recipe.qty(line.id, size.id) > 0) return true;
    }
    return false;
}

// A required group that offers the ingredient and nothing still in stock.
// A plain label option keeps its group choosable.
bool group_needs(const Loaded& recipe, std::string_view ingredient_id, const std::vector<std::string>& sold_out) {
    for (const auto& group : recipe.groups) {
        if (group.min_select <= 0) continue;
        bool offers = false;
        // The asked ingredient's own options are skipped without a stock check, so the answer is
        // as if it had run out. With options A and B and min_select 1, asking for A gives true if
        // B is sold out and false if B is in stock.
        bool all_gone = true;
        for (const auto& line : recipe.lines) {
            if (line.group_id != group.id) continue;
            if (line.ingredient_id == ingredient_id) {
                offers = true;
                continue;
            }
            if (!line.ingredient_id ||
                std::find(sold_out.begin(), sold_out.end(), *line.ingredient_id) == sold_out.end())
                all_gone = false;
        }
        if (offers && all_gone) return true;
    }
    return false;
}

}  // namespace

Result<std::vector<std::string>> products_needing(Db db, std::string_view ingredient_id) {
    return db.with([&](Connection& conn) -> std::expected<std::vector<std::string>, Error> {
        auto st = conn.query(
            "SELECT p.id, p.recipe_id FROM product p "
            "WHERE p.available = 1 AND p.archived_at IS NULL AND EXISTS (SELECT 1 FROM recipe_line l "
            "WHERE l.recipe_id = p.recipe_id AND l.archived_at IS NULL AND l.ingredient_id = ?) "
            "ORDER BY p.rowid",
            ingredient_id);
        if (!st) return std::unexpected(st.error());
        // The rows are copied out first, so the product query is finished before other queries run
        // on the connection.
        std::vector<std::pair<std::string, std::string>> candidates;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            candidates.emplace_back(st->text(0), st->text(1));
        }
        if (candidates.empty()) return std::vector<std::string>{};
        auto sold_out = out_of_stock(conn);
        if (!sold_out) return std::unexpected(sold_out.error());
        std::vector<std::string> out;
        for (const auto& [product_id, recipe_id] : candidates) {
            auto loaded = load(conn, recipe_id);
            if (!loaded) return std::unexpected(loaded.error());
            if (!*loaded) continue;
            // The SQL only proves that some live line names the ingredient; that line may be
            // removable or replaceable.
            if (base_needs(**loaded, ingredient_id) || group_needs(**loaded, ingredient_id, *sold_out))
                out.push_back(product_id);
        }
        return out;
    });
}

}  // namespace tavlo::store::recipe
