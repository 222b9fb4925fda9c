#include "tavlo/store/inventory.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavlo/core/id.hpp"
#include "inventory_support.hpp"

namespace tavlo::store::inventory {

namespace id = core::id;
using core::inventory::StockPolicy;

std::string InventoryError::to_string() const {
    switch (kind_) {
        case Kind::not_found: return "ingredient not found";
        case Kind::in_use: return "the ingredient is used in recipes";
        case Kind::unknown_category: return "unknown inventory category";
        case Kind::category_not_found: return "inventory category not found";
        case Kind::store: return store_ ? store_->to_string() : std::string("store error");
    }
    return {};
}

namespace {

template <class T>
std::unexpected<InventoryError> fail(T e) {
    return std::unexpected(InventoryError(std::move(e)));
}

// The one column list of every ingredient read.
constexpr std::string_view kColumns =
    "id, name, category_id, base_unit, on_hand_milli, low_stock_milli, cost_microcents, purchase_unit, "
    "purchase_factor_milli, auto_86, stock_policy";

std::expected<Row, Error> read_row(const Statement& st) {
    using detail::int_column;
    using detail::opt_int_column;
    using detail::opt_text_column;
    using detail::text_column;
    Row row;
    auto id = text_column(st, 0);
    auto name = text_column(st, 1);
    auto category = opt_text_column(st, 2);
    auto unit = text_column(st, 3);
    auto on_hand = int_column(st, 4);
    auto low = opt_int_column(st, 5);
    auto cost = int_column(st, 6);
    auto purchase_unit = opt_text_column(st, 7);
    auto factor = opt_int_column(st, 8);
    auto auto86 = opt_int_column(st, 9);
    auto policy = opt_text_column(st, 10);
    for (const auto* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                          category ? nullptr : &category.error(), unit ? nullptr : &unit.error(),
                          on_hand ? nullptr : &on_hand.error(), low ? nullptr : &low.error(),
                          cost ? nullptr : &cost.error(), purchase_unit ? nullptr : &purchase_unit.error(),
                          factor ? nullptr : &factor.error(), auto86 ? nullptr : &auto86.error(),
                          policy ? nullptr : &policy.error()})
        if (e) return std::unexpected(*e);
    if (*auto86 && **auto86 != 0 && **auto86 != 1)
        return std::unexpected(Error::database("column auto_86: not a boolean"));
    row.id = std::move(*id);
    row.name = std::move(*name);
    row.category_id = std::move(*category);
    row.base_unit = std::move(*unit);
    row.on_hand_milli = *on_hand;
    row.low_stock_milli = *low;
    row.cost_microcents = *cost;
    row.purchase_unit = std::move(*purchase_unit);
    row.purchase_factor_milli = *factor;
    if (*auto86) row.auto_86 = **auto86 == 1;
    row.stock_policy = std::move(*policy);
    return row;
}

std::expected<std::vector<Ingredient>, Error> select_ingredients(Connection& conn, std::string_view tail,
                                                                 const std::optional<std::string_view>& id) {
    std::string sql = fmt::format("SELECT {} FROM ingredient {}", kColumns, tail);
    auto st = id ? conn.query(sql, *id) : conn.query(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<Ingredient> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row = read_row(*st);
        if (!row) return std::unexpected(row.error());
        out.push_back(core::inventory::ingredient_from_row(std::move(*row)));
    }
    return out;
}

std::optional<std::string_view> policy_text(const std::optional<StockPolicy>& p) {
    if (!p) return std::nullopt;
    return json::enum_text(*p);
}

std::optional<std::int64_t> bool_column(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

template <class T>
void merge(std::optional<T>& target, const core::ThreeState<T>& patch) {
    if (patch.is_cleared()) target.reset();
    else if (patch.is_set()) target = patch.value();
}

nlohmann::json id_payload(std::string_view id) { return nlohmann::json{{"id", std::string(id)}}; }

Category category_of(CategoryRow row) {
    return Category{std::move(row.id), std::move(row.name), std::move(row.color), row.sort, std::nullopt};
}

std::expected<std::vector<Category>, Error> select_categories(Connection& conn, std::string_view tail,
                                                              const std::optional<std::string_view>& id) {
    std::string sql = fmt::format("SELECT id, name, color, sort FROM ingredient_category {}", tail);
    auto st = id ? conn.query(sql, *id) : conn.query(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<Category> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto cid = detail::text_column(*st, 0);
        auto name = detail::text_column(*st, 1);
        auto color = detail::text_column(*st, 2);
        auto sort = detail::int_column(*st, 3);
        if (!cid) return std::unexpected(cid.error());
        if (!name) return std::unexpected(name.error());
        if (!color) return std::unexpected(color.error());
        if (!sort) return std::unexpected(sort.error());
        out.push_back(category_of(CategoryRow{std::move(*cid), std::move(*name), std::move(*color), *sort}));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- movements

std::expected<std::int64_t, Error> record_movement(Connection& conn, const Movement& m) {
    const std::int64_t now = id::now_ms();
    const std::string mid = id::new_id();
    auto ins = conn.execute(
        "INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, unit_cost_microcents, "
        "order_item_id, staff_id, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        mid, m.ingredient_id, m.delta_milli, json::enum_text(m.reason), m.unit_cost_microcents, m.order_item_id,
        m.staff_id, m.note, now);
    if (!ins) return std::unexpected(ins.error());
    auto st = conn.query(
        "UPDATE ingredient SET on_hand_milli = on_hand_milli + ?, updated_at = ? WHERE id = ? RETURNING on_hand_milli",
        m.delta_milli, now, m.ingredient_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error::database(fmt::format("no ingredient {}", m.ingredient_id)));
    auto on_hand = detail::int_column(*st, 0);
    if (!on_hand) return std::unexpected(on_hand.error());
    if (auto done = st->step(); !done) return std::unexpected(done.error());
    return *on_hand;
}

std::expected<Ingredient, Error> after_change(Connection& conn, const Ingredient& before,
                                              const std::optional<std::string>& staff_id) {
    auto now = get(conn, before.id);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::unexpected(Error::database(fmt::format("ingredient {} vanished", before.id)));
    const Ingredient& after = **now;
    if (auto e = emit(conn, "inventory.updated", after, staff_id); !e) return std::unexpected(e.error());
    const bool low_now = after.low_stock_milli && after.on_hand_milli <= *after.low_stock_milli;
    const bool was_above = !before.low_stock_milli || before.on_hand_milli > *before.low_stock_milli;
    if (low_now && was_above)
        if (auto e = emit(conn, "inventory.low_stock", after, staff_id); !e) return std::unexpected(e.error());
    return after;
}

std::expected<std::vector<Ingredient>, InventoryError> purchase(Connection& conn, const PurchaseInput& input,
                                                                const std::optional<std::string>& staff_id) {
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        auto ing = require(conn, line.ingredient_id);
        if (!ing) return std::unexpected(ing.error());
        std::optional<std::int64_t> unit_cost;
        if (line.total_cost_cents) {
            unit_cost = core::inventory::unit_cost_microcents(*line.total_cost_cents, line.qty_milli);
            const auto average = core::inventory::weighted_average_cost(ing->on_hand_milli, ing->cost_microcents,
                                                                        line.qty_milli, *unit_cost);
            auto up = conn.execute("UPDATE ingredient SET cost_microcents = ? WHERE id = ?", average, ing->id);
            if (!up) return fail(up.error());
        }
        auto moved = record_movement(conn, {ing->id, line.qty_milli, Reason::purchase, unit_cost, std::nullopt,
                                            staff_id, input.note});
        if (!moved) return fail(moved.error());
        auto after = after_change(conn, *ing, staff_id);
        if (!after) return fail(after.error());
        out.push_back(std::move(*after));
    }
    return out;
}

std::expected<std::vector<Ingredient>, InventoryError> waste(Connection& conn, const WasteInput& input,
                                                             const std::optional<std::string>& staff_id) {
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        auto ing = require(conn, line.ingredient_id);
        if (!ing) return std::unexpected(ing.error());
        auto moved = record_movement(conn, {ing->id, -line.qty_milli, Reason::waste, ing->cost_microcents,
                                            std::nullopt, staff_id, input.reason});
        if (!moved) return fail(moved.error());
        auto after = after_change(conn, *ing, staff_id);
        if (!after) return fail(after.error());
        out.push_back(std::move(*after));
    }
    return out;
}

std::expected<std::vector<Ingredient>, InventoryError> count(Connection& conn, const CountInput& input,
                                                             const std::optional<std::string>& staff_id) {
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        auto ing = require(conn, line.ingredient_id);
        if (!ing) return std::unexpected(ing.error());
        const std::int64_t delta = line.counted_milli - ing->on_hand_milli;
        if (delta != 0) {
            auto moved = record_movement(conn, {ing->id, delta, Reason::count, ing->cost_microcents, std::nullopt,
                                                staff_id, input.note});
            if (!moved) return fail(moved.error());
        }
        auto after = after_change(conn, *ing, staff_id);
        if (!after) return fail(after.error());
        out.push_back(std::move(*after));
    }
    return out;
}

namespace {

constexpr std::string_view kMovementSelect =
    "SELECT m.id, m.ingredient_id, i.name, i.base_unit, m.delta_milli, m.reason, m.unit_cost_microcents, "
    "m.order_item_id, s.name, m.note, m.created_at FROM inventory_movement m "
    "JOIN ingredient i ON i.id = m.ingredient_id LEFT JOIN staff s ON s.id = m.staff_id ";

std::expected<void, Error> read_movements(Statement& st, std::vector<MovementView>& out) {
    using namespace detail;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        MovementRow r;
        auto mid = text_column(st, 0);
        auto ing = text_column(st, 1);
        auto name = text_column(st, 2);
        auto unit = text_column(st, 3);
        auto delta = int_column(st, 4);
        auto reason = text_column(st, 5);
        auto cost = opt_int_column(st, 6);
        auto item = opt_text_column(st, 7);
        auto staff = opt_text_column(st, 8);
        auto note = opt_text_column(st, 9);
        auto at = int_column(st, 10);
        if (!mid || !ing || !name || !unit || !reason) {
            for (const auto* e : {&mid, &ing, &name, &unit, &reason})
                if (!*e) return std::unexpected(e->error());
        }
        if (!delta) return std::unexpected(delta.error());
        if (!cost) return std::unexpected(cost.error());
        if (!item) return std::unexpected(item.error());
        if (!staff) return std::unexpected(staff.error());
        if (!note) return std::unexpected(note.error());
        if (!at) return std::unexpected(at.error());
        r.id = std::move(*mid);
        r.ingredient_id = std::move(*ing);
        r.ingredient_name = std::move(*name);
        r.base_unit = std::move(*unit);
        r.delta_milli = *delta;
        r.reason = std::move(*reason);
        r.unit_cost_microcents = *cost;
        r.order_item_id = std::move(*item);
        r.staff_name = std::move(*staff);
        r.note = std::move(*note);
        r.created_at = *at;
        out.push_back(core::inventory::movement_from_row(std::move(r)));
    }
}

}  // namespace

