/*
 * Builds recipes in memory from the recipe, stock and price tables, and derives from them what a
 * menu, a sale or a costing page shows. Reads about a single product go through load_on, whose
 * Loaded holds sizes, groups and lines in their sort order plus a grid of quantities; the other
 * functions work on that. The menu path, attach_all, skips Loaded and scans whole tables instead,
 * yet has to give a product the same content as fill does, so a rule changed in one belongs in the
 * other. Nested calls are handed Db(conn), which keeps them on the connection the outer call
 * already holds.
 */
#include "tavlo/store/recipe.hpp"

// The reading half of recipes: one recipe loaded, the menu's products given
// their recipes, costs and stock, a product page read. The writing half is
// recipe_write.cpp.

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "column_reader.hpp"
#include "id_hash.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "try.hpp"

namespace tavlo::store::recipe {

namespace cr = core::recipe;
using detail::Columns;

// A label wins even when it is an empty string, since what counts is that it is set. A line with
// neither label nor ingredient name gives an empty name. attach_all repeats this order for the
// menu.
std::string LineRow::name() const {
    if (label) return *label;
    if (ingredient_name) return *ingredient_name;
    return {};
}

// The second hash is mixed with shifted bits of the first before the XOR, so the order of the two
// ids counts. With a plain XOR, (a, b) and (b, a) would collide, and a pair of equal ids would
// hash to 0.
std::size_t PairHash::operator()(const std::pair<std::string, std::string>& key) const noexcept {
    const std::size_t a = std::hash<std::string>{}(key.first);
    const std::size_t b = std::hash<std::string>{}(key.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// A missing cell means none of the line is used at that size, so it reads as 0 and not as an
// error. An id that does not exist reads the same way, so callers that care must check the ids
// first.
std::int64_t Loaded::qty(std::string_view line_id, std::string_view size_id) const {
    const auto it = qtys.find({std::string(line_id), std::string(size_id)});
    return it == qtys.end() ? 0 : it->second;
}

// Lines outside any choice group, copied in recipe order. The copies stay good after the Loaded is
// gone.
std::vector<LineRow> Loaded::base() const {
    std::vector<LineRow> out;
    for (const auto& line : lines)
        if (!line.group_id) out.push_back(line);
    return out;
}

// Keeps recipe order within the group. An unknown group id gives an empty list.
std::vector<LineRow> Loaded::options(std::string_view group_id) const {
    std::vector<LineRow> out;
    for (const auto& line : lines)
        if (line.group_id && *line.group_id == group_id) out.push_back(line);
    return out;
}

// Narrows the recipe to one size: the lines stay the same from size to size and the quantities
// come from the grid. The size id is not checked here, and an unknown one gives a recipe whose
// quantities are all 0; for_sale settles the size before it calls this.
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
    // Lines are rescanned per group, so options keep the order of the lines. A line naming a group
    // that was not loaded, such as an archived one, lands neither in the base nor in a group and
    // so costs and deducts nothing.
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

// The returned lookup holds `this`, so the Loaded has to stay alive and in place while the lookup
// is used. It answers 0 both for an ingredient without a cost and for one the recipe does not use,
// so it does not return an empty optional.
cr::CostLookup Loaded::cost_of() const {
    return [this](std::string_view ingredient_id) -> std::optional<std::int64_t> {
        for (const auto& line : lines) {
            // The first line with the ingredient decides. Lines naming the same ingredient carry
            // the same cost, as line_row takes it from the one joined ingredient row.
            if (line.ingredient_id && *line.ingredient_id == ingredient_id) return line.cost_microcents.value_or(0);
        }
        return 0;
    };
}

// Chains the core steps: costing_picks settles which options count, deduction turns base lines and
// picks into amounts of ingredients, and usage_cost prices those amounts. The same lookup serves
// the picks and the pricing, so both see the same costs.
core::Money Loaded::size_cost(std::string_view size_id) const {
    const auto recipe = sized(size_id);
    const auto cost = cost_of();
    const auto picks = cr::costing_picks(recipe, cost);
    const auto usage = cr::deduction(recipe, {}, picks, 1);
    return cr::usage_cost(usage, cost);
}

namespace {

// Row decoders shared by the read of one recipe and that of all of them.
SizeRow size_row(Columns& c) { return SizeRow{c.text("id"), c.text("name")}; }

// A null max_select stays an empty optional and is passed on as such, apart from a limit of 0.
GroupRow group_row(Columns& c) {
    return GroupRow{c.text("id"), c.text("name"), c.int64("min_select"), c.opt_int64("max_select"),
                    c.int64("free_count")};
}

// The ingredient's columns are empty for a choice line without one.
LineRow line_row(Columns& c) {
    // Columns are asked for by name, so kLineColumns must offer each name used here, including the
    // alias ingredient_name. Their order in the SELECT does not matter.
    return LineRow{
        .id = c.text("id"),
        .group_id = c.opt_text("group_id"),
        .ingredient_id = c.opt_text("ingredient_id"),
        .ingredient_name = c.opt_text("ingredient_name"),
        .base_unit = c.opt_text("base_unit"),
        .cost_microcents = c.opt_int64("cost_microcents"),
        .label = c.opt_text("label"),
        .is_default = c.flag("is_default"),
        .price_delta_cents = c.int64("price_delta_cents"),
        .removable = c.flag("removable"),
        .extra_allowed = c.flag("extra_allowed"),
        .extra_qty_milli = c.int64("extra_qty_milli"),
        .extra_price_cents = c.int64("extra_price_cents"),
    };
}

// Holds the FROM and the join as well as the columns, and ends in a space so that a WHERE can
// follow directly. The left join keeps lines without an ingredient. It does not filter on the
// ingredient's archived_at, so a line goes on showing the name and cost of an archived ingredient.
constexpr const char* kLineColumns =
    "l.recipe_id, l.id, l.group_id, l.ingredient_id, i.name AS ingredient_name, i.base_unit, i.cost_microcents, "
    "l.label, l.is_default, l.price_delta_cents, l.removable, l.extra_allowed, l.extra_qty_milli, "
    "l.extra_price_cents FROM recipe_line l LEFT JOIN ingredient i ON i.id = l.ingredient_id ";

// An unknown or archived recipe gives an empty optional, while an error means that a read failed.
// Callers depend on the difference: they treat a product with an archived recipe as one without a
// recipe.
Result<std::optional<Loaded>> load_on(Connection& conn, std::string_view recipe_id) {
    TAVLO_TRY(auto head,
              conn.query("SELECT id, name, prep_notes FROM recipe WHERE id = ? AND archived_at IS NULL", recipe_id));
    TAVLO_TRY(auto found, detail::decode_first(head, [](Columns& c) {
                  Loaded out;
                  out.id = c.text("id");
                  out.name = c.text("name");
                  out.prep_notes = c.opt_text("prep_notes");
                  return out;
              }));
    if (!found) return std::optional<Loaded>{};
    Loaded out = std::move(*found);

    // The order set here is the order of prices, quantities and costs everywhere else, since those
    // lists are matched to sizes by position. rowid settles equal sort values, and attach_all has
    // to arrive at the same order.
    TAVLO_TRY(
        auto sizes,
        conn.query("SELECT id, name FROM recipe_size WHERE recipe_id = ? AND archived_at IS NULL ORDER BY sort, rowid",
                   out.id));
    TAVLO_TRY(out.sizes, detail::decode_rows(sizes, size_row));

    TAVLO_TRY(auto groups, conn.query("SELECT id, name, min_select, max_select, free_count FROM recipe_group "
                                      "WHERE recipe_id = ? AND archived_at IS NULL ORDER BY sort, rowid",
                                      out.id));
    TAVLO_TRY(out.groups, detail::decode_rows(groups, group_row));

    // Static, so the text is put together on the first call and reused after that.
    static const std::string lines_sql =
        fmt::format("SELECT {}WHERE l.recipe_id = ? AND l.archived_at IS NULL ORDER BY l.sort, l.rowid", kLineColumns);
    TAVLO_TRY(auto lines, conn.query(lines_sql, out.id));
    TAVLO_TRY(out.lines, detail::decode_rows(lines, line_row));

    // Cells of archived lines and sizes are read too, as only the recipe is filtered on. They do
    // no harm to the results: the lookups here start from the ids of loaded lines and sizes, so
    // such cells are not reached.
    TAVLO_TRY(auto grid, conn.query("SELECT q.line_id, q.size_id, q.qty_milli FROM recipe_line_qty q "
                                    "JOIN recipe_line l ON l.id = q.line_id WHERE l.recipe_id = ?",
                                    out.id));
    TAVLO_TRY(auto cells, detail::decode_rows(grid, [](Columns& c) {
                  return std::tuple(c.text("line_id"), c.text("size_id"), c.int64("qty_milli"));
              }));
    for (auto& [line_id, size_id, qty] : cells) out.qtys[{std::move(line_id), std::move(size_id)}] = qty;
    return std::optional<Loaded>(std::move(out));
}

}  // namespace

Result<std::optional<Loaded>> load(Db db, std::string_view recipe_id) {
    return db.with([&](Connection& conn) { return load_on(conn, recipe_id); });
}

namespace {

// A price per size: the product's row for the size, else the fallback.
std::vector<core::Money> prices_for(const std::vector<std::pair<std::string, core::Money>>& rows,
                                    const std::vector<SizeRow>& sizes, core::Money fallback_cents) {
    std::vector<core::Money> out;
    out.reserve(sizes.size());
    // The result has one price per size, in the order of `sizes`. With sizes S and L, a single row
    // (L, 900) and a fallback of 700, it is 700, 900. A row for a size that is not in the list is
    // ignored.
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
}

}  // namespace

// The product itself is not checked: one that does not exist has no price rows, so each size gets
// the fallback. Callers pass the product's own price as the fallback.
Result<std::vector<core::Money>> size_prices(Db db, std::string_view product_id,
                                             const std::vector<SizeRow>& sizes,
                                             core::Money fallback_cents) {
    return db.with([&](Connection& conn) -> Result<std::vector<core::Money>> {
        TAVLO_TRY(auto st,
                  conn.query("SELECT size_id, price_cents FROM product_size_price WHERE product_id = ?", product_id));
        TAVLO_TRY(auto rows, detail::decode_rows(
                                 st, [](Columns& c) { return std::pair(c.text("size_id"), c.int64("price_cents")); }));
        return prices_for(rows, sizes, fallback_cents);
    });
}

Result<std::vector<std::string>> out_of_stock(Db db) {
    return db.with([&](Connection& conn) -> Result<std::vector<std::string>> {
        TAVLO_TRY(auto settings, inventory::settings(Db(conn)));
        std::vector<std::string> out;
        // With stock switched off nothing counts as sold out, whatever the amounts say, and the
        // ingredients are not read.
        if (!settings.enabled) return out;
        TAVLO_TRY(auto ingredients, inventory::list(Db(conn)));
        for (auto& ingredient : ingredients) {
            // The ingredient's own auto_86 beats the general setting, and the setting decides only
            // where the ingredient has none. At 0 on hand, an unset flag under a setting of true
            // lists the ingredient, while a flag of false keeps it off the list. Amounts below
            // zero count like zero. sold_out_set and stocked apply the same test.
            if (ingredient.on_hand_milli <= 0 && ingredient.auto_86.value_or(settings.auto_86))
                out.push_back(std::move(ingredient.id));
        }
        return out;
    });
}

namespace {

// The ids out_of_stock gives, as a set: one plain read of the ingredients,
// without the list's order.
Result<std::unordered_set<std::string>> sold_out_set(Connection& conn) {
    std::unordered_set<std::string> out;
    TAVLO_TRY(auto settings, inventory::settings(Db(conn)));
    if (!settings.enabled) return out;
    TAVLO_TRY(auto st, conn.query("SELECT id, on_hand_milli, auto_86 FROM ingredient WHERE archived_at IS NULL"));
    TAVLO_TRY_VOID(detail::decode_rows(st, [&](Columns& c) {
        std::string id = c.text("id");
        const std::int64_t on_hand = c.int64("on_hand_milli");
        const bool auto_86 = c.opt_flag("auto_86").value_or(settings.auto_86);
        if (on_hand <= 0 && auto_86) out.insert(std::move(id));
        // decode_rows collects one value per row, so the callback has to return something. The set
        // is filled on the side and the zeros are dropped.
        return 0;
    }));
    return out;
}

// Folds two cases into one empty result: no such product, and a product without a recipe. Archived
// products are answered too, unlike in product_head.
Result<std::optional<std::string>> recipe_id_of(Connection& conn, std::string_view product_id) {
    TAVLO_TRY(auto st, conn.query("SELECT recipe_id FROM product WHERE id = ?", product_id));
    TAVLO_TRY(auto found, detail::decode_first(st, [](Columns& c) { return c.opt_text("recipe_id"); }));
    if (!found) return std::optional<std::string>{};
    return *found;
}

}  // namespace

namespace {

namespace cm = core::menu;

// Fills one product from its loaded recipe and its price per size.
void fill(cm::Product& product, const Loaded& recipe, const std::vector<core::Money>& prices,
          const std::unordered_set<std::string>& sold_out) {
    // One line with an ingredient is enough, shown or not. That includes plain base lines the
    // guest cannot change and options of an archived group; attach_all sets its flag just as early
    // for the same result.
    product.tracks_inventory = std::any_of(recipe.lines.begin(), recipe.lines.end(),
                                           [](const LineRow& line) { return line.ingredient_id.has_value(); });
    product.sizes.clear();
    product.sizes.reserve(std::min(recipe.sizes.size(), prices.size()));
    // Sizes and prices are paired by position, so `prices` must have been made from this recipe's
    // sizes. The shorter list sets the end.
    for (std::size_t s = 0; s < recipe.sizes.size() && s < prices.size(); ++s)
        product.sizes.push_back(cm::ProductSize{recipe.sizes[s].id, recipe.sizes[s].name, prices[s]});

    product.ingredient_options.clear();
    for (const auto& line : recipe.lines) {
        // A base line is of interest to the guest only when it can be taken off or added to. The
        // rest of the base stays out of the product.
        if (line.group_id || !(line.removable || line.extra_allowed)) continue;
        product.ingredient_options.push_back(cm::IngredientOption{
            line.ingredient_id ? *line.ingredient_id : std::string(), line.name(), line.removable,
            line.extra_allowed, line.extra_price_cents});
    }

    product.choice_groups.clear();
    product.choice_groups.reserve(recipe.groups.size());
    for (const auto& group : recipe.groups) {
        cm::ChoiceGroup g{std::string(), group.name, group.min_select, group.max_select, group.free_count, {}};
        for (const auto& line : recipe.lines) {
            if (!line.group_id || *line.group_id != group.id) continue;
            // An option without an ingredient has no stock to run out of, so it is available. One
            // with an ingredient is available unless that ingredient is in the sold-out set.
            g.options.push_back(cm::ChoiceOptionView{
                .id = line.id,
                .name = line.name(),
                .price_delta_cents = line.price_delta_cents,
                .is_default = line.is_default,
                .available = !line.ingredient_id || !sold_out.contains(*line.ingredient_id),
                .extra_allowed = line.extra_allowed,
                .extra_price_cents = line.extra_price_cents,
            });
        }
        g.id = group.id;
        product.choice_groups.push_back(std::move(g));
    }
}

// Recipes read for one product at a time, by recipe id (none: not found).
using Recipes = std::map<std::string, std::optional<Loaded>>;

// Fills a product that names a recipe from that recipe read alone, once per id.
Result<void> attach_one(Connection& conn, cm::Product& product, Recipes& memo,
                        const std::unordered_set<std::string>& sold_out) {
    // The product must have a recipe_id, as it is dereferenced without a check; the callers see to
    // that.
    auto it = memo.find(*product.recipe_id);
    if (it == memo.end()) {
        TAVLO_TRY(auto loaded, load_on(conn, *product.recipe_id));
        // A recipe that was not found is remembered as well, as an empty optional, so a second
        // product naming it does not query again.
        it = memo.emplace(*product.recipe_id, std::move(loaded)).first;
    }
    // Without a live recipe the product keeps the sizes, options and flags it came with.
    // attach_all treats such products the same way.
    if (!it->second) return {};
    // Prices are read per product and kept out of the memo, because two products sharing a recipe
    // may charge differently for the same size.
    TAVLO_TRY(const auto prices, size_prices(Db(conn), product.id, it->second->sizes, product.price_cents));
    fill(product, *it->second, prices, sold_out);
    return {};
}

using detail::IdIndex;
// What a lookup gives for an id that is not there. attach_all also uses it to mark a line without
// a group or without a stock row.
constexpr std::uint32_t kNone = IdIndex::kNone;

// A row of a recipe's part, dealt to the product it fills, with its place.
// The parts are read by plain scans, so in rowid order: a stable sort by
// `sort` gives their (sort, rowid) order.
struct Place {
    std::uint32_t product = 0;
    std::int64_t sort = 0;
};

// The rows' positions by product, then in (sort, rowid) order: each
// product's run in its recipe's order, and where each product's run starts.
struct Dealt {
    // Positions into the rows, which themselves stay where they were read. Product p owns the
    // entries from start[p] up to, but not including, start[p + 1]; the two are equal when it has
    // no rows.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> start;  // one more than the products
    std::size_t count(std::size_t product) const { return start[product + 1] - start[product]; }
};

// A counting sort by product. Rows for products 0, 2, 0 out of three give counts 0, 2, 0, 1, which
// sum up to starts 0, 2, 2, 3 and to the order 0, 2, 1; product 1 has the empty run from 2 to 2.
// The product of a row must be below `products`, since it is used as an index unchecked.
template <class Row>
Dealt deal(const std::vector<Row>& rows, std::size_t products) {
    Dealt d;
    d.start.assign(products + 1, 0);
    // Counted one place to the right, so that the running sum below turns the counts into starts
    // without a second array.
    for (const Row& r : rows) ++d.start[r.at.product + 1];
    for (std::size_t p = 0; p < products; ++p) d.start[p + 1] += d.start[p];
    d.order.resize(rows.size());
    // Write positions, one per product, that move on as rows are placed. They are a copy because
    // `start` must keep the beginnings of the runs.
    std::vector<std::uint32_t> next(d.start.begin(), d.start.end() - 1);
    for (std::uint32_t i = 0; i < rows.size(); ++i) d.order[next[rows[i].at.product]++] = i;
    // A run is a recipe's few rows, read mostly in order already; the
    // insertion sort keeps rows of equal sort in the order read.
    const auto before = [&](std::uint32_t a, std::uint32_t b) { return rows[a].at.sort < rows[b].at.sort; };
    for (std::size_t p = 0; p < products; ++p) {
        const auto first = d.order.begin() + d.start[p];
        const auto last = d.order.begin() + d.start[p + 1];
        // A row moves up only past a strictly greater sort. Sorts 1, 3, 1 at positions 0, 1, 2 end
        // as 0, 2, 1: the last row passes the 3 and stops behind the equal 1.
        for (auto i = first + 1; i < last; ++i)
            for (auto j = i; j > first && before(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
    }
    return d;
}

struct SizeOut {
    Place at;
    cm::ProductSize size;
};

// The pass that hands out the groups unpacks this struct by position, so the order of its fields
// counts there.
struct GroupOut {
    Place at;
    cm::ChoiceGroup group;
    std::uint32_t options = 0;  // how many option lines it gets
    std::uint32_t slot = 0;     // its place among its product's groups
};

// Lines that show: ingredient options (base lines) and choice options.
struct BaseOut {
    Place at;
    cm::IngredientOption option;
};
struct OptionOut {
    Place at;
    // The group's position in attach_all's list of all groups, not its place within the product;
    // GroupOut::slot gives that one.
    std::uint32_t group = 0;
    cm::ChoiceOptionView option;
};

// An ingredient as recipe lines show it: its name, and whether it counts
// as sold out (as out_of_stock tells).
struct Stocked {
    std::string id;
    std::optional<std::string> name;
    bool sold_out = false;
};

// Archived ingredients are read as well, because recipe lines that still use them need their
// names. Only live ones can be sold out. The cells are read by number, so the numbers must follow
// the column list.
Result<std::vector<Stocked>> stocked(Connection& conn) {
    TAVLO_TRY(const auto settings, inventory::settings(Db(conn)));
    static const detail::RowQuery q("id, name, archived_at IS NULL, on_hand_milli, auto_86", "FROM ingredient");
    std::vector<Stocked> out;
    TAVLO_TRY_VOID(detail::each_row(conn, q, [&](detail::Cells& c) {
        Stocked& s = out.emplace_back(Stocked{std::string(c.view(0)), std::nullopt, false});
        if (const auto name = c.opt_view(1)) s.name.emplace(*name);
        // Cell 2 is the archived_at test, 1 for a live ingredient. Rows that fail here keep
        // sold_out at false, in line with sold_out_set, which leaves archived ingredients out.
        if (settings.enabled && c.int64(2) == 1) {
            const std::int64_t on_hand = c.int64(3);
            s.sold_out = on_hand <= 0 && c.opt_flag(4).value_or(settings.auto_86);
        }
    }));
    return out;
}

// Finds ids in an IdIndex, the last id found kept: the rows of one recipe,
// of one product or of one group mostly follow one another. The id is kept
// as the index's own view, which stays where it is.
class LastFound {
public:
    explicit LastFound(const IdIndex& index) : index_(index) {}
    std::uint32_t operator()(std::string_view id) {
        // Only a hit is reused. After a miss at_ is kNone, so the next call searches again and
        // does not rely on id_, whatever the miss left in it.
        if (at_ != kNone && id == id_) return at_;
        at_ = index_.find(id, &id_);
        return at_;
    }

private:
    // Held by reference, so the index has to outlive this object.
    const IdIndex& index_;
    std::string_view id_;
    std::uint32_t at_ = kNone;
};

// The whole menu's recipe data: each table read once and its rows dealt
// straight to the product they fill, rather than read per product. A live
// recipe belongs to one live product; one named again by a later product
// of the list (an archived one) is read for it alone. Texts are made once,
// as the strings the products keep.
Result<void> attach_all(Connection& conn, std::vector<cm::Product>& products) {
    using detail::Cells;
    using detail::RowQuery;
    const std::size_t n = products.size();
    IdIndex filler(n);  // recipe id -> the product that fills from it
    // Products whose recipe an earlier product already claimed. With recipes r1, r2, r1 the filler
    // maps r1 to 0 and r2 to 1, and this list holds 2. The scans deal a row to one product, so
    // these have to be filled separately at the end.
    std::vector<std::size_t> again;
    for (std::uint32_t i = 0; i < n; ++i)
        if (products[i].recipe_id && !filler.insert(*products[i].recipe_id, i)) again.push_back(i);
    // Set for a product that fills from a recipe that is not archived. It must be complete before
    // product_of is first used, as rows of products not marked here are skipped.
    std::vector<char> live(n, 0);
    static const RowQuery live_q("id", "FROM recipe WHERE archived_at IS NULL");
    TAVLO_TRY_VOID(detail::each_row(conn, live_q, [&](Cells& c) {
        if (const auto p = filler.find(c.view(0)); p != kNone) live[p] = 1;
    }));
    // The product a row of a recipe's part goes to, or kNone.
    LastFound filling(filler);
    const auto product_of = [&](std::string_view recipe_id) {
        const auto p = filling(recipe_id);
        return p != kNone && live[p] ? p : kNone;
    };
    // The scans below only append, and only ever turn tracks_inventory on, so old content has to
    // go first. Products without a live recipe are left alone.
    for (std::size_t i = 0; i < n; ++i) {
        if (!live[i]) continue;
        auto& product = products[i];
        product.tracks_inventory = false;
        product.sizes.clear();
        product.ingredient_options.clear();
        product.choice_groups.clear();
    }

    std::vector<SizeOut> sizes;
    sizes.reserve(n * 2);
    // NOT INDEXED keeps SQLite from walking an index, which could hand out the rows in another
    // order than by rowid. deal relies on rowid order to settle equal sort values.
    static const RowQuery sizes_q("recipe_id, id, name, sort", "FROM recipe_size NOT INDEXED WHERE archived_at IS NULL");
    TAVLO_TRY_VOID(detail::each_row(conn, sizes_q, [&](Cells& c) {
        const auto p = product_of(c.view(0));
        if (p == kNone) return;
        const auto id = c.view(1);
        const auto name = c.view(2);
        const auto sort = c.int64(3);
        // Starts with the product's own price, which stands unless the price scan below finds a
        // row for this size. This is the fallback that prices_for applies for a single product.
        sizes.push_back({{p, sort}, {std::string(id), std::string(name), products[p].price_cents}});
    }));
    // Dealt before the prices are read, so that a price row has to be compared with the few sizes
    // of its own product only.
    const Dealt dealt_sizes = deal(sizes, n);
    {
        // The product's own price row for a size of its recipe (the product
        // filling from a recipe is the first in the list with its id).
        IdIndex at(n);
        for (std::uint32_t i = 0; i < n; ++i) at.insert(products[i].id, i);
        LastFound product_at(at);
        static const RowQuery prices_q("product_id, size_id, price_cents", "FROM product_size_price");
        // Rows without a matching size fall away: a product that got no sizes from the scan has an
        // empty run, and a size of some other recipe matches nothing in it. Products in `again`
        // get their prices later, from attach_one.
        TAVLO_TRY_VOID(detail::each_row(conn, prices_q, [&](Cells& c) {
            const auto p = product_at(c.view(0));
            if (p == kNone) return;
            const auto size_id = c.view(1);
            const auto cents = c.int64(2);
            for (auto k = dealt_sizes.start[p]; k < dealt_sizes.start[p + 1]; ++k) {
                auto& size = sizes[dealt_sizes.order[k]].size;
                if (size.id == size_id) {
                    size.price_cents = cents;
                    break;
                }
            }
        }));
    }

    std::vector<GroupOut> groups;
    groups.reserve(n);
    static const RowQuery groups_q("recipe_id, id, name, min_select, max_select, free_count, sort",
                                   "FROM recipe_group NOT INDEXED WHERE archived_at IS NULL");
    TAVLO_TRY_VOID(detail::each_row(conn, groups_q, [&](Cells& c) {
        const auto p = product_of(c.view(0));
        if (p == kNone) return;
        const auto id = c.view(1);
        const auto name = c.view(2);
        const auto min_select = c.int64(3);
        const auto max_select = c.opt_int64(4);
        const auto free_count = c.int64(5);
        const auto sort = c.int64(6);
        groups.push_back(
            {{p, sort}, {std::string(id), std::string(name), min_select, max_select, free_count, {}}});
    }));
    IdIndex group_at(groups.size());
    // From here on the positions in `groups` must not change: this index, the options' group
    // numbers and the dealt order all refer to groups by position.
    for (std::uint32_t k = 0; k < groups.size(); ++k) group_at.insert(groups[k].group.id, k);

    // Read before the lines, as a line needs its ingredient's name and stock state at the moment
    // it is turned into an option.
    TAVLO_TRY(const auto ingredients, stocked(conn));
    IdIndex ingredient_at(ingredients.size());
    for (std::uint32_t k = 0; k < ingredients.size(); ++k) ingredient_at.insert(ingredients[k].id, k);

    std::vector<BaseOut> base;
    base.reserve(n * 4);
    std::vector<OptionOut> options;
    options.reserve(n * 4);
    LastFound group_of(group_at);
    // The lambda reads these columns by number, so a column added or moved here shifts the numbers
    // there.
    static const RowQuery lines_q(
        "recipe_id, group_id, ingredient_id, removable, extra_allowed, id, label, is_default, price_delta_cents, "
        "extra_price_cents, sort",
        "FROM recipe_line NOT INDEXED WHERE archived_at IS NULL");
    TAVLO_TRY_VOID(detail::each_row(conn, lines_q, [&](Cells& c) {
        const auto p = product_of(c.view(0));
        if (p == kNone) return;
        // Every value is read, so that one that cannot be fails the read;
        // only what shows becomes a string.
        const auto group_id = c.opt_view(1);
        const auto ingredient_id = c.opt_view(2);
        const bool removable = c.flag(3);
        const bool extra_allowed = c.flag(4);
        const std::string_view id = c.view(5);
        const auto label = c.opt_view(6);
        const bool is_default = c.flag(7);
        const std::int64_t price_delta_cents = c.int64(8);
        const std::int64_t extra_price_cents = c.int64(9);
        const std::int64_t sort = c.int64(10);
        // Comes before the returns below, so that a line which does not show still marks the
        // product as tracking stock, as in fill.
        if (ingredient_id) products[p].tracks_inventory = true;
        std::uint32_t group = kNone;
        if (group_id) {
            group = group_of(*group_id);
            // Drops an option whose group is archived, and so not in the index, or belongs to
            // another product's recipe. fill gets the same result by matching lines against the
            // recipe's own groups only.
            if (group == kNone || groups[group].at.product != p) return;
        } else if (!removable && !extra_allowed) {
            return;
        }
        // The label, else the ingredient's name, else empty.
        const std::uint32_t k = ingredient_id ? ingredient_at.find(*ingredient_id) : kNone;
        std::string_view name;
        if (label)
            name = *label;
        else if (k != kNone && ingredients[k].name)
            name = *ingredients[k].name;

        // kNone can only mean a base line at this point, since a line with a group that was not
        // found has already returned.
        if (group == kNone) {
            base.push_back({{p, sort},
                            cm::IngredientOption{std::string(ingredient_id.value_or(std::string_view())), std::string(name), removable,
                                                 extra_allowed, extra_price_cents}});
        } else {
            // Counted so that the group's options can be given their room in one step when the
            // group is handed out.
            ++groups[group].options;
            options.push_back({{p, sort}, group, cm::ChoiceOptionView{
                .id = std::string(id),
                .name = std::string(name),
                .price_delta_cents = price_delta_cents,
                .is_default = is_default,
                .available = k == kNone || !ingredients[k].sold_out,
                .extra_allowed = extra_allowed,
                .extra_price_cents = extra_price_cents,
            }});
        }
    }));

    // Dealt once the reading is done, because deal sizes its arrays by the final number of rows.
    const Dealt dealt_groups = deal(groups, n);
    const Dealt dealt_base = deal(base, n);
    const Dealt dealt_options = deal(options, n);
    for (std::size_t p = 0; p < n; ++p) {
        auto& product = products[p];
        if (const auto count = dealt_sizes.count(p)) product.sizes.reserve(count);
        if (const auto count = dealt_groups.count(p)) product.choice_groups.reserve(count);
        if (const auto count = dealt_base.count(p)) product.ingredient_options.reserve(count);
    }
    // The order runs product by product and by sort within each, so appending in this order leaves
    // every product's list sorted. The rows are moved out and must not be read for their content
    // afterwards.
    for (const std::uint32_t k : dealt_sizes.order) products[sizes[k].at.product].sizes.push_back(std::move(sizes[k].size));
    for (const std::uint32_t k : dealt_groups.order) {
        auto& [place, group, options, slot] = groups[k];
        auto& into = products[place.product].choice_groups;
        // The list was emptied at the start and is filled here alone, so its size is the place
        // this group is about to take. The group moves away below, but the slot stays in `groups`
        // for the options to find it.
        slot = static_cast<std::uint32_t>(into.size());
        group.options.reserve(options);
        into.push_back(std::move(group));
    }
    for (const std::uint32_t k : dealt_base.order)
        products[base[k].at.product].ingredient_options.push_back(std::move(base[k].option));
    // Has to follow the pass over the groups, which creates the targets and sets their slots.
    // Options of several groups may alternate within a product's run; each group still receives
    // its own in line order.
    for (const std::uint32_t k : dealt_options.order) {
        auto& [place, group, option] = options[k];
        products[place.product].choice_groups[groups[group].slot].options.push_back(std::move(option));
    }

    // Products naming a recipe already dealt: read for each alone.
    if (again.empty()) return {};
    // Built from the stock already read, so these products are judged by the same amounts as the
    // rest of the menu.
    std::unordered_set<std::string> sold_out;
    for (const auto& ingredient : ingredients)
        if (ingredient.sold_out) sold_out.insert(ingredient.id);
    Recipes memo;
    for (const std::size_t i : again) TAVLO_TRY_VOID(attach_one(conn, products[i], memo, sold_out));
    return {};
}

}  // namespace

// With RecipeIds::look_up the recipe ids are read from the product table and replace what the
// products carry; otherwise the ids already in the list are used. If a read fails, the products
// may be left part filled, so the list is only good after success.
Result<void> attach(Db db, std::vector<core::menu::Product>& products, RecipeIds ids) {
    return db.with([&](Connection& conn) -> Result<void> {
        if (ids == RecipeIds::look_up && products.size() > 1) {
            // Every product's id in one read, each filled at its first place.
            IdIndex at(products.size());
            for (std::uint32_t i = 0; i < products.size(); ++i) {
                // Cleared first because the query returns just the products with a recipe. Without
                // this, one that has none would keep an old id.
                products[i].recipe_id.reset();
                at.insert(products[i].id, i);
            }
            TAVLO_TRY_VOID(detail::each_cells(conn.query("SELECT id, recipe_id FROM product WHERE recipe_id IS NOT NULL"),
                                    [&](detail::Cells& c) {
                                        const auto id = c.view(0);
                                        const auto recipe_id = c.opt_view(1);
                                        if (const auto i = at.find(id); i != kNone && recipe_id)
                                            products[i].recipe_id = std::string(*recipe_id);
                                    }));
            // The index holds the first place of an id, so a product listed twice copies its
            // recipe id from there. With ids a, b, a the third takes what the first got, and
            // attach_all then handles it as a repeat.
            for (std::uint32_t i = 0; i < products.size(); ++i)
                if (const auto first = at.find(products[i].id); first != i)
                    products[i].recipe_id = products[first].recipe_id;
        }
        // More than one product (the menu) reads every table once.
        if (products.size() > 1) return attach_all(conn, products);
        // Only an empty list or a single product gets here. For that one product, queries by id
        // replace the scans of whole tables.
        TAVLO_TRY(const auto sold_out, sold_out_set(conn));
        Recipes memo;
        for (auto& product : products) {
            if (ids == RecipeIds::look_up) {
                // Overwrites the id the product came with, and leaves it empty if the product is
                // unknown or has no recipe.
                TAVLO_TRY(product.recipe_id, recipe_id_of(conn, product.id));
            }
            if (product.recipe_id) TAVLO_TRY_VOID(attach_one(conn, product, memo, sold_out));
        }
        return {};
    });
}

// Settles what is sold: the size, its price, the names of the parts and the recipe at that size.
// It does not look at stock, nor at whether the product is archived.
Result<ForSale, ForSaleError> for_sale(Db db, std::string_view product_id,
                                       const std::optional<std::string>& size_id,
                                       core::Money own_price_cents) {
    using K = ForSaleError::Kind;
    return db.with([&](Connection& conn) -> Result<ForSale, ForSaleError> {
        TAVLO_TRY(auto recipe_id, recipe_id_of(conn, product_id));
        std::optional<Loaded> recipe;
        if (recipe_id) {
            TAVLO_TRY(auto loaded, load_on(conn, *recipe_id));
            recipe = std::move(loaded);
        }
        ForSale out;
        // Covers a product without a recipe and one whose recipe is archived. Both sell at their
        // own price and have no sizes, so a request that names a size is refused.
        if (!recipe) {
            if (size_id) return std::unexpected(ForSaleError::of(K::NoSuchSize));
            out.price_cents = own_price_cents;
            return out;
        }

        // Index 0 stands only when no size was asked for and the recipe has exactly one. A size
        // that was asked for must be among the recipe's sizes; with none asked for, no sizes gives
        // NoSuchSize and several give SizeRequired.
        std::size_t chosen = 0;
        if (size_id) {
            const auto it = std::find_if(recipe->sizes.begin(), recipe->sizes.end(),
                                         [&](const SizeRow& s) { return s.id == *size_id; });
            if (it == recipe->sizes.end()) return std::unexpected(ForSaleError::of(K::NoSuchSize));
            chosen = static_cast<std::size_t>(it - recipe->sizes.begin());
        } else if (recipe->sizes.empty()) {
            return std::unexpected(ForSaleError::of(K::NoSuchSize));
        } else if (recipe->sizes.size() > 1) {
            return std::unexpected(ForSaleError::of(K::SizeRequired));
        }
        const SizeRow& size = recipe->sizes[chosen];

        TAVLO_TRY(auto prices, size_prices(Db(conn), product_id, recipe->sizes, own_price_cents));
        out.price_cents = chosen < prices.size() ? prices[chosen] : own_price_cents;

        // One map serves two kinds of key. A line labelled "Oat" with the ingredient "Oat milk"
        // puts "Oat" under the line's id and "Oat milk" under the ingredient's id.
        for (const auto& line : recipe->lines) {
            out.names[line.id] = line.name();
            if (line.ingredient_id && line.ingredient_name) out.names[*line.ingredient_id] = *line.ingredient_name;
        }
        out.size_id = size.id;
        // The name is given only where there was a choice to make; size_id is set in either case.
        if (recipe->sizes.size() > 1) out.size_name = size.name;
        out.sized = recipe->sized(size.id);
        // Ordered by group and then by line, the same order as the options in out.sized. Options
        // of archived groups are left out.
        for (const auto& group : recipe->groups)
            for (const auto& line : recipe->lines)
                if (line.group_id && *line.group_id == group.id) out.option_ids.push_back(line.id);
        return out;
    });
}

// An archived product counts as not found here. The left join keeps a product without a tax rate,
// with rate_bp empty.
Result<ProductHead, RecipeError> product_head(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<ProductHead, RecipeError> {
        TAVLO_TRY(auto st, conn.query("SELECT p.recipe_id, p.price_cents, t.rate_bp FROM product p\n"
                                      "         LEFT JOIN tax_rate t ON t.id = p.tax_rate_id\n"
                                      "         WHERE p.id = ? AND p.archived_at IS NULL",
                                      product_id));
        TAVLO_TRY(auto found, detail::decode_first(st, [](Columns& c) {
                      return ProductHead{c.opt_text("recipe_id"), c.int64("price_cents"), c.opt_int64("rate_bp")};
                  }));
        if (!found) return std::unexpected(RecipeError::not_found("product"));
        return std::move(*found);
    });
}

// Live products only, by name. Their prices follow the order of recipe.sizes, and a size without a
// price row of its own shows the product's price.
Result<std::vector<cr::RecipeProduct>> products_using(Db db, const Loaded& recipe) {
    return db.with([&](Connection& conn) -> Result<std::vector<cr::RecipeProduct>> {
        TAVLO_TRY(auto st, conn.query("SELECT id, name, price_cents FROM product\n"
                                      "         WHERE recipe_id = ? AND archived_at IS NULL ORDER BY name",
                                      recipe.id));
        TAVLO_TRY(auto rows, detail::decode_rows(st, [](Columns& c) {
                      return std::pair(cr::RecipeProduct{c.text("id"), c.text("name"), {}}, c.int64("price_cents"));
                  }));
        std::vector<cr::RecipeProduct> out;
        for (auto& [product, own] : rows) {
            TAVLO_TRY(product.prices_cents, size_prices(Db(conn), product.id, recipe.sizes, own));
            out.push_back(std::move(product));
        }
        return out;
    });
}

namespace {

// Empty for a line without an ingredient, as the unit comes from the ingredient's row.
std::optional<core::inventory::Unit> unit_of(const LineRow& line) {
    if (!line.base_unit) return std::nullopt;
    return core::inventory::parse_unit(*line.base_unit);
}

}  // namespace

// Puts a loaded recipe in the form the pages show, without reading the database. The qtys and
// costs_cents of lines and options follow the order of `sizes`, so entry 1 belongs to the second
// size.
cr::Recipe view(const Loaded& recipe, std::vector<cr::RecipeProduct> products) {
    cr::Recipe out{.id = recipe.id,
                   .name = recipe.name,
                   .prep_notes = recipe.prep_notes,
                   .sizes = {},
                   .lines = {},
                   .groups = {},
                   .products = std::move(products)};
    for (const auto& size : recipe.sizes)
        out.sizes.push_back(cr::RecipeSizeView{size.id, size.name, recipe.size_cost(size.id)});
    // Adds one entry to both lists for every size, zeros included. Skipping a size without a
    // quantity would shift the later entries onto the wrong size.
    const auto per_size = [&](const LineRow& line, std::vector<std::int64_t>& qtys, std::vector<std::int64_t>& costs) {
        for (const auto& size : recipe.sizes) {
            const std::int64_t q = recipe.qty(line.id, size.id);
            qtys.push_back(q);
            costs.push_back(core::money::line_cost_cents(q, line.cost_microcents.value_or(0)));
        }
    };
    for (const auto& line : recipe.lines) {
        if (line.group_id) continue;
        // A base line's view has no room for a missing ingredient, so the id and name become empty
        // and the unit falls back to pc.
        cr::RecipeLineView v{.id = line.id,
                             .ingredient_id = line.ingredient_id.value_or(""),
                             .ingredient_name = line.ingredient_name.value_or(""),
                             .base_unit = unit_of(line).value_or(core::inventory::Unit::pc),
                             .qtys = {},
                             .removable = line.removable,
                             .extra_allowed = line.extra_allowed,
                             .extra_qty_milli = line.extra_qty_milli,
                             .extra_price_cents = line.extra_price_cents,
                             .costs_cents = {}};
        per_size(line, v.qtys, v.costs_cents);
        out.lines.push_back(std::move(v));
    }
    for (const auto& group : recipe.groups) {
        cr::RecipeGroupView g{.id = group.id,
                              .name = group.name,
                              .min_select = group.min_select,
                              .max_select = group.max_select,
                              .free_count = group.free_count,
                              .options = {}};
        for (const auto& line : recipe.lines) {
            if (!line.group_id || *line.group_id != group.id) continue;
            // Options keep a missing ingredient and unit as empty optionals. Both the resolved
            // name and the bare label are passed on, so a page can tell a label that was set from
            // a name taken from the ingredient.
            cr::RecipeOptionView o{.id = line.id,
                                   .ingredient_id = line.ingredient_id,
                                   .name = line.name(),
                                   .label = line.label,
                                   .base_unit = unit_of(line),
                                   .qtys = {},
                                   .is_default = line.is_default,
                                   .price_delta_cents = line.price_delta_cents,
                                   .extra_allowed = line.extra_allowed,
                                   .extra_qty_milli = line.extra_qty_milli,
                                   .extra_price_cents = line.extra_price_cents,
                                   .costs_cents = {}};
            per_size(line, o.qtys, o.costs_cents);
            g.options.push_back(std::move(o));
        }
        out.groups.push_back(std::move(g));
    }
    return out;
}

// Gives the costing of a product and, if it has a live recipe, the recipe's view. A product
// without one is still a success, with `recipe` left empty.
Result<ProductRecipe, RecipeError> product_recipe(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<ProductRecipe, RecipeError> {
        TAVLO_TRY(auto head, product_head(Db(conn), product_id));
        TAVLO_TRY(auto loc, conn.query("SELECT tax_inclusive FROM location"));
        TAVLO_TRY(auto has, detail::decode_first(loc, [](Columns& c) { return c.flag("tax_inclusive"); }));
        // Without a location row prices count as not including tax, and a product without a tax
        // rate is taken at a rate of 0.
        const bool inclusive = has.value_or(false);
        const std::int64_t rate = head.rate_bp.value_or(0);

        ProductRecipe out{std::string(product_id), {}, std::nullopt};
        std::optional<Loaded> loaded;
        if (head.recipe_id) {
            TAVLO_TRY(auto r, load(Db(conn), *head.recipe_id));
            loaded = std::move(r);
        }
        if (!loaded) {
            const core::Money net = cr::net_price(head.price_cents, rate, inclusive);
            // A single entry without a size stands for the whole product. The cost is 0, so the
            // margin equals the net price.
            out.costing.push_back(cr::SizeCosting{"", "", head.price_cents, 0, net, cr::food_cost_bp(0, net), net});
            return out;
        }
        TAVLO_TRY(auto prices, size_prices(Db(conn), product_id, loaded->sizes, head.price_cents));
        for (std::size_t i = 0; i < loaded->sizes.size() && i < prices.size(); ++i) {
            const auto& size = loaded->sizes[i];
            const core::Money price = prices[i];
            const core::Money cost = loaded->size_cost(size.id);
            const core::Money net = cr::net_price(price, rate, inclusive);
            // Costing is done per size from the net price: a net of 800 and a cost of 200 leave a
            // margin of 600. The subtraction runs in 128 bits so that it cannot overflow, and
            // checked brings the result back to the money type.
            out.costing.push_back(
                cr::SizeCosting{size.id, size.name, price, cost, net, cr::food_cost_bp(cost, net),
                                core::money::checked(static_cast<core::i128>(net) - cost)});
        }
        // The list includes the product asked about, as it is live and names this recipe.
        TAVLO_TRY(auto using_it, products_using(Db(conn), *loaded));
        out.recipe = view(*loaded, std::move(using_it));
        return out;
    });
}

// ---------------------------------------------------------------- product pages

Result<cr::ProductPage, RecipeError> page(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<cr::ProductPage, RecipeError> {
        TAVLO_TRY(auto product, menu::product(Db(conn), product_id));
        if (!product) return std::unexpected(RecipeError::not_found("product"));
        TAVLO_TRY(auto parts, product_recipe(Db(conn), product_id));
        // A page needs a recipe, so the entry without a size that product_recipe makes for a
        // product lacking one is not used here.
        if (!parts.recipe) return std::unexpected(RecipeError::not_found("recipe"));
        // Copied before the product is moved into the page, so the value does not depend on what
        // the move leaves behind.
        const bool tracks = product->tracks_inventory;
        return cr::ProductPage{std::move(*product), std::move(*parts.recipe), std::move(parts.costing), tracks};
    });
}

}  // namespace tavlo::store::recipe
