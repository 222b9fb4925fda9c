/*
 * Takes ingredients out of stock for order lines, settles the stock of voided lines and marks
 * products sold out when an ingredient runs out. A line is claimed through stock_deducted_at
 * before its usage is worked out, which keeps it from being deducted twice. deduct and undo_item
 * share one pattern: record the movements, remember each live ingredient as it was before the
 * first of them, then call inventory::after_change once per ingredient. needs and shortages answer
 * beforehand what a set of lines would take and what is missing, without writing anything.
 */
#include "tavlo/store/stock.hpp"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/recipe.hpp"
#include "column_reader.hpp"
#include "tavlo/store/events.hpp"
#include "try.hpp"

namespace tavlo::store::stock {

namespace id = core::id;
using core::inventory::Ingredient;
using detail::Columns;

namespace {

// An overflow needs two operands of the same sign, so the sign of b alone tells which limit was
// passed: the maximum plus 1 stays at the maximum.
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
    // Later movements in the call reuse the first cost, even if the ingredient has changed since.
    if (auto it = touched.find(ingredient_id); it != touched.end()) return it->second.cost_microcents;
    TAVLO_TRY(auto ing, inventory::get(tx, ingredient_id));
    // Not remembered in touched, so the closing after_change loops skip an ingredient that is not
    // live.
    if (!ing) return std::nullopt;
    const std::int64_t cost = ing->cost_microcents;
    touched.emplace(ingredient_id, std::move(*ing));
    return cost;
}

// Claims a line's stock for this caller: true when this call set
// `stock_deducted_at`, false when the line had taken stock already.
Result<bool> claim(Connection& tx, std::string_view item_id, std::int64_t at) {
    // Test and write are one statement, so of two claims on a line just one changes a row. An
    // unknown id changes none and reads as not won.
    TAVLO_TRY(auto changed,
              tx.execute("UPDATE order_item SET stock_deducted_at = ? WHERE id = ? AND stock_deducted_at IS NULL", at,
                         item_id));
    return changed == 1;
}

}  // namespace

// ---------------------------------------------------------------- usage

Result<std::vector<ItemForStock>> items_to_deduct(Db db, const std::vector<std::string>& item_ids) {
    // Keeps the order of the ids given and silently drops lines that are unknown, voided or
    // already deducted.
    return db.with([&](Connection& conn) -> Result<std::vector<ItemForStock>> {
        std::vector<ItemForStock> out;
        for (const auto& item_id : item_ids) {
            TAVLO_TRY(auto st, conn.query("SELECT id, product_id, quantity, recipe_size_id FROM order_item "
                                          "WHERE id = ? AND stock_deducted_at IS NULL AND voided_at IS NULL",
                                          item_id));
            TAVLO_TRY(auto item, detail::decode_first(st, [](Columns& c) {
                          return ItemForStock{c.text("id"), c.text("product_id"), c.int64("quantity"),
                                              c.opt_text("recipe_size_id")};
                      }));
            if (item) out.push_back(std::move(*item));
        }
        return out;
    });
}

// Works from the recipe and choices as stored now, not from past movements. That is why undo_item
// reads the movements instead for a line that was already deducted.
Result<Usage> item_usage(Db db, const ItemForStock& item) {
    return db.with([&](Connection& conn) -> Result<Usage> {
        TAVLO_TRY(auto sized, recipe::sized_for_item(conn, item.product_id, item.recipe_size_id));
        TAVLO_TRY(auto choices, orders::choices_of(conn, item.id));
        return core::recipe::deduction(sized, choices.changes, choices.options, item.quantity);
    });
}

Result<Usage> needs(Db db, const std::vector<std::string>& item_ids) {
    return db.with([&](Connection& conn) -> Result<Usage> {
        TAVLO_TRY(auto items, items_to_deduct(conn, item_ids));
        Usage total;
        for (const auto& item : items) {
            TAVLO_TRY(auto usage, item_usage(conn, item));
            for (const auto& [ingredient_id, milli] : usage) {
                auto& sum = total[ingredient_id];
                // Lines sharing an ingredient add up: 1500 and 500 give 2000. A sum too large
                // stays at the limit instead of wrapping into a negative need.
                sum = saturating_add(sum, milli);
            }
        }
        return total;
    });
}

