#include "tavlo/store/recipe.hpp"

#include <functional>

namespace tavlo::store::recipe {

namespace cr = core::recipe;

std::string LineRow::name() const {
    if (label) return *label;
    if (ingredient_name) return *ingredient_name;
    return {};
}

std::size_t PairHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.first);
    const std::size_t b = std::hash<std::string>{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

std::int64_t Loaded::qty(std::string_view line_id, std::string_view size_id) const {
    const auto it = qtys.find({std::string(line_id), std::string(size_id)});
    return it == qtys.end() ? 0 : it->second;
}

std::vector<LineRow> Loaded::base() const {
    std::vector<LineRow> out;
    for (const auto& line : lines)
        if (!line.group_id) out.push_back(line);
    return out;
}

std::vector<LineRow> Loaded::options(std::string_view group_id) const {
    std::vector<LineRow> out;
    for (const auto& line : lines)
        if (line.group_id && *line.group_id == group_id) out.push_back(line);
    return out;
}

cr::SizedRecipe Loaded::sized(std::string_view size_id) const {
    cr::SizedRecipe out;
    for (const auto& line : lines) {
        if (line.group_id) continue;
        out.base.push_back(cr::BaseLine{
            .line_id = line.id,
            .ingredient_id = line.ingredient_id.value_or(""),
            .qty_milli = qty(line.id, size_id),
            .removable = line.removable,
            .extra_allowed = line.extra_allowed,
            .extra_qty_milli = line.extra_qty_milli,
            .extra_price_cents = line.extra_price_cents,
        });
    }
    for (const auto& group : groups) {
        cr::ChoiceGroup g{.id = group.id,
                          .min_select = group.min_select,
                          .max_select = group.max_select,
                          .free_count = group.free_count,
                          .options = {}};
        for (const auto& line : lines) {
            if (!line.group_id || *line.group_id != group.id) continue;
            g.options.push_back(cr::ChoiceOption{
                .line_id = line.id,
                .ingredient_id = line.ingredient_id,
                .qty_milli = qty(line.id, size_id),
                .price_delta_cents = line.price_delta_cents,
                .is_default = line.is_default,
                .extra_allowed = line.extra_allowed,
                .extra_qty_milli = line.extra_qty_milli,
                .extra_price_cents = line.extra_price_cents,
            });
        }
        out.groups.push_back(std::move(g));
    }
    return out;
}

cr::CostLookup Loaded::cost_of() const {
    return [this](std::string_view ingredient_id) -> std::optional<std::int64_t> {
        for (const auto& line : lines) {
            if (line.ingredient_id && *line.ingredient_id == ingredient_id) return line.cost_microcents.value_or(0);
        }
        return 0;
    };
}

core::Money Loaded::size_cost(std::string_view size_id) const {
    const auto recipe = sized(size_id);
    const auto cost = cost_of();
    const auto picks = cr::costing_picks(recipe, cost);
    const auto usage = cr::deduction(recipe, {}, picks, 1);
    return cr::usage_cost(usage, cost);
}

namespace {

template <class T>
using Result = std::expected<T, Error>;

// Runs a prepared statement to its end, handing each row to `row`.
template <class F>
Result<void> each_row(Statement& st, F&& row) {
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        row(st);
    }
}

Result<std::optional<Loaded>> load_on(Connection& conn, std::string_view recipe_id) {
    auto head = conn.query("SELECT id, name, prep_notes FROM recipe WHERE id = ? AND archived_at IS NULL", recipe_id);
    if (!head) return std::unexpected(head.error());
    auto found = head->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<Loaded>{};
    Loaded out;
    out.id = head->text(0);
    out.name = head->text(1);
    out.prep_notes = head->opt_text(2);

    auto sizes = conn.query(
        "SELECT id, name FROM recipe_size WHERE recipe_id = ? AND archived_at IS NULL ORDER BY sort, rowid", out.id);
    if (!sizes) return std::unexpected(sizes.error());
    if (auto r = each_row(*sizes, [&](Statement& s) { out.sizes.push_back(SizeRow{s.text(0), s.text(1)}); }); !r)
        return std::unexpected(r.error());

    auto groups = conn.query(
        "SELECT id, name, min_select, max_select, free_count FROM recipe_group "
        "WHERE recipe_id = ? AND archived_at IS NULL ORDER BY sort, rowid",
        out.id);
    if (!groups) return std::unexpected(groups.error());
    if (auto r = each_row(*groups,
                          [&](Statement& s) {
                              out.groups.push_back(GroupRow{s.text(0), s.text(1), s.int64(2), s.opt_int64(3), s.int64(4)});
                          });
        !r)
        return std::unexpected(r.error());

    auto lines = conn.query(
        "SELECT l.id, l.group_id, l.ingredient_id, i.name AS ingredient_name, i.base_unit, i.cost_microcents, "
        "l.label, l.is_default, l.price_delta_cents, l.removable, l.extra_allowed, l.extra_qty_milli, "
        "l.extra_price_cents "
        "FROM recipe_line l LEFT JOIN ingredient i ON i.id = l.ingredient_id "
        "WHERE l.recipe_id = ? AND l.archived_at IS NULL ORDER BY l.sort, l.rowid",
        out.id);
    if (!lines) return std::unexpected(lines.error());
    if (auto r = each_row(*lines,
                          [&](Statement& s) {
                              out.lines.push_back(LineRow{
                                  .id = s.text(0),
                                  .group_id = s.opt_text(1),
                                  .ingredient_id = s.opt_text(2),
                                  .ingredient_name = s.opt_text(3),
                                  .base_unit = s.opt_text(4),
                                  .cost_microcents = s.opt_int64(5),
                                  .label = s.opt_text(6),
                                  .is_default = s.int64(7) != 0,
                                  .price_delta_cents = s.int64(8),
                                  .removable = s.int64(9) != 0,
                                  .extra_allowed = s.int64(10) != 0,
                                  .extra_qty_milli = s.int64(11),
                                  .extra_price_cents = s.int64(12),
                              });
                          });
        !r)
        return std::unexpected(r.error());

    auto grid = conn.query(
        "SELECT q.line_id, q.size_id, q.qty_milli FROM recipe_line_qty q "
        "JOIN recipe_line l ON l.id = q.line_id WHERE l.recipe_id = ?",
        out.id);
    if (!grid) return std::unexpected(grid.error());
    if (auto r = each_row(*grid, [&](Statement& s) { out.qtys[{s.text(0), s.text(1)}] = s.int64(2); }); !r)
        return std::unexpected(r.error());
    return std::optional<Loaded>(std::move(out));
}

}  // namespace

std::expected<std::optional<Loaded>, Error> load(Db db, std::string_view recipe_id) {
    return db.with([&](Connection& conn) { return load_on(conn, recipe_id); });
}

std::expected<std::vector<core::Money>, Error> size_prices(Db db, std::string_view product_id,
                                                           const std::vector<SizeRow>& sizes,
                                                           core::Money fallback_cents) {
    return db.with([&](Connection& conn) -> Result<std::vector<core::Money>> {
        auto st = conn.query("SELECT size_id, price_cents FROM product_size_price WHERE product_id = ?", product_id);
        if (!st) return std::unexpected(st.error());
        std::vector<std::pair<std::string, core::Money>> rows;
        if (auto r = each_row(*st, [&](Statement& s) { rows.emplace_back(s.text(0), s.int64(1)); }); !r)
            return std::unexpected(r.error());
        std::vector<core::Money> out;
        out.reserve(sizes.size());
        for (const auto& size : sizes) {
            core::Money price = fallback_cents;
            for (const auto& [size_id, cents] : rows) {
                if (size_id == size.id) {
                    price = cents;
                    break;
                }
            }
            out.push_back(price);
        }
        return out;
    });
}

}  // namespace tavlo::store::recipe
