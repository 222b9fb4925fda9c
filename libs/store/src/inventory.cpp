/*
 * Keeps the stock of ingredients, with their costs, categories, movements and settings. Stock
 * changes go through record_movement, which writes a ledger row and shifts on_hand_milli by the
 * same delta. Purchases, waste and counts read the ingredient, record the movement and hand the
 * earlier state to after_change, which reads the row again and appends the events. Writers work in
 * the caller's transaction and return at the first error, so earlier writes remain until its owner
 * rolls back. Ingredient and category reads skip archived rows, while the ledger still lists
 * movements of archived ingredients.
 */
#include "tavlo/store/inventory.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavlo/core/id.hpp"
#include "column_reader.hpp"
#include "row.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"
#include "try.hpp"

namespace tavlo::store::inventory {

namespace id = core::id;
using core::inventory::StockPolicy;
using detail::Columns;

// A store error passes on its own text when one is attached and falls back to a general one
// otherwise. The empty string after the switch is reached only by a kind outside the listed ones.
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

// The one column list of every ingredient read.
constexpr std::string_view kColumns =
    "id, name, category_id, base_unit, on_hand_milli, low_stock_milli, cost_microcents, purchase_unit, "
    "purchase_factor_milli, auto_86, stock_policy";

// The unit and policy stay text here: the record gives their fallbacks.
Row read_row(Columns& c) {
    // Columns are fetched by name, so their order in kColumns is free, but a name missing from
    // that list can't be read here. Add a new field in both places.
    return Row{.id = c.text("id"),
               .name = c.text("name"),
               .category_id = c.opt_text("category_id"),
               .base_unit = c.text("base_unit"),
               .on_hand_milli = c.int64("on_hand_milli"),
               .low_stock_milli = c.opt_int64("low_stock_milli"),
               .cost_microcents = c.int64("cost_microcents"),
               .purchase_unit = c.opt_text("purchase_unit"),
               .purchase_factor_milli = c.opt_int64("purchase_factor_milli"),
               .auto_86 = c.opt_flag("auto_86"),
               .stock_policy = c.opt_text("stock_policy")};
}

// Shared by get and list, so both decode ingredients alike. The tail is pasted into the SQL and
// must be fixed text; when an id is given, the tail needs exactly one placeholder for it.
std::expected<std::vector<Ingredient>, Error> select_ingredients(Connection& conn, std::string_view tail,
                                                                 const std::optional<std::string_view>& id) {
    std::string sql = fmt::format("SELECT {} FROM ingredient {}", kColumns, tail);
    TAVLO_TRY(auto st, id ? conn.query(sql, *id) : conn.query(sql));
    TAVLO_TRY(auto rows, detail::decode_rows(st, read_row));
    std::vector<Ingredient> out;
    out.reserve(rows.size());
    // The row is moved into the conversion, which turns the stored unit and policy texts into
    // their typed forms.
    for (auto& row : rows) out.push_back(core::inventory::ingredient_from_row(std::move(row)));
    return out;
}

// No policy becomes NULL in the column, which reads back as no policy, so an ingredient without
// its own setting stays distinct from one with a chosen value.
std::optional<std::string_view> policy_text(const std::optional<StockPolicy>& p) {
    if (!p) return std::nullopt;
    return json::enum_text(*p);
}

// Keeps three states in an integer column: NULL for not set, 0 for false and 1 for true.
std::optional<std::int64_t> bool_column(const std::optional<bool>& b) {
    if (!b) return std::nullopt;
    return *b ? 1 : 0;
}

// Applies one patch field to an optional value. A cleared field empties the target, a set field
// replaces it, and a field absent from the patch leaves it untouched. With a stored threshold of
// 500, clearing gives none, setting 800 gives 800, and leaving it out keeps 500.
template <class T>
void merge(std::optional<T>& target, const core::ThreeState<T>& patch) {
    if (patch.is_cleared()) target.reset();
    else if (patch.is_set()) target = patch.value();
}

// The small payload of the archive events, where the id is all that is sent; the created and
// updated events carry the whole record.
nlohmann::json id_payload(std::string_view id) { return nlohmann::json{{"id", std::string(id)}}; }

// An ingredient category has no work area.
constexpr auto kCategory = row::record<Category>(row::column("id", &Category::id), row::column("name", &Category::name),
                                                 row::column("color", &Category::color),
                                                 row::column("sort", &Category::sort));

// The category counterpart of select_ingredients, with the same rule for the tail and its single
// placeholder. The column list and the row reader both come from kCategory, so they can't drift
// apart.
std::expected<std::vector<Category>, Error> select_categories(Connection& conn, std::string_view tail,
                                                              const std::optional<std::string_view>& id) {
    std::string sql = fmt::format("SELECT {} FROM ingredient_category {}", row::list(kCategory), tail);
    TAVLO_TRY(auto st, id ? conn.query(sql, *id) : conn.query(sql));
    return detail::decode_rows(st, row::reader(kCategory));
}

}  // namespace