// Lists what is missing together with the policy that applies, and leaves the decision to the
// caller. Ingredients that are not live are skipped.
Result<std::vector<Shortage>> shortages(Db db, const Usage& need, const InventorySettings& settings) {
    return db.with([&](Connection& conn) -> Result<std::vector<Shortage>> {
        std::vector<Shortage> out;
        for (const auto& [ingredient_id, needed] : need) {
            TAVLO_TRY(auto ing, inventory::get(conn, ingredient_id));
            if (!ing) continue;
            const Ingredient& i = *ing;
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

Result<std::vector<std::string>> deduct(Tx db, const std::vector<std::string>& item_ids,
                                        const InventorySettings& settings,
                                        const std::optional<std::string>& staff_id) {
    // Returns the ids of the products marked sold out. A product that needs two ingredients which
    // both ran out appears twice.
    Connection& tx = db.conn();
    const std::int64_t claimed_at = id::now_ms();
    Touched touched;
    std::vector<std::string> marked;
    TAVLO_TRY(auto items, items_to_deduct(tx, item_ids));
    for (const auto& item : items) {
        // Lost claim: the line took stock already (listed twice, or taken
        // by another path since it was read).
        TAVLO_TRY(auto won, claim(tx, item.id, claimed_at));
        // The claim comes before this check, so lines handled while stock keeping is off count as
        // settled and are not deducted once it is switched on.
        if (!won || !settings.enabled) continue;
        TAVLO_TRY(auto usage, item_usage(tx, item));
        for (const auto& [ingredient_id, milli] : usage) {
            TAVLO_TRY(auto cost, touch(tx, touched, ingredient_id));
            TAVLO_TRY_VOID(inventory::record_movement(
                db, {ingredient_id, -milli, inventory::Reason::sale, cost, item.id, staff_id, std::nullopt}));
        }
    }
    // Runs after all lines, so each ingredient is judged once on its final stock and not after
    // every movement.
    for (const auto& [ingredient_id, before] : touched) {
        TAVLO_TRY(auto after, inventory::after_change(db, before, staff_id));
        // Zero on hand already counts as run out. The ingredient's own auto_86 value overrides the
        // general setting.
        if (after.on_hand_milli > 0 || !after.auto_86.value_or(settings.auto_86)) continue;
        TAVLO_TRY(auto products, auto_86(db, ingredient_id, staff_id));
        marked.insert(marked.end(), products.begin(), products.end());
    }
    return marked;
}

// ---------------------------------------------------------------- voided lines

Result<void> undo_item(Tx db, std::string_view item_id, bool made,
                       const std::optional<std::string>& staff_id, const InventorySettings& settings) {
    // Settles a voided line. Unless made is set, the stock taken goes back; with made it is booked
    // as waste. An unknown line is a success with nothing done.
    Connection& tx = db.conn();
    TAVLO_TRY(auto st,
              tx.query("SELECT product_id, quantity, stock_deducted_at, recipe_size_id FROM order_item WHERE id = ?",
                       item_id));
    struct Line {
        ItemForStock item;
        std::optional<std::int64_t> deducted;
    };
    TAVLO_TRY(auto found, detail::decode_first(st, [&](Columns& c) {
                  return Line{ItemForStock{std::string(item_id), c.text("product_id"), c.int64("quantity"),
                                           c.opt_text("recipe_size_id")},
                              c.opt_int64("stock_deducted_at")};
              }));
    st.reset();
    if (!found) return {};
    const ItemForStock item = std::move(found->item);
    const bool deducted = found->deducted.has_value();

    struct Planned {
        std::string ingredient_id;
        std::int64_t delta_milli;
        inventory::Reason reason;
    };
    std::vector<Planned> plan;
    // settings.enabled is not asked here: stock that was taken goes back even if stock keeping is
    // off by now. A line claimed while it was off has no movements, so the plan stays empty.
    if (deducted) {
        // What the sale took and no void has given back yet: a line's stock
        // is settled once, however often its void is repeated.
        TAVLO_TRY(auto sold, tx.query("SELECT ingredient_id, -SUM(delta_milli) AS milli FROM inventory_movement "
                                      "WHERE order_item_id = ? AND reason IN ('sale', 'void_return') "
                                      "GROUP BY ingredient_id HAVING -SUM(delta_milli) > 0 ORDER BY ingredient_id",
                                      item_id));
        TAVLO_TRY(auto taken, detail::decode_rows(sold, [](Columns& c) {
                      return std::pair(c.text("ingredient_id"), c.int64("milli"));
                  }));
        for (auto& [ingredient_id, milli] : taken) {
            // The id is copied here and moved just below, so these two lines cannot trade places.
            // Return and waste cancel out in quantity, but the loss is then booked as waste and no
            // longer as a sale.
            plan.push_back({ingredient_id, milli, inventory::Reason::void_return});
            if (made) plan.push_back({std::move(ingredient_id), -milli, inventory::Reason::waste});
        }
    } else if (made && settings.enabled) {
        // Made but never sold through stock: claim it so no later
        // deduction takes it again, and write off what went into it.
        TAVLO_TRY(auto won, claim(tx, item_id, id::now_ms()));
        // A repeated void finds the line claimed but without a sale movement, so the waste is
        // written once.
        if (won) {
            TAVLO_TRY(auto usage, item_usage(tx, item));
            for (const auto& [ingredient_id, milli] : usage)
                plan.push_back({ingredient_id, -milli, inventory::Reason::waste});
        }
    }

    Touched touched;
    for (const auto& m : plan) {
        TAVLO_TRY(auto cost, touch(tx, touched, m.ingredient_id));
        TAVLO_TRY_VOID(inventory::record_movement(
            db, {m.ingredient_id, m.delta_milli, m.reason, cost, item.id, staff_id, std::string("void")}));
    }
    // Unlike deduct, this ignores the resulting stock and marks no product sold out.
    for (const auto& [ingredient_id, before] : touched) TAVLO_TRY_VOID(inventory::after_change(db, before, staff_id));
    return {};
}

// ---------------------------------------------------------------- automatic sold-out

Result<std::vector<std::string>> auto_86(Tx db, std::string_view ingredient_id,
                                         const std::optional<std::string>& staff_id) {
    // Sets every product that needs the ingredient to unavailable and appends one event for each,
    // including products that were unavailable before. Nothing here makes them available again
    // when stock returns.
    Connection& tx = db.conn();
    TAVLO_TRY(auto products, recipe::products_needing(tx, ingredient_id));
    for (const auto& product_id : products) {
        TAVLO_TRY_VOID(
            tx.execute("UPDATE product SET available = 0, updated_at = ? WHERE id = ?", id::now_ms(), product_id));
        const nlohmann::json payload{{"available", false},
                                     {"id", product_id},
                                     {"ingredientId", std::string(ingredient_id)},
                                     {"reason", "auto_86"}};
        TAVLO_TRY_VOID(
            events::append(db, "product.availability", "product", product_id, payload, std::nullopt, staff_id));
    }
    return products;
}

}  // namespace tavlo::store::stock
