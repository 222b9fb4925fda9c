#include <algorithm>

#include "column_reader.hpp"
#include "tavlo/store/recipe.hpp"
#include "try.hpp"

namespace tavlo::store::recipe {

namespace cr = core::recipe;
using detail::Columns;

Result<cr::SizedRecipe> sized_for_item(Db db, std::string_view product_id,
                                       const std::optional<std::string>& size_id) {
    return db.with([&](Connection& conn) -> Result<cr::SizedRecipe> {
        TAVLO_TRY(auto st, conn.query("SELECT recipe_id FROM product WHERE id = ?", product_id));
        TAVLO_TRY(auto row, detail::decode_first(st, [](Columns& c) { return c.opt_text("recipe_id"); }));
        if (!row || !*row) return cr::SizedRecipe{};
        const std::string recipe_id = std::move(**row);
        TAVLO_TRY(auto loaded, load(conn, recipe_id));
        if (!loaded || loaded->sizes.empty()) return cr::SizedRecipe{};
        const Loaded& recipe = *loaded;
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
    return db.with([&](Connection& conn) -> Result<std::vector<std::string>> {
        TAVLO_TRY(auto st,
                  conn.query("SELECT p.id, p.recipe_id FROM product p "
                             "WHERE p.available = 1 AND p.archived_at IS NULL AND EXISTS (SELECT 1 FROM recipe_line l "
                             "WHERE l.recipe_id = p.recipe_id AND l.archived_at IS NULL AND l.ingredient_id = ?) "
                             "ORDER BY p.rowid",
                             ingredient_id));
        TAVLO_TRY(auto candidates,
                  detail::decode_rows(st, [](Columns& c) { return std::pair(c.text("id"), c.text("recipe_id")); }));
        if (candidates.empty()) return std::vector<std::string>{};
        TAVLO_TRY(auto sold_out, out_of_stock(conn));
        std::vector<std::string> out;
        for (const auto& [product_id, recipe_id] : candidates) {
            TAVLO_TRY(auto loaded, load(conn, recipe_id));
            if (!loaded) continue;
            if (base_needs(*loaded, ingredient_id) || group_needs(*loaded, ingredient_id, sold_out))
                out.push_back(product_id);
        }
        return out;
    });
}

}  // namespace tavlo::store::recipe