std::expected<std::vector<MovementView>, Error> movements(Db db, const std::optional<std::string>& ingredient_id,
                                                          std::optional<std::int64_t> before,
                                                          std::optional<std::int64_t> limit) {
    const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
    const std::int64_t cursor = before.value_or(std::numeric_limits<std::int64_t>::max());
    return db.with([&](Connection& conn) -> std::expected<std::vector<MovementView>, Error> {
        std::vector<MovementView> out;
        auto st = conn.query(fmt::format("{}WHERE (?1 IS NULL OR m.ingredient_id = ?1) AND m.created_at < ?2 "
                                         "ORDER BY m.created_at DESC, m.id DESC LIMIT ?3",
                                         kMovementSelect),
                             ingredient_id, cursor, n);
        if (!st) return std::unexpected(st.error());
        if (auto r = read_movements(*st, out); !r) return std::unexpected(r.error());
        if (static_cast<std::int64_t>(out.size()) < n) return out;
        // The next page starts strictly before the last instant shown, so
        // the rest of that instant belongs to this page.
        const MovementView last = out.back();
        auto rest = conn.query(fmt::format("{}WHERE (?1 IS NULL OR m.ingredient_id = ?1) AND m.created_at = ?2 "
                                           "AND m.id < ?3 ORDER BY m.id DESC",
                                           kMovementSelect),
                               ingredient_id, last.created_at, last.id);
        if (!rest) return std::unexpected(rest.error());
        if (auto r = read_movements(*rest, out); !r) return std::unexpected(r.error());
        return out;
    });
}