// ---------------------------------------------------------------- movements

Result<std::int64_t> record_movement(Tx db, const Movement& m) {
    // Writes the ledger row and adjusts the stock in one transaction, and returns the new stock. A
    // negative delta takes stock out, and nothing here stops the total from going below zero. No
    // event is appended; callers do that once the change is complete.
    Connection& conn = db.conn();
    const std::int64_t now = id::now_ms();
    const std::string mid = id::new_id();
    TAVLO_TRY_VOID(
        conn.execute("INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, unit_cost_microcents, "
                     "order_item_id, staff_id, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     mid, m.ingredient_id, m.delta_milli, json::enum_text(m.reason), m.unit_cost_microcents,
                     m.order_item_id, m.staff_id, m.note, now));
    // The addition is done in SQL on the stored value, not on one the caller read earlier. With
    // 2000 on hand and a delta of -500 the row becomes 1500, and RETURNING hands that back without
    // a second query.
    TAVLO_TRY(
        auto st,
        conn.query(
            "UPDATE ingredient SET on_hand_milli = on_hand_milli + ?, updated_at = ? WHERE id = ? RETURNING on_hand_milli",
            m.delta_milli, now, m.ingredient_id));
    TAVLO_TRY(auto on_hand, detail::decode_first(st, [](Columns& c) { return c.int64("on_hand_milli"); }));
    // No updated row means the id is unknown. The movement may already be in the ledger by then,
    // so the caller must let this error undo the transaction.
    if (!on_hand) return std::unexpected(Error::database(fmt::format("no ingredient {}", m.ingredient_id)));
    // In SQLite a statement with RETURNING is finished only once it has been stepped past its last
    // row; this step takes it there.
    TAVLO_TRY_VOID(st.step());
    return *on_hand;
}

// Call this after the stock and cost writes, with the ingredient as it was before them. It reads
// the current row, appends inventory.updated, and adds inventory.low_stock when the stock has just
// reached its threshold.
Result<Ingredient> after_change(Tx db, const Ingredient& before,
                                const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto now, get(conn, before.id));
    // The read skips archived rows, so an ingredient archived within the same transaction would
    // also end here.
    if (!now) return std::unexpected(Error::database(fmt::format("ingredient {} vanished", before.id)));
    const Ingredient& after = *now;
    TAVLO_TRY_VOID(emit(db, "inventory.updated", after, staff_id));
    // Reaching the threshold exactly counts as low. With a threshold of 2000, a drop from 2500 to
    // 2000 appends the low-stock event; a further drop to 1500 doesn't, because 2000 was not above
    // the threshold. Once stock has risen over 2000 again, the next drop is announced anew.
    const bool low_now = after.low_stock_milli && after.on_hand_milli <= *after.low_stock_milli;
    // An ingredient that had no threshold before counts as above it, so its first low reading is
    // announced.
    const bool was_above = !before.low_stock_milli || before.on_hand_milli > *before.low_stock_milli;
    if (low_now && was_above) TAVLO_TRY_VOID(emit(db, "inventory.low_stock", after, staff_id));
    return after;
}

