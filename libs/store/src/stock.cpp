#include "tavlo/store/stock.hpp"

#include <limits>
#include <map>
#include <utility>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/recipe.hpp"
#include "inventory_support.hpp"

namespace tavlo::store::stock {

namespace id = core::id;
using core::inventory::Ingredient;
using inventory::detail::int_column;
using inventory::detail::opt_text_column;
using inventory::detail::text_column;

namespace {

template <class T>
using Result = std::expected<T, Error>;

}  // namespace

// ---------------------------------------------------------------- usage

std::expected<std::vector<ItemForStock>, Error> items_to_deduct(Db db, const std::vector<std::string>& item_ids) {
    return db.with([&](Connection& conn) -> Result<std::vector<ItemForStock>> {
        std::vector<ItemForStock> out;
        for (const auto& item_id : item_ids) {
            auto st = conn.query(
                "SELECT id, product_id, quantity, recipe_size_id FROM order_item "
                "WHERE id = ? AND stock_deducted_at IS NULL AND voided_at IS NULL",
                item_id);
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) continue;
            auto iid = text_column(*st, 0);
            if (!iid) return std::unexpected(iid.error());
            auto product = text_column(*st, 1);
            if (!product) return std::unexpected(product.error());
            auto quantity = int_column(*st, 2);
            if (!quantity) return std::unexpected(quantity.error());
            auto size = opt_text_column(*st, 3);
            if (!size) return std::unexpected(size.error());
            out.push_back(ItemForStock{std::move(*iid), std::move(*product), *quantity, std::move(*size)});
        }
        return out;
    });
}

std::expected<std::vector<Shortage>, Error> shortages(Db db, const Usage& need, const InventorySettings& settings) {
    return db.with([&](Connection& conn) -> Result<std::vector<Shortage>> {
        std::vector<Shortage> out;
        for (const auto& [ingredient_id, needed] : need) {
            auto ing = inventory::get(conn, ingredient_id);
            if (!ing) return std::unexpected(ing.error());
            if (!*ing) continue;
            const Ingredient& i = **ing;
            // Compared rather than subtracted: a deep negative on-hand and a
            // huge need must not wrap.
            if (needed <= i.on_hand_milli) continue;
            out.push_back(Shortage{i.id, i.name, i.base_unit, i.on_hand_milli, needed,
                                   i.stock_policy.value_or(settings.stock_policy)});
        }
        return out;
    });
}

// ---------------------------------------------------------------- automatic sold-out

std::expected<std::vector<std::string>, Error> auto_86(Connection& tx, std::string_view ingredient_id,
                                                       const std::optional<std::string>& staff_id) {
    auto products = recipe::products_needing(tx, ingredient_id);
    if (!products) return std::unexpected(products.error());
    for (const auto& product_id : *products) {
        auto up = tx.execute("UPDATE product SET available = 0, updated_at = ? WHERE id = ?", id::now_ms(), product_id);
        if (!up) return std::unexpected(up.error());
        const nlohmann::json payload{{"available", false},
                                     {"id", product_id},
                                     {"ingredientId", std::string(ingredient_id)},
                                     {"reason", "auto_86"}};
        if (auto e = inventory::detail::append_event(tx, "product.availability", "product", product_id, payload,
                                                     staff_id);
            !e)
            return std::unexpected(e.error());
    }
    return std::move(*products);
}

}  // namespace tavlo::store::stock