// ---------------------------------------------------------------- ingredients

std::expected<std::optional<Ingredient>, Error> get(Db db, std::string_view ingredient_id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<Ingredient>, Error> {
        auto rows = select_ingredients(conn, "WHERE id = ? AND archived_at IS NULL", ingredient_id);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::nullopt;
        return std::move(rows->front());
    });
}

std::expected<std::vector<Ingredient>, Error> list(Db db) {
    return db.with([&](Connection& conn) {
        return select_ingredients(conn,
                                  "WHERE archived_at IS NULL ORDER BY "
                                  "(SELECT sort FROM ingredient_category c WHERE c.id = category_id) IS NULL, "
                                  "(SELECT sort FROM ingredient_category c WHERE c.id = category_id), "
                                  "name COLLATE NOCASE",
                                  std::nullopt);
    });
}

std::expected<Ingredient, InventoryError> require(Db db, std::string_view ingredient_id) {
    auto found = get(db, ingredient_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(InventoryError::Kind::not_found);
    return std::move(**found);
}

std::expected<void, Error> emit(Connection& conn, std::string_view type, const Ingredient& ingredient,
                                const std::optional<std::string>& staff_id) {
    return detail::append_event(conn, type, "ingredient", ingredient.id, json::to_value(ingredient), staff_id);
}

std::expected<Ingredient, InventoryError> create(Connection& conn, const IngredientInput& input,
                                                 const std::optional<std::string>& staff_id) {
    if (auto c = check_category(conn, input.category_id); !c) return std::unexpected(c.error());
    const std::string new_id = id::new_id();
    const std::int64_t now = id::now_ms();
    auto ins = conn.execute(
        "INSERT INTO ingredient (id, name, category_id, base_unit, low_stock_milli, cost_microcents, purchase_unit, "
        "purchase_factor_milli, auto_86, stock_policy, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        new_id, input.name, input.category_id, json::enum_text(input.base_unit), input.low_stock_milli,
        input.cost_microcents, input.purchase_unit, input.purchase_factor_milli, bool_column(input.auto_86),
        policy_text(input.stock_policy), now, now);
    if (!ins) return fail(ins.error());
    if (input.initial_stock_milli != 0) {
        auto moved = record_movement(conn, {new_id, input.initial_stock_milli, Reason::count, input.cost_microcents,
                                            std::nullopt, staff_id, std::string("opening stock")});
        if (!moved) return fail(moved.error());
    }
    auto created = require(conn, new_id);
    if (!created) return created;
    if (auto e = emit(conn, "ingredient.created", *created, staff_id); !e) return fail(e.error());
    return created;
}

std::expected<Ingredient, InventoryError> update(Connection& conn, std::string_view ingredient_id,
                                                 const IngredientPatch& patch,
                                                 const std::optional<std::string>& staff_id) {
    auto current = require(conn, ingredient_id);
    if (!current) return current;
    if (patch.category_id.is_set())
        if (auto c = check_category(conn, patch.category_id.value()); !c) return std::unexpected(c.error());
    Ingredient ing = std::move(*current);
    if (patch.name) ing.name = *patch.name;
    merge(ing.category_id, patch.category_id);
    merge(ing.low_stock_milli, patch.low_stock_milli);
    if (patch.cost_microcents) ing.cost_microcents = *patch.cost_microcents;
    merge(ing.purchase_unit, patch.purchase_unit);
    merge(ing.purchase_factor_milli, patch.purchase_factor_milli);
    merge(ing.auto_86, patch.auto_86);
    merge(ing.stock_policy, patch.stock_policy);
    auto up = conn.execute(
        "UPDATE ingredient SET name = ?, category_id = ?, low_stock_milli = ?, cost_microcents = ?, "
        "purchase_unit = ?, purchase_factor_milli = ?, auto_86 = ?, stock_policy = ?, updated_at = ? WHERE id = ?",
        ing.name, ing.category_id, ing.low_stock_milli, ing.cost_microcents, ing.purchase_unit,
        ing.purchase_factor_milli, bool_column(ing.auto_86), policy_text(ing.stock_policy), id::now_ms(), ing.id);
    if (!up) return fail(up.error());
    if (auto e = emit(conn, "ingredient.updated", ing, staff_id); !e) return fail(e.error());
    return ing;
}

std::expected<void, InventoryError> archive(Connection& conn, std::string_view ingredient_id,
                                            const std::optional<std::string>& staff_id) {
    auto current = require(conn, ingredient_id);
    if (!current) return std::unexpected(current.error());
    auto st = conn.query(
        "SELECT COUNT(*) FROM recipe_line l JOIN recipe r ON r.id = l.recipe_id "
        "WHERE l.ingredient_id = ?1 AND l.archived_at IS NULL AND r.archived_at IS NULL",
        current->id);
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row && st->int64(0) > 0) return fail(InventoryError::Kind::in_use);
    const std::int64_t now = id::now_ms();
    auto up = conn.execute("UPDATE ingredient SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, current->id);
    if (!up) return fail(up.error());
    if (auto e = detail::append_event(conn, "ingredient.archived", "ingredient", current->id,
                                      id_payload(current->id), staff_id);
        !e)
        return fail(e.error());
    return {};
}

// ---------------------------------------------------------------- categories

std::expected<std::vector<Category>, Error> categories(Db db) {
    return db.with([&](Connection& conn) {
        return select_categories(conn, "WHERE archived_at IS NULL ORDER BY sort, name COLLATE NOCASE", std::nullopt);
    });
}

std::expected<std::optional<Category>, Error> category(Db db, std::string_view category_id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<Category>, Error> {
        auto rows = select_categories(conn, "WHERE id = ? AND archived_at IS NULL", category_id);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::nullopt;
        return std::move(rows->front());
    });
}