// Takes in the lines one after another, reading each ingredient afresh. Two lines for the same
// ingredient therefore build on each other: the second sees the stock and the average cost the
// first left. The result has one entry per line, so such an ingredient appears twice, first in its
// intermediate state.
Result<std::vector<Ingredient>, InventoryError> purchase(Tx db, const PurchaseInput& input,
                                                         const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        TAVLO_TRY(auto ing, require(conn, line.ingredient_id));
        std::optional<std::int64_t> unit_cost;
        // A line without a total cost adds stock but leaves the ingredient's cost alone, and its
        // movement is stored without a unit cost.
        if (line.total_cost_cents) {
            unit_cost = core::inventory::unit_cost_microcents(*line.total_cost_cents, line.qty_milli);
            // The average weighs the stock on hand before this delivery against the delivered
            // quantity, so it must use the values read above, not those after the movement.
            const auto average = core::inventory::weighted_average_cost(ing.on_hand_milli, ing.cost_microcents,
                                                                        line.qty_milli, *unit_cost);
            // Stored before after_change runs, because that reads the row again for the event and
            // the result; a later write would leave both with the old cost.
            TAVLO_TRY_VOID(conn.execute("UPDATE ingredient SET cost_microcents = ? WHERE id = ?", average, ing.id));
        }
        TAVLO_TRY_VOID(record_movement(
            db, {ing.id, line.qty_milli, Reason::purchase, unit_cost, std::nullopt, staff_id, input.note}));
        TAVLO_TRY(auto after, after_change(db, ing, staff_id));
        out.push_back(std::move(after));
    }
    return out;
}

// Waste lines give the amount lost as a positive number, and the minus sign makes it a withdrawal:
// 300 becomes a delta of -300. The ingredient's current cost is put on the movement, so the loss
// keeps its value if the cost changes later. The input's reason text is stored as the note.
Result<std::vector<Ingredient>, InventoryError> waste(Tx db, const WasteInput& input,
                                                      const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        TAVLO_TRY(auto ing, require(conn, line.ingredient_id));
        TAVLO_TRY_VOID(record_movement(
            db, {ing.id, -line.qty_milli, Reason::waste, ing.cost_microcents, std::nullopt, staff_id, input.reason}));
        TAVLO_TRY(auto after, after_change(db, ing, staff_id));
        out.push_back(std::move(after));
    }
    return out;
}

// Turns a counted amount into the correction that leads to it, so the ledger explains the new
// figure instead of the stock being overwritten.
Result<std::vector<Ingredient>, InventoryError> count(Tx db, const CountInput& input,
                                                      const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    std::vector<Ingredient> out;
    for (const auto& line : input.lines) {
        TAVLO_TRY(auto ing, require(conn, line.ingredient_id));
        // If 2000 is on record and 1800 was counted, the delta is -200; a count of 2300 gives
        // +300. The reading comes from the same transaction that applies it.
        const std::int64_t delta = line.counted_milli - ing.on_hand_milli;
        // A count that matches the record leaves no ledger row, yet it still passes through
        // after_change, so an inventory.updated event is appended and the ingredient is part of
        // the result.
        if (delta != 0) {
            TAVLO_TRY_VOID(record_movement(
                db, {ing.id, delta, Reason::count, ing.cost_microcents, std::nullopt, staff_id, input.note}));
        }
        TAVLO_TRY(auto after, after_change(db, ing, staff_id));
        out.push_back(std::move(after));
    }
    return out;
}

namespace {

// Shared by both queries of a page, which append their own WHERE; the trailing space is needed for
// that. Staff is a LEFT JOIN because a movement may have no staff member. The ingredient join has
// no archived filter, so old movements keep their ingredient's name.
constexpr std::string_view kMovementSelect =
    "SELECT m.id, m.ingredient_id, i.name AS ingredient_name, i.base_unit, m.delta_milli, m.reason, "
    "m.unit_cost_microcents, m.order_item_id, s.name AS staff_name, m.note, m.created_at FROM inventory_movement m "
    "JOIN ingredient i ON i.id = m.ingredient_id LEFT JOIN staff s ON s.id = m.staff_id ";

// Appends to the list instead of replacing it, so the second query of a page can add its rows
// after those of the first.
Result<void> read_movements(Statement& st, std::vector<MovementView>& out) {
    TAVLO_TRY(auto rows, detail::decode_rows(st, [](Columns& c) {
                  return MovementRow{.id = c.text("id"),
                                     .ingredient_id = c.text("ingredient_id"),
                                     .ingredient_name = c.text("ingredient_name"),
                                     .base_unit = c.text("base_unit"),
                                     .reason = c.text("reason"),
                                     .delta_milli = c.int64("delta_milli"),
                                     .unit_cost_microcents = c.opt_int64("unit_cost_microcents"),
                                     .order_item_id = c.opt_text("order_item_id"),
                                     .staff_name = c.opt_text("staff_name"),
                                     .note = c.opt_text("note"),
                                     .created_at = c.int64("created_at")};
              }));
    for (auto& r : rows) out.push_back(core::inventory::movement_from_row(std::move(r)));
    return {};
}

}  // namespace

