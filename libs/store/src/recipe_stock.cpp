#include "tavlo/store/recipe.hpp"

namespace tavlo::store::recipe {

namespace cr = core::recipe;

std::expected<cr::SizedRecipe, Error> sized_for_item(Db db, std::string_view product_id,
                                                     const std::optional<std::string>& size_id) {
    return db.with([&](Connection& conn) -> std::expected<cr::SizedRecipe, Error> {
        auto st = conn.query("SELECT recipe_id FROM product WHERE id = ?", product_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || st->is_null(0)) return cr::SizedRecipe{};
        const std::string recipe_id = st->text(0);
        auto loaded = load(conn, recipe_id);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded || (*loaded)->sizes.empty()) return cr::SizedRecipe{};
        const Loaded& recipe = **loaded;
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

}  // namespace tavlo::store::recipe