std::expected<void, InventoryError> check_category(Db db, const std::optional<std::string>& category_id) {
    if (!category_id) return {};
    auto found = category(db, *category_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(InventoryError::Kind::unknown_category);
    return {};
}

std::expected<void, Error> emit_category(Connection& conn, std::string_view type, std::string_view category_id,
                                         const nlohmann::json& payload, const std::optional<std::string>& staff_id) {
    return detail::append_event(conn, type, "ingredient_category", category_id, payload, staff_id);
}

std::expected<Category, Error> create_category(Connection& conn, const CategoryInput& input,
                                               const std::optional<std::string>& staff_id) {
    auto st = conn.query("SELECT COALESCE(MAX(sort), -1) + 1 FROM ingredient_category WHERE archived_at IS NULL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    const std::int64_t sort = st->int64(0);
    Category cat{id::new_id(), input.name, input.color.value_or("#9ca3af"), sort, std::nullopt};
    auto ins = conn.execute("INSERT INTO ingredient_category (id, name, color, sort, created_at) VALUES (?, ?, ?, ?, ?)",
                            cat.id, cat.name, cat.color, cat.sort, id::now_ms());
    if (!ins) return std::unexpected(ins.error());
    if (auto e = emit_category(conn, "ingredient_category.created", cat.id, json::to_value(cat), staff_id); !e)
        return std::unexpected(e.error());
    return cat;
}

std::expected<Category, InventoryError> update_category(Connection& conn, std::string_view category_id,
                                                        const CategoryPatch& patch,
                                                        const std::optional<std::string>& staff_id) {
    auto found = category(conn, category_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(InventoryError::Kind::category_not_found);
    Category cat = std::move(**found);
    if (patch.name) cat.name = *patch.name;
    if (patch.color) cat.color = *patch.color;
    if (patch.sort) cat.sort = *patch.sort;
    auto up = conn.execute("UPDATE ingredient_category SET name = ?, color = ?, sort = ? WHERE id = ?", cat.name,
                           cat.color, cat.sort, cat.id);
    if (!up) return fail(up.error());
    if (auto e = emit_category(conn, "ingredient_category.updated", cat.id, json::to_value(cat), staff_id); !e)
        return fail(e.error());
    return cat;
}

std::expected<void, InventoryError> archive_category(Connection& conn, std::string_view category_id,
                                                     const std::optional<std::string>& staff_id) {
    auto found = category(conn, category_id);
    if (!found) return fail(found.error());
    if (!*found) return fail(InventoryError::Kind::category_not_found);
    const std::int64_t now = id::now_ms();
    if (auto r = conn.execute("UPDATE ingredient SET category_id = NULL, updated_at = ? WHERE category_id = ?", now,
                              (*found)->id);
        !r)
        return fail(r.error());
    if (auto r = conn.execute("UPDATE ingredient_category SET archived_at = ? WHERE id = ?", now, (*found)->id); !r)
        return fail(r.error());
    if (auto e = emit_category(conn, "ingredient_category.archived", (*found)->id, id_payload((*found)->id), staff_id);
        !e)
        return fail(e.error());
    return {};
}

// ---------------------------------------------------------------- settings

std::expected<InventorySettings, Error> settings(Db db) {
    auto stored = detail::get_setting(db, "inventory");
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return InventorySettings{};
    auto decoded = json::from_value<InventorySettings>(**stored);
    if (!decoded) return InventorySettings{};
    return *decoded;
}

std::expected<InventorySettings, Error> save_settings(Connection& conn, const InventorySettingsPatch& patch,
                                                      const std::optional<std::string>& staff_id) {
    auto current = settings(conn);
    if (!current) return current;
    const InventorySettings merged = patch.apply(*current);
    const nlohmann::json value = json::to_value(merged);
    if (auto r = detail::set_setting(conn, "inventory", value); !r) return std::unexpected(r.error());
    if (auto e = detail::append_event(conn, "settings.inventory", "settings", "inventory", value, staff_id); !e)
        return std::unexpected(e.error());
    return merged;
}

}  // namespace tavlo::store::inventory