// Lists movements newest first, for one ingredient or, without an id, for all. To read on, pass
// the created_at of the last entry as `before`. A page can be longer than the limit, since it
// takes in all movements of its last instant.
Result<std::vector<MovementView>> movements(Db db, const std::optional<std::string>& ingredient_id,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::int64_t> limit) {
    // A limit is held between 1 and 200: 0 gives 1 and 500 gives 200. Without a limit, a page has
    // 50.
    const std::int64_t n = limit ? std::clamp<std::int64_t>(*limit, 1, 200) : 50;
    // Without a cursor the largest integer stands in, so the same comparison serves the first page
    // too.
    const std::int64_t cursor = before.value_or(std::numeric_limits<std::int64_t>::max());
    return db.with([&](Connection& conn) -> Result<std::vector<MovementView>> {
        std::vector<MovementView> out;
        TAVLO_TRY(auto st, conn.query(fmt::format("{}WHERE (?1 IS NULL OR m.ingredient_id = ?1) AND m.created_at < ?2 "
                                                  "ORDER BY m.created_at DESC, m.id DESC LIMIT ?3",
                                                  kMovementSelect),
                                      ingredient_id, cursor, n));
        TAVLO_TRY_VOID(read_movements(st, out));
        // Fewer rows than asked for means the query ran out of matches, so the last instant can't
        // have been cut off.
        if (static_cast<std::int64_t>(out.size()) < n) return out;
        // The next page starts strictly before the last instant shown, so
        // the rest of that instant belongs to this page.
        const MovementView last = out.back();
        // Suppose the limit is 2 and the times are 30, 20, 20, 20. The first query returns 30 and
        // one 20; this one adds the two other 20s by their smaller ids. The next page asks for
        // times below 20 and misses nothing. The last entry was copied because appending to the
        // list may move its elements.
        TAVLO_TRY(auto rest,
                  conn.query(fmt::format("{}WHERE (?1 IS NULL OR m.ingredient_id = ?1) AND m.created_at = ?2 "
                                         "AND m.id < ?3 ORDER BY m.id DESC",
                                         kMovementSelect),
                             ingredient_id, last.created_at, last.id));
        TAVLO_TRY_VOID(read_movements(rest, out));
        return out;
    });
}

// ---------------------------------------------------------------- ingredients

