#include "tavlo/store/stock.hpp"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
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

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The ingredients one call has used, as first read (stock before the call's
// first movement on them), ascending by id.
using Touched = std::map<std::string, Ingredient>;

// The unit cost a movement of the ingredient is valued at: the cost as first
// read in this call; none when the ingredient is not live.
Result<std::optional<std::int64_t>> touch(Connection& tx, Touched& touched, const std::string& ingredient_id) {
    if (auto it = touched.find(ingredient_id); it != touched.end()) return it->second.cost_microcents;
    auto ing = inventory::get(tx, ingredient_id);
    if (!ing) return std::unexpected(ing.error());
    if (!*ing) return std::nullopt;
    const std::int64_t cost = (*ing)->cost_microcents;
    touched.emplace(ingredient_id, std::move(**ing));
    return cost;
}

// Claims a line's stock for this caller: true when this call set
// `stock_deducted_at`, false when the line had taken stock already.
Result<bool> claim(Connection& tx, std::string_view item_id, std::int64_t at) {
    auto changed = tx.execute("UPDATE order_item SET stock_deducted_at = ? WHERE id = ? AND stock_deducted_at IS NULL",
                              at, item_id);
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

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

std::expected<Usage, Error> item_usage(Db db, const ItemForStock& item) {
    return db.with([&](Connection& conn) -> Result<Usage> {
        auto sized = recipe::sized_for_item(conn, item.product_id, item.recipe_size_id);
        if (!sized) return std::unexpected(sized.error());
        auto choices = orders::choices_of(conn, item.id);
        if (!choices) return std::unexpected(choices.error());
        return core::recipe::deduction(*sized, choices->changes, choices->options, item.quantity);
    });
}

std::expected<Usage, Error> needs(Db db, const std::vector<std::string>& item_ids) {
    return db.with([&](Connection& conn) -> Result<Usage> {
        auto items = items_to_deduct(conn, item_ids);
        if (!items) return std::unexpected(items.error());
        Usage total;
        for (const auto& item : *items) {
            auto usage = item_usage(conn, item);
            if (!usage) return std::unexpected(usage.error());
            for (const auto& [ingredient_id, milli] : *usage) {
                auto& sum = total[ingredient_id];
                sum = saturating_add(sum, milli);
            }
        }
        return total;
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

// ---------------------------------------------------------------- deduction

std::expected<std::vector<std::string>, Error> deduct(Connection& tx, const std::vector<std::string>& item_ids,
                                                      const InventorySettings& settings,
                                                      const std::optional<std::string>& staff_id) {
    const std::int64_t claimed_at = id::now_ms();
    Touched touched;
    std::vector<std::string> marked;
    auto items = items_to_deduct(tx, item_ids);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
        // Lost claim: the line took stock already (listed twice, or taken
        // by another path since it was read).
        auto won = claim(tx, item.id, claimed_at);
        if (!won) return std::unexpected(won.error());
        if (!*won || !settings.enabled) continue;
        auto usage = item_usage(tx, item);
        if (!usage) return std::unexpected(usage.error());
        for (const auto& [ingredient_id, milli] : *usage) {
            auto cost = touch(tx, touched, ingredient_id);
            if (!cost) return std::unexpected(cost.error());
            auto moved = inventory::record_movement(
                tx, {ingredient_id, -milli, inventory::Reason::sale, *cost, item.id, staff_id, std::nullopt});
            if (!moved) return std::unexpected(moved.error());
        }
    }
    for (const auto& [ingredient_id, before] : touched) {
        auto after = inventory::after_change(tx, before, staff_id);
        if (!after) return std::unexpected(after.error());
        if (after->on_hand_milli > 0 || !after->auto_86.value_or(settings.auto_86)) continue;
        auto products = auto_86(tx, ingredient_id, staff_id);
        if (!products) return std::unexpected(products.error());
        marked.insert(marked.end(), products->begin(), products->end());
    }
    return marked;
}

// ---------------------------------------------------------------- voided lines

std::expected<void, Error> undo_item(Connection& tx, std::string_view item_id, bool made,
                                     const std::optional<std::string>& staff_id, const InventorySettings& settings) {
    auto st = tx.query("SELECT product_id, quantity, stock_deducted_at, recipe_size_id FROM order_item WHERE id = ?",
                       item_id);
    if (!st) return std::unexpected(st.error());
    auto found = st->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    auto product = text_column(*st, 0);
    if (!product) return std::unexpected(product.error());
    auto quantity = int_column(*st, 1);
    if (!quantity) return std::unexpected(quantity.error());
    auto deducted = inventory::detail::opt_int_column(*st, 2);
    if (!deducted) return std::unexpected(deducted.error());
    auto size = opt_text_column(*st, 3);
    if (!size) return std::unexpected(size.error());
    st->reset();
    const ItemForStock item{std::string(item_id), std::move(*product), *quantity, std::move(*size)};

    struct Planned {
        std::string ingredient_id;
        std::int64_t delta_milli;
        inventory::Reason reason;
    };
    std::vector<Planned> plan;
    if (*deducted) {
        // What the sale took and no void has given back yet: a line's stock
        // is settled once, however often its void is repeated.
        auto sold = tx.query(
            "SELECT ingredient_id, -SUM(delta_milli) FROM inventory_movement "
            "WHERE order_item_id = ? AND reason IN ('sale', 'void_return') "
            "GROUP BY ingredient_id HAVING -SUM(delta_milli) > 0 ORDER BY ingredient_id",
            item_id);
        if (!sold) return std::unexpected(sold.error());
        for (;;) {
            auto row = sold->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto ingredient_id = text_column(*sold, 0);
            if (!ingredient_id) return std::unexpected(ingredient_id.error());
            auto milli = int_column(*sold, 1);
            if (!milli) return std::unexpected(milli.error());
            plan.push_back({*ingredient_id, *milli, inventory::Reason::void_return});
            if (made) plan.push_back({std::move(*ingredient_id), -*milli, inventory::Reason::waste});
        }
    } else if (made && settings.enabled) {
        // Made but never sold through stock: claim it so no later
        // deduction takes it again, and write off what went into it.
        auto won = claim(tx, item_id, id::now_ms());
        if (!won) return std::unexpected(won.error());
        if (*won) {
            auto usage = item_usage(tx, item);
            if (!usage) return std::unexpected(usage.error());
            for (const auto& [ingredient_id, milli] : *usage)
                plan.push_back({ingredient_id, -milli, inventory::Reason::waste});
        }
    }

    Touched touched;
    for (const auto& m : plan) {
        auto cost = touch(tx, touched, m.ingredient_id);
        if (!cost) return std::unexpected(cost.error());
        auto moved = inventory::record_movement(
            tx, {m.ingredient_id, m.delta_milli, m.reason, *cost, item.id, staff_id, std::string("void")});
        if (!moved) return std::unexpected(moved.error());
    }
    for (const auto& [ingredient_id, before] : touched)
        if (auto after = inventory::after_change(tx, before, staff_id); !after) return std::unexpected(after.error());
    return {};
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
