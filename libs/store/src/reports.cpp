/*
 * Builds three reports from the store's tables: food cost for each product size, the value of
 * current stock, and ingredient movements over a time window. Each report does all its reading
 * inside one db.with callback, and calls into the recipe and inventory code get Db(c), so they
 * work on that same connection. Store errors end a report early and go back to the caller as the
 * unexpected value. Running totals are widened to 128 bits before each addition and then pass
 * through core::money::checked.
 */
#include "tavlo/store/reports.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tavlo/core/money.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/recipe.hpp"
#include "row_reader.hpp"

namespace tavlo::store::reports {

namespace {

using core::reports::FoodCostLine;

// Without a base ingredient or an option that uses one, a cost says nothing.
bool tracks_inventory(const std::optional<core::recipe::Recipe>& recipe) {
    if (!recipe) return false;
    if (!recipe->lines.empty()) return true;
    // One option with an ingredient, in whichever group, is enough even when the base recipe has
    // no lines.
    return std::any_of(recipe->groups.begin(), recipe->groups.end(), [](const auto& g) {
        return std::any_of(g.options.begin(), g.options.end(), [](const auto& o) { return o.ingredient_id.has_value(); });
    });
}

// Filled by position from the query in food_cost, so the member order must match the order of the
// selected columns.
struct ProductRow {
    std::string id;
    std::string name;
    std::string category;
    core::Money price_cents = 0;
};

}  // namespace

Result<std::vector<FoodCostLine>> food_cost(Db db) {
    return db.with([&](Connection& c) -> std::expected<std::vector<FoodCostLine>, Error> {
        auto st = c.query(
            "SELECT p.id, p.name, c.name, p.price_cents FROM product p JOIN category c ON c.id = p.category_id "
            "WHERE p.archived_at IS NULL");
        if (!st) return std::unexpected(st.error());
        // The listing is read in full before the loop below runs further queries on the same
        // connection for each product.
        std::vector<ProductRow> products;
        auto read = detail::each_row(*st, [&](Statement& s) {
            products.push_back({s.text(0), s.text(1), s.text(2), s.int64(3)});
        });
        if (!read) return std::unexpected(read.error());

        std::vector<FoodCostLine> lines;
        for (const auto& p : products) {
            auto costed = recipe::product_recipe(Db(c), p.id);
            if (!costed) {
                // A store error, whether direct or wrapped in a menu error, fails the whole
                // report; other refusals only drop this product.
                if (const Error* e = costed.error().store_error()) return std::unexpected(*e);
                if (const auto* m = costed.error().menu_error(); m && m->store_error())
                    return std::unexpected(*m->store_error());
                continue;  // gone or refused since it was listed
            }
            const bool tracks = tracks_inventory(costed->recipe);
            // The size name is given only when there are two or more sizes to tell apart; a
            // product with one size gets nullopt.
            const bool sized = costed->costing.size() >= 2;
            for (const auto& size : costed->costing) {
                lines.push_back(FoodCostLine{p.id, p.name, sized ? std::optional(size.name) : std::nullopt, p.category,
                                             size.price_cents, size.net_price_cents, size.cost_cents,
                                             size.food_cost_bp, size.margin_cents, tracks});
            }
        }
        // Products that track inventory come first, then the higher food cost, then the name. A
        // missing food cost sorts as 0: tracked lines of 3500, 2800 and none keep that order, and
        // an untracked line of 9000 still follows them. The stable sort leaves sizes of one
        // product with equal cost in their costing order.
        std::stable_sort(lines.begin(), lines.end(), [](const FoodCostLine& a, const FoodCostLine& b) {
            if (a.tracks_inventory != b.tracks_inventory) return a.tracks_inventory;
            const auto ab = a.food_cost_bp.value_or(0), bb = b.food_cost_bp.value_or(0);
            if (ab != bb) return ab > bb;
            return a.name < b.name;
        });
        return lines;
    });
}

Result<core::reports::StockReport> stock(Db db) {
    return db.with([&](Connection& c) -> std::expected<core::reports::StockReport, Error> {
        auto categories = inventory::categories(Db(c));
        if (!categories) return std::unexpected(categories.error());
        auto ingredients = inventory::list(Db(c));
        if (!ingredients) return std::unexpected(ingredients.error());
        core::reports::StockReport out;
        for (const auto& i : *ingredients) {
            core::reports::StockLine line{i.id, i.name, std::nullopt, i.base_unit, i.on_hand_milli,
                                          core::reports::stock_value_cents(i.on_hand_milli, i.cost_microcents),
                                          core::reports::is_low(i.on_hand_milli, i.low_stock_milli)};
            // The category stays nullopt when the ingredient has none or when its id is not in the
            // list read above.
            if (i.category_id) {
                for (const auto& cat : *categories)
                    if (cat.id == *i.category_id) {
                        line.category = cat.name;
                        break;
                    }
            }
            // This must come before the push_back, which moves the line away.
            out.total_value_cents = core::money::checked(static_cast<core::i128>(out.total_value_cents) + line.value_cents);
            out.lines.push_back(std::move(line));
        }
        return out;
    });
}

Result<core::reports::UsageReport> usage(Db db, std::int64_t from, std::int64_t to) {
    return db.with([&](Connection& c) -> std::expected<core::reports::UsageReport, Error> {
        // The window is half open: a movement at from counts as purchased, sold and so on, one at
        // to is left out. The bound on to sits in the join condition because in WHERE it would
        // drop ingredients without movements, whose joined columns are null. A new movement reason
        // needs a place in one of these sums, since closing is added up from them.
        auto st = c.query(
            "SELECT i.id, i.name, i.base_unit, i.cost_microcents, "
            "COALESCE(SUM(CASE WHEN m.created_at < ?1 THEN m.delta_milli END), 0) AS opening, "
            "COALESCE(SUM(CASE WHEN m.created_at >= ?1 AND m.created_at < ?2 AND m.reason = 'purchase' "
            "THEN m.delta_milli END), 0) AS purchased, "
            "COALESCE(SUM(CASE WHEN m.created_at >= ?1 AND m.created_at < ?2 AND m.reason = 'sale' "
            "THEN m.delta_milli END), 0) AS sold, "
            "COALESCE(SUM(CASE WHEN m.created_at >= ?1 AND m.created_at < ?2 AND m.reason = 'void_return' "
            "THEN m.delta_milli END), 0) AS void_returned, "
            "COALESCE(SUM(CASE WHEN m.created_at >= ?1 AND m.created_at < ?2 AND m.reason = 'waste' "
            "THEN m.delta_milli END), 0) AS waste, "
            "COALESCE(SUM(CASE WHEN m.created_at >= ?1 AND m.created_at < ?2 AND m.reason IN ('count', 'adjustment') "
            "THEN m.delta_milli END), 0) AS variance "
            "FROM ingredient i LEFT JOIN inventory_movement m ON m.ingredient_id = i.id AND m.created_at < ?2 "
            "WHERE i.archived_at IS NULL GROUP BY i.id ORDER BY i.name COLLATE NOCASE",
            from, to);
        if (!st) return std::unexpected(st.error());
        core::reports::UsageReport out{from, to, {}, 0};
        auto read = detail::each_row(*st, [&](Statement& s) {
            core::reports::UsageLine l;
            l.ingredient_id = s.text(0);
            l.name = s.text(1);
            // A unit that does not parse is reported as pc instead of failing the report.
            l.base_unit = core::inventory::parse_unit(s.text(2)).value_or(core::inventory::Unit::pc);
            const std::int64_t cost = s.int64(3);
            l.opening_milli = s.int64(4);
            l.purchased_milli = s.int64(5);
            l.sold_milli = s.int64(6);
            l.void_returned_milli = s.int64(7);
            l.waste_milli = s.int64(8);
            l.variance_milli = s.int64(9);
            // Deltas carry their own sign, so closing is a plain sum: opening 5000, purchased
            // 2000, sold -3000, waste -500 and variance -100 give 3400.
            l.closing_milli = core::money::checked(static_cast<core::i128>(l.opening_milli) + l.purchased_milli +
                                                   l.sold_milli + l.void_returned_milli + l.waste_milli +
                                                   l.variance_milli);
            // Valued at the cost now on the ingredient row, not at the cost when the movement was
            // made.
            l.variance_cents = core::reports::signed_value_cents(l.variance_milli, cost);
            // Ingredients with nothing to show are left out; the return ends only this row's
            // callback. Movements that cancel out within each column, such as counts of 100 and
            // -100, also read as nothing.
            if (l.opening_milli == 0 && l.purchased_milli == 0 && l.sold_milli == 0 && l.void_returned_milli == 0 &&
                l.waste_milli == 0 && l.variance_milli == 0 && l.closing_milli == 0)
                return;
            out.total_variance_cents =
                core::money::checked(static_cast<core::i128>(out.total_variance_cents) + l.variance_cents);
            out.lines.push_back(std::move(l));
        });
        if (!read) return std::unexpected(read.error());
        return out;
    });
}

}  // namespace tavlo::store::reports