Result<std::optional<Ingredient>> get(Db db, std::string_view ingredient_id) {
    // An archived ingredient gives nullopt, like an unknown id. The id is the primary filter, so
    // the first row is all that is looked at.
    return db.with([&](Connection& conn) -> Result<std::optional<Ingredient>> {
        TAVLO_TRY(auto rows, select_ingredients(conn, "WHERE id = ? AND archived_at IS NULL", ingredient_id));
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

// Sorts by category position, then by name without regard to ASCII case. IS NULL yields 0 or 1 and
// comes first in the order, which puts ingredients without a category at the end; SQLite would
// otherwise sort their NULL position first.
Result<std::vector<Ingredient>> list(Db db) {
    return db.with([&](Connection& conn) {
        return select_ingredients(conn,
                                  "WHERE archived_at IS NULL ORDER BY "
                                  "(SELECT sort FROM ingredient_category c WHERE c.id = category_id) IS NULL, "
                                  "(SELECT sort FROM ingredient_category c WHERE c.id = category_id), "
                                  "name COLLATE NOCASE",
                                  std::nullopt);
    });
}

// A light read for callers that just need names by id: it fetches two columns and builds no
// Ingredient.
Result<std::unordered_map<std::string, std::string>> names(Db db) {
    return db.with([&](Connection& conn) -> Result<std::unordered_map<std::string, std::string>> {
        TAVLO_TRY(auto st, conn.query("SELECT id, name FROM ingredient WHERE archived_at IS NULL"));
        std::unordered_map<std::string, std::string> out;
        // The map is filled as a side effect of decoding. The decoder collects a value for each
        // row, so the lambda returns a 0 that nobody uses; the result is checked for errors only.
        TAVLO_TRY_VOID(detail::decode_rows(st, [&](Columns& c) {
            std::string id = c.text("id");
            out.emplace(std::move(id), c.text("name"));
            return 0;
        }));
        return out;
    });
}

// Turns absence into the not_found error, which lets the writers stop with a single check before
// they change anything. Archived ingredients are refused the same way.
Result<Ingredient, InventoryError> require(Db db, std::string_view ingredient_id) {
    TAVLO_TRY(auto found, get(db, ingredient_id));
    if (!found) return std::unexpected(InventoryError::Kind::not_found);
    return std::move(*found);
}

// The payload is the whole ingredient as passed in, so a caller has to pass the state after its
// change.
Result<void> emit(Tx db, std::string_view type, const Ingredient& ingredient,
                  const std::optional<std::string>& staff_id) {
    TAVLO_TRY_VOID(events::append(db, std::string(type), "ingredient", ingredient.id, json::to_value(ingredient),
                                  std::nullopt, staff_id));
    return {};
}

// Inserts the ingredient, books any opening stock as a movement and reads the row back for the
// event and the result. The category is checked first, so an unknown one leaves nothing written.
Result<Ingredient, InventoryError> create(Tx db, const IngredientInput& input,
                                          const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY_VOID(check_category(conn, input.category_id));
    const std::string new_id = id::new_id();
    const std::int64_t now = id::now_ms();
    // The stock is not among the inserted columns; it gets its opening amount through the movement
    // below, so that the ledger accounts for it from the start.
    TAVLO_TRY_VOID(conn.execute(
        "INSERT INTO ingredient (id, name, category_id, base_unit, low_stock_milli, cost_microcents, purchase_unit, "
        "purchase_factor_milli, auto_86, stock_policy, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        new_id, input.name, input.category_id, json::enum_text(input.base_unit), input.low_stock_milli,
        input.cost_microcents, input.purchase_unit, input.purchase_factor_milli, bool_column(input.auto_86),
        policy_text(input.stock_policy), now, now));
    // An opening stock of zero needs no movement. Any other amount is booked with the reason count
    // and the given cost.
    if (input.initial_stock_milli != 0) {
        TAVLO_TRY_VOID(record_movement(db, {new_id, input.initial_stock_milli, Reason::count, input.cost_microcents,
                                              std::nullopt, staff_id, std::string("opening stock")}));
    }
    // The returned record must come from the database here, because record_movement changed the
    // stock after the insert.
    TAVLO_TRY(auto created, require(conn, new_id));
    TAVLO_TRY_VOID(emit(db, "ingredient.created", created, staff_id));
    return created;
}

// Reads the ingredient, lays the patch over it and writes all editable columns back, changed or
// not. The base unit and the stock are not among them; stock is changed by movements. An
// ingredient.updated event follows, without a low-stock check.
Result<Ingredient, InventoryError> update(Tx db, std::string_view ingredient_id,
                                          const IngredientPatch& patch,
                                          const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto current, require(conn, ingredient_id));
    // Just a newly set category has to exist. Clearing the category, or not mentioning it, needs
    // no lookup.
    if (patch.category_id.is_set()) TAVLO_TRY_VOID(check_category(conn, patch.category_id.value()));
    Ingredient ing = std::move(current);
    if (patch.name) ing.name = *patch.name;
    merge(ing.category_id, patch.category_id);
    merge(ing.low_stock_milli, patch.low_stock_milli);
    if (patch.cost_microcents) ing.cost_microcents = *patch.cost_microcents;
    merge(ing.purchase_unit, patch.purchase_unit);
    merge(ing.purchase_factor_milli, patch.purchase_factor_milli);
    merge(ing.auto_86, patch.auto_86);
    merge(ing.stock_policy, patch.stock_policy);
    TAVLO_TRY_VOID(conn.execute(
        "UPDATE ingredient SET name = ?, category_id = ?, low_stock_milli = ?, cost_microcents = ?, "
        "purchase_unit = ?, purchase_factor_milli = ?, auto_86 = ?, stock_policy = ?, updated_at = ? WHERE id = ?",
        ing.name, ing.category_id, ing.low_stock_milli, ing.cost_microcents, ing.purchase_unit,
        ing.purchase_factor_milli, bool_column(ing.auto_86), policy_text(ing.stock_policy), id::now_ms(), ing.id));
    TAVLO_TRY_VOID(emit(db, "ingredient.updated", ing, staff_id));
    // The merged copy is returned without another read; it matches the row because the same values
    // were just written and the rest came from this transaction.
    return ing;
}

// Hides an ingredient instead of deleting it, so its movements still find its name. It is refused
// while a recipe uses it.
Result<void, InventoryError> archive(Tx db, std::string_view ingredient_id,
                                     const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto current, require(conn, ingredient_id));
    // A use counts when both the recipe line and its recipe are live. A line left over in an
    // archived recipe doesn't keep the ingredient from being archived.
    TAVLO_TRY(auto st, conn.query("SELECT COUNT(*) AS n FROM recipe_line l JOIN recipe r ON r.id = l.recipe_id "
                                  "WHERE l.ingredient_id = ?1 AND l.archived_at IS NULL AND r.archived_at IS NULL",
                                  current.id));
    TAVLO_TRY(auto uses, detail::decode_one(st, [](Columns& c) { return c.int64("n"); }));
    if (uses > 0) return std::unexpected(InventoryError::Kind::in_use);
    const std::int64_t now = id::now_ms();
    TAVLO_TRY_VOID(
        conn.execute("UPDATE ingredient SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, current.id));
    TAVLO_TRY_VOID(events::append(db, "ingredient.archived", "ingredient", current.id, id_payload(current.id),
                                  std::nullopt, staff_id));
    return {};
}

// ---------------------------------------------------------------- categories

Result<std::vector<Category>> categories(Db db) {
    // Categories with the same sort are ordered by name, without regard to ASCII case.
    return db.with([&](Connection& conn) {
        return select_categories(conn, "WHERE archived_at IS NULL ORDER BY sort, name COLLATE NOCASE", std::nullopt);
    });
}

// Returns a live category or nullopt; the update and archive functions turn nullopt into
// category_not_found, while check_category reports unknown_category.
Result<std::optional<Category>> category(Db db, std::string_view category_id) {
    return db.with([&](Connection& conn) -> Result<std::optional<Category>> {
        TAVLO_TRY(auto rows, select_categories(conn, "WHERE id = ? AND archived_at IS NULL", category_id));
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

// Having no category is allowed and passes at once. The separate error kind tells a bad reference
// in an ingredient from a category that was itself the target of an edit.
Result<void, InventoryError> check_category(Db db, const std::optional<std::string>& category_id) {
    if (!category_id) return {};
    TAVLO_TRY(auto found, category(db, *category_id));
    if (!found) return std::unexpected(InventoryError::Kind::unknown_category);
    return {};
}

// Takes the payload from the caller, since creating and updating send the whole category and
// archiving sends the id alone.
Result<void> emit_category(Tx db, std::string_view type, std::string_view category_id,
                           const nlohmann::json& payload, const std::optional<std::string>& staff_id) {
    TAVLO_TRY_VOID(events::append(db, std::string(type), "ingredient_category", std::string(category_id), payload,
                                  std::nullopt, staff_id));
    return {};
}

// Places the new category after the live ones and fills in the default menu color when none is
// given.
Result<Category> create_category(Tx db, const CategoryInput& input,
                                 const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    // With no live category the position is 0; with a highest position of 4 it is 5. At the
    // largest 64-bit integer it stays there, because SQLite would turn the overflowing sum into a
    // floating-point number, which is no longer an exact integer position.
    TAVLO_TRY(
        auto st,
        conn.query("SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
                   "ELSE MAX(sort) + 1 END AS next FROM ingredient_category WHERE archived_at IS NULL"));
    TAVLO_TRY(const std::int64_t sort, detail::decode_one(st, [](Columns& c) { return c.int64("next"); }));
    Category cat{id::new_id(), input.name, input.color.value_or(std::string(core::menu::kDefaultColor)), sort,
                 std::nullopt};
    TAVLO_TRY_VOID(
        conn.execute("INSERT INTO ingredient_category (id, name, color, sort, created_at) VALUES (?, ?, ?, ?, ?)",
                     cat.id, cat.name, cat.color, cat.sort, id::now_ms()));
    TAVLO_TRY_VOID(emit_category(db, "ingredient_category.created", cat.id, json::to_value(cat), staff_id));
    return cat;
}

// Fields missing from the patch keep their stored values. There is no way to clear one here, as
// name, color and sort always have a value.
Result<Category, InventoryError> update_category(Tx db, std::string_view category_id,
                                                 const CategoryPatch& patch,
                                                 const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto found, category(conn, category_id));
    if (!found) return std::unexpected(InventoryError::Kind::category_not_found);
    Category cat = std::move(*found);
    if (patch.name) cat.name = *patch.name;
    if (patch.color) cat.color = *patch.color;
    if (patch.sort) cat.sort = *patch.sort;
    TAVLO_TRY_VOID(conn.execute("UPDATE ingredient_category SET name = ?, color = ?, sort = ? WHERE id = ?", cat.name,
                                cat.color, cat.sort, cat.id));
    TAVLO_TRY_VOID(emit_category(db, "ingredient_category.updated", cat.id, json::to_value(cat), staff_id));
    return cat;
}

// Archiving a category is allowed while ingredients use it: they lose their category and stay
// otherwise as they were. The one event names the category, and none is appended for the
// ingredients.
Result<void, InventoryError> archive_category(Tx db, std::string_view category_id,
                                              const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto found, category(conn, category_id));
    if (!found) return std::unexpected(InventoryError::Kind::category_not_found);
    const std::int64_t now = id::now_ms();
    // Done for archived ingredients as well, since there is no filter on them. No ingredient is
    // then left pointing at a category that the reads no longer return.
    TAVLO_TRY_VOID(
        conn.execute("UPDATE ingredient SET category_id = NULL, updated_at = ? WHERE category_id = ?", now, found->id));
    TAVLO_TRY_VOID(conn.execute("UPDATE ingredient_category SET archived_at = ? WHERE id = ?", now, found->id));
    TAVLO_TRY_VOID(emit_category(db, "ingredient_category.archived", found->id, id_payload(found->id), staff_id));
    return {};
}

// ---------------------------------------------------------------- settings

Result<InventorySettings> settings(Db db) {
    // Missing settings and settings that can't be decoded both give the defaults, so a reader
    // always has usable values. A failure of the store itself is still returned as an error.
    TAVLO_TRY(auto stored, store::settings::get(db, "inventory"));
    if (!stored) return InventorySettings{};
    auto decoded = json::from_value<InventorySettings>(*stored);
    if (!decoded) return InventorySettings{};
    return *decoded;
}

// Lays the patch over the current settings and stores the complete result, not just the changed
// fields. If the stored value couldn't be decoded, the patch is applied to the defaults and
// replaces it.
Result<InventorySettings> save_settings(Tx db, const InventorySettingsPatch& patch,
                                        const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto current, settings(conn));
    const InventorySettings merged = patch.apply(current);
    // Encoded once and used for both the stored value and the event, so the two can't differ.
    const nlohmann::json value = json::to_value(merged);
    TAVLO_TRY_VOID(store::settings::set(db, "inventory", value));
    TAVLO_TRY_VOID(events::append(db, "settings.inventory", "settings", "inventory", value, std::nullopt, staff_id));
    return merged;
}

}  // namespace tavlo::store::inventory
