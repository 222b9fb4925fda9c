// A damaged row (a NULL or a value of another storage class where a value is
// required) fails its read with a store error instead of reading as "" or 0.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "sales_fixture.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/reports.hpp"
#include "tavlo/store/sales.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo/store/shifts.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/stock.hpp"

namespace tavlo::store {
namespace {

using test::SalesTest;

// What a read gave: empty when it succeeded, else the store error's text
// ("not a store error" for any other failure).
using Outcome = std::string;

// Turns a read's result into text the table of cases can compare, whatever type the read returns.
// Success must give the empty string, since the intact read is checked against "". A failure other
// than DatabaseError gets a prefix, which keeps it apart in the test output. The `template`
// keyword is needed because the type of `r` depends on T; without it the `<` after `get` would
// parse as a comparison.
template <class T>
Outcome outcome(const std::expected<T, Error>& r) {
    if (r) return {};
    if (!r.error().template get<DatabaseError>()) return "not a database error: " + r.error().to_string();
    return r.error().to_string();
}

// One damaged column and one read that must notice it. The members are filled by position, so
// their order here has to match the table of cases. `read` takes the database handle as an
// argument because each case opens its own store, which does not exist yet when the table is
// built.
struct Case {
    const char* name;
    const char* table;    // rebuilt without types or constraints
    const char* rows;     // valid rows the read finds
    // Runs after the intact read has passed, so it may change just the value under test; a second
    // damaged column could be the one that the error names.
    const char* corrupt;  // the damage
    const char* column;   // the column the failure names
    std::function<Outcome(Db)> read;
};

// Gives tests a way to store values that the real schema would turn away, while the reads under
// test run unchanged against the same table and column names.
class RowDecoding : public SalesTest {
protected:
    // Rebuilds a table without types, NOT NULL or checks (keeping its
    // defaults and primary key), so that it stores what the strict schema
    // refuses. Views and other tables keep naming it.
    void loosen(const std::string& table) {
        // Builds one entry per column, in cid order because the rows are copied back with SELECT *
        // and must land in the same positions. A column `sort` with default 0 becomes `sort
        // DEFAULT (0)`; the parentheses let a default that is an expression be accepted as well.
        // Leaving the type out gives the column no affinity, so SQLite stores a text '5' as text
        // instead of converting it to the integer 5.
        const auto columns = query(fmt::format(
            "SELECT name || CASE WHEN dflt_value IS NULL THEN '' ELSE ' DEFAULT (' || dflt_value || ')' END "
            "FROM pragma_table_info('{}') ORDER BY cid",
            table));
        // An unknown table name yields no columns rather than an error. The assertion leaves only
        // this helper, not the calling test, and it requires the helper to return void.
        ASSERT_FALSE(columns.empty()) << table;
        std::string list;
        for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
        std::string key;
        // `pk` is 0 for columns outside the key and otherwise the column's place in it, starting
        // at 1, so ordering by it rebuilds a key of several columns in its declared order.
        for (const auto& c :
             query(fmt::format("SELECT name FROM pragma_table_info('{}') WHERE pk > 0 ORDER BY pk", table)))
            key += (key.empty() ? "" : ", ") + c;
        // The key has to survive because other tables may refer to this one: with foreign keys on,
        // SQLite rejects writes to a child table whose parent columns are neither a primary key
        // nor unique.
        if (!key.empty()) list += ", PRIMARY KEY (" + key + ")";
        // The order matters. With legacy_alter_table on and foreign keys off, the rename leaves
        // references in views and other tables at the old name, where the new table then takes its
        // place; otherwise they would follow the `_strict` table and break when it is dropped.
        // Foreign keys being off also keeps the drop from deleting or refusing over rows that
        // point here. Rows already stored are copied, so a test may loosen a table before or after
        // filling it.
        sql(
            fmt::format("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON;"
                        "ALTER TABLE {0} RENAME TO {0}_strict; CREATE TABLE {0} ({1});"
                        "INSERT INTO {0} SELECT * FROM {0}_strict; DROP TABLE {0}_strict;"
                        "PRAGMA legacy_alter_table = OFF; PRAGMA foreign_keys = ON;",
                        table, list));
    }
};

// Rows shared by several cases.
constexpr const char* kIngredient =
    "INSERT INTO ingredient (id, name, base_unit, cost_microcents, created_at, updated_at) "
    "VALUES ('g1', 'Flour', 'g', 5000, 1, 1);";
// Serves four cases, each damaging a different table of the same recipe, so one recipe::load has
// to reach the size, the group, the line and the quantity. It inserts ingredient 'g1' itself and
// therefore cannot be combined with kIngredient, which uses the same id. The empty size name is a
// valid text and must read, unlike a number in its place.
constexpr const char* kRecipe =
    "INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('g1', 'Flour', 'g', 1, 1);"
    "INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r1', 'Pesto', 0, 0);"
    "INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('s1', 'r1', '', 0);"
    "INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) "
    "VALUES ('gr1', 'r1', 'Sauce', 0, 1, 0, 0);"
    "INSERT INTO recipe_line (id, recipe_id, ingredient_id) VALUES ('l1', 'r1', 'g1');"
    "INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('l1', 's1', 2000);";
constexpr const char* kStaff =
    "INSERT INTO staff (id, name, role, pin_hash, pin_length, active, created_at, updated_at) "
    "VALUES ('s1', 'Ana', 'cashier', 'x', 4, 1, 0, 0);";
// The shift has no closing time. Its one movement is of kind 'in' and is found through the shift's
// id, 'sh1'.
constexpr const char* kShift =
    "INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('sh1', 1, 0, 1);"
    "INSERT INTO cash_movement (id, shift_id, kind, amount_cents, reason, created_at) "
    "VALUES ('cm1', 'sh1', 'in', 500, 'change', 2);";
// Leaves out the area's sort, so the value comes from the column default that loosen carries over.
// Without that default the sort would be NULL and the intact read would already fail.
constexpr const char* kFloor =
    "INSERT INTO area (id, name) VALUES ('a', 'Main');"
    "INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1');";
constexpr const char* kLocation =
    "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
    "VALUES ('loc', 'Casa', 'MXN', 2, 'UTC', 'es', 0, 0);";
// One paid order of one line, paid by cash, closed at 10.
constexpr const char* kSale =
    "INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Drinks', '#fff', 0);"
    "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) "
    "VALUES ('p1', 'c1', 'Cola', 300, 0, 0);"
    "INSERT INTO orders (id, number, type, status, subtotal_cents, discount_cents, tax_cents, total_cents, "
    "tip_cents, refunded_cents, paid_cents, created_at, updated_at, closed_at) "
    "VALUES ('o1', '1', 'takeout', 'paid', 300, 0, 0, 300, 0, 0, 300, 0, 0, 10);"
    "INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, "
    "discount_cents, tax_cents, sort) VALUES ('i1', 'o1', 'p1', 'Cola', 1, 300, 300, 0, 0, 0);"
    "INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, created_at) "
    "VALUES ('pay1', 'o1', 'cash', 300, 0, 300, 10);";

// Two products on recipes, so that the menu reads them as a whole.
constexpr const char* kMenuRecipe =
    "INSERT INTO category (id, name, color, created_at) VALUES ('c1', 'Drinks', '#fff', 0);"
    "INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r1', 'Latte', 0, 0), ('r2', 'Tea', 0, 0);"
    "INSERT INTO recipe_group (id, recipe_id, name, min_select) VALUES ('g1', 'r1', 'Leche', 0);"
    "INSERT INTO recipe_line (id, recipe_id, group_id, label) VALUES ('l1', 'r1', 'g1', 'Avena');"
    "INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) "
    "VALUES ('p1', 'c1', 'Latte', 300, 'r1', 0, 0), ('p2', 'c1', 'Tea', 200, 'r2', 0, 0);";

TEST_F(RowDecoding, ANullOrAWrongStorageClassFailsTheReadNamingTheColumn) {
    // Each set of rows must be one that its read really visits, or the damage would go unseen.
    // Flags accept just 0 and 1, so 7 and 2 count as damage although they are integers. A number
    // in a text column fails too and is not turned into its digits. The usage case expects a
    // failure although 'g1' has no movement, so the cost is decoded even for an ingredient that
    // would get no line.
    const Case cases[] = {
        {"ingredient name NULL", "ingredient", kIngredient, "UPDATE ingredient SET name = NULL", "name",
         [](Db db) { return outcome(inventory::list(db)); }},
        {"ingredient stock as text", "ingredient", kIngredient, "UPDATE ingredient SET on_hand_milli = 'lots'",
         "on_hand_milli", [](Db db) { return outcome(inventory::get(db, "g1")); }},
        {"ingredient auto-86 not a flag", "ingredient", kIngredient, "UPDATE ingredient SET auto_86 = 7", "auto_86",
         [](Db db) { return outcome(inventory::get(db, "g1")); }},
        {"inventory category sort NULL", "ingredient_category",
         "INSERT INTO ingredient_category (id, name, color, sort, created_at) VALUES ('ic1', 'Dry', '#fff', 0, 0);",
         "UPDATE ingredient_category SET sort = NULL", "sort",
         [](Db db) { return outcome(inventory::categories(db)); }},
        {"movement delta as text", "inventory_movement",
         "INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES ('g1', 'Flour', 'g', 1, 1);"
         "INSERT INTO inventory_movement (id, ingredient_id, delta_milli, reason, created_at) "
         "VALUES ('m1', 'g1', 5, 'count', 1);",
         "UPDATE inventory_movement SET delta_milli = 'five'", "delta_milli",
         [](Db db) { return outcome(inventory::movements(db, std::nullopt, std::nullopt, std::nullopt)); }},
        {"recipe line flag as text", "recipe_line", kRecipe, "UPDATE recipe_line SET removable = 'yes'", "removable",
         [](Db db) { return outcome(recipe::load(db, "r1")); }},
        {"recipe quantity NULL", "recipe_line_qty", kRecipe, "UPDATE recipe_line_qty SET qty_milli = NULL", "qty_milli",
         [](Db db) { return outcome(recipe::load(db, "r1")); }},
        {"recipe group minimum NULL", "recipe_group", kRecipe, "UPDATE recipe_group SET min_select = NULL",
         "min_select", [](Db db) { return outcome(recipe::load(db, "r1")); }},
        {"recipe size name as a number", "recipe_size", kRecipe, "UPDATE recipe_size SET name = 12", "name",
         [](Db db) { return outcome(recipe::load(db, "r1")); }},
        {"staff active NULL", "staff", kStaff, "UPDATE staff SET active = NULL", "active",
         [](Db db) { return outcome(staff::list(db)); }},
        {"staff PIN length as text", "staff", kStaff, "UPDATE staff SET pin_length = 'four'", "pin_length",
         [](Db db) { return outcome(staff::pin_lengths(db)); }},
        {"shift float NULL", "shift", kShift, "UPDATE shift SET opening_float_cents = NULL", "opening_float_cents",
         [](Db db) { return outcome(shifts::list(db, 10)); }},
        {"cash movement amount as text", "cash_movement", kShift, "UPDATE cash_movement SET amount_cents = '5'",
         "amount_cents", [](Db db) { return outcome(shifts::movements(db, "sh1")); }},
        {"work area open flag NULL", "station",
         "INSERT INTO station (id, name, is_fallback, is_open, when_closed, created_at, updated_at) "
         "VALUES ('w1', 'Bar', 1, 1, 'reroute', 0, 0);",
         "UPDATE station SET is_open = NULL", "is_open", [](Db db) { return outcome(stations::list(db)); }},
        {"area sort NULL", "area", kFloor, "UPDATE area SET sort = NULL", "sort",
         [](Db db) { return outcome(floor::floor(db)); }},
        {"table seats as text", "dining_table", kFloor, "UPDATE dining_table SET seats = 'four'", "seats",
         [](Db db) { return outcome(floor::floor(db)); }},
        {"plugin enabled not a flag", "plugin", "INSERT INTO plugin (id, installed_at, updated_at) VALUES ('x', 1, 1);",
         "UPDATE plugin SET enabled = 2", "enabled", [](Db db) { return outcome(plugins::list(db)); }},
        {"plugin cursor as text", "plugin_cursor",
         "INSERT INTO plugin (id, installed_at, updated_at) VALUES ('x', 1, 1);"
         "INSERT INTO plugin_cursor (plugin_id, last_seq) VALUES ('x', 3);",
         "UPDATE plugin_cursor SET last_seq = 'three'", "last_seq",
         [](Db db) { return outcome(plugins::cursor(db, "x")); }},
        {"location tax flag NULL", "location", kLocation, "UPDATE location SET tax_inclusive = NULL", "tax_inclusive",
         [](Db db) { return outcome(setup::location(db)); }},
        {"sold order total NULL", "orders", kSale, "UPDATE orders SET total_cents = NULL", "total_cents",
         [](Db db) {
             // The order of kSale closes at 10, inside the range 0 to 100. Outside it, the damaged
             // row would not be selected and the read would succeed.
             return outcome(sales::input(db, sales::Range{0, 100}));
         }},
        {"payment amount as text", "payment", kSale, "UPDATE payment SET amount_cents = '300'", "amount_cents",
         [](Db db) {
             // The text '300' has the same digits as the intact amount, so what fails is the
             // storage class alone; a numeric-looking text is not converted.
             return outcome(sales::input(db, sales::Range{0, 100}));
         }},
        {"sold line quantity NULL", "order_item", kSale, "UPDATE order_item SET quantity = NULL", "quantity",
         [](Db db) {
             // The same NULL is used again in the next case through sales::report, which holds
             // both ways of reading sold lines to the rule.
             return outcome(sales::input(db, sales::Range{0, 100}));
         }},
        {"reported line quantity NULL", "order_item", kSale, "UPDATE order_item SET quantity = NULL", "quantity",
         [](Db db) { return outcome(sales::report(db, 0, 100)); }},
        {"reported payment tip as text", "payment", kSale, "UPDATE payment SET tip_cents = 'none'", "tip_cents",
         [](Db db) { return outcome(sales::report(db, 0, 100)); }},
        {"menu recipe line flag NULL", "recipe_line", kMenuRecipe, "UPDATE recipe_line SET removable = NULL",
         "removable", [](Db db) { return outcome(menu::menu(db)); }},
        {"menu product price NULL", "product", kMenuRecipe, "UPDATE product SET price_cents = NULL", "price_cents",
         [](Db db) { return outcome(menu::menu(db)); }},
        {"menu product description as a number", "product", kMenuRecipe, "UPDATE product SET description = 5",
         "description", [](Db db) { return outcome(menu::menu(db)); }},
        {"menu recipe group minimum as text", "recipe_group", kMenuRecipe,
         "UPDATE recipe_group SET min_select = 'one'", "min_select", [](Db db) { return outcome(menu::menu(db)); }},
        {"exported order tip NULL", "orders", kSale, "UPDATE orders SET tip_cents = NULL", "tip_cents",
         [](Db db) { return outcome(sales::orders_csv(db, 0, 100)); }},
        {"line to deduct quantity as text", "order_item", kSale, "UPDATE order_item SET quantity = 'one'", "quantity",
         [](Db db) { return outcome(stock::items_to_deduct(db, {"i1"})); }},
        {"costed product price NULL", "product", kSale, "UPDATE product SET price_cents = NULL", "price_cents",
         [](Db db) { return outcome(reports::food_cost(db)); }},
        {"usage cost NULL", "ingredient", kIngredient, "UPDATE ingredient SET cost_microcents = NULL",
         "cost_microcents", [](Db db) { return outcome(reports::usage(db, 0, 100)); }},
        {"menu category colour NULL", "category", kSale, "UPDATE category SET color = NULL", "color",
         [](Db db) { return outcome(menu::menu(db)); }},
        {"setting as a number", "setting", "INSERT INTO setting (key, value) VALUES ('k', '1');",
         "UPDATE setting SET value = 1", "value", [](Db db) { return outcome(settings::get(db, "k")); }},
    };
    // Every case goes through the same steps: new store, loosened table, intact read, damage,
    // failing read. The trace adds the case's name to any failure, since all cases share these
    // assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database for each case is needed because the loosened table stays loosened and the
        // row sets reuse ids such as 'g1' and 'c1'.
        test::TempDir dir;
        store = open(dir);
        loosen(c.table);
        sql(c.rows);
        // Shows that the loosened table by itself does not upset the read. If a default had been
        // lost, for example, the column would already be NULL, and the check after the damage
        // would pass for the wrong reason.
        EXPECT_EQ(c.read(Db(store)), "") << "the intact rows must read";
        sql(c.corrupt);
        const Outcome failed = c.read(Db(store));
        // The column name is matched together with its quotes, so an error about a longer name
        // that merely contains it does not count.
        EXPECT_NE(failed.find(fmt::format("error decoding column \"{}\"", c.column)), std::string::npos) << failed;
    }
}

// Where the stored text of an enumeration has a reading of its own, an
// unknown text reads as that value instead of failing the row.
TEST_F(RowDecoding, UnknownStoredTextsWithAGivenReadingStillRead) {
    sql(kStaff);
    sql(kShift);
    // The rows went into the strict tables first and are carried over here. The three tables have
    // to be loosened before the unknown texts below are written, as the schema's own checks would
    // refuse them.
    loosen("staff");
    loosen("cash_movement");
    loosen("station");
    // Each text is of the right storage class but names no known value: 'chef' is to read as
    // cashier, 'sideways' as in, and 'vanish' as reroute. The station is inserted with its unknown
    // text directly, since no earlier row exists to update.
    sql("UPDATE staff SET role = 'chef';"
        "UPDATE cash_movement SET kind = 'sideways';"
        "INSERT INTO station (id, name, is_fallback, is_open, when_closed, created_at, updated_at) "
        "VALUES ('w1', 'Bar', 1, 1, 'vanish', 0, 0);");
    auto member = staff::get(Db(store), "s1");
    // Two things are checked before the role is touched: that the read succeeded and that it found
    // a row, because an absent member is a success with an empty value.
    ASSERT_TRUE(member && *member);
    EXPECT_EQ((*member)->role, core::staff::Role::cashier);
    auto moves = shifts::movements(Db(store), "sh1");
    ASSERT_TRUE(moves);
    ASSERT_EQ(moves->size(), 1u);
    EXPECT_EQ(moves->front().kind, core::shift::CashKind::in);
    auto areas = stations::list(Db(store));
    ASSERT_TRUE(areas);
    ASSERT_EQ(areas->size(), 1u);
    EXPECT_EQ(areas->front().when_closed, core::station::WhenClosed::reroute);
}

}  // namespace
}  // namespace tavlo::store
