// What a register's reads cost as the restaurant ages. For each size asked
// for, builds a database of that many closed orders spread over the last
// year: a base history written through the store (a menu of recipe
// products, three-line orders sent to the kitchen, bumped ready there and
// paid in cash), then multiplied inside the schema (new ids, times moved,
// the event payloads' ids rewritten to the copies'), plus a busy floor of
// open orders still in the kitchen. Then
// times, median of the runs after one cold run: the menu read, an order's
// creation, the floor, the order list, the kitchen board, a day's, a
// month's and a year's sales report, the dashboard, the year's export, the
// start's check of every page (quick_check) and a backup; the p99 of the
// register's reads and writes while a backup runs;
// a register committing an order every 50 ms (and another program's
// fdatasync) alone, beside the backup's copy as it was made in one step and
// beside a paced backup, with each copy's length ("beside" in --only);
// and prints the bytes per closed order by table and the growth exponent
// between consecutive sizes (0 = flat, 1 = linear).
//
//   tavlo_growth_bench [--orders 1000,100000] [--products 200] [--base 1000]
//                      [--runs 3] [--dir DIR] [--keep] [--reuse] [--cpu]
//                      [--backup-up-to ORDERS] [--only NAME,NAME]
//
// With --keep the databases stay in DIR; --reuse measures one kept there
// again instead of building it anew. --backup-up-to leaves the backup
// figures of larger sizes out (a copy needs as much free disk again).
// --only measures just the named figures ("create,year"), the others
// printed as "-", and the bytes per order only if "bytes" is named: a
// profile of one of them is then about that one.

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/kitchen.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/sales.hpp"
#include "tavlo/store/store.hpp"

namespace {

using namespace tavlo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kYearMs = 365 * kDayMs;
constexpr const char* kStaff = "growth-staff";

template <class T, class E>
T ok(std::expected<T, E> r, const char* what) {
    if (!r) {
        if constexpr (requires { r.error().to_string(); })
            throw std::runtime_error(fmt::format("{}: {}", what, r.error().to_string()));
        else
            throw std::runtime_error(fmt::format("{} refused", what));
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void exec(store::Connection& c, const std::string& sql) { ok(c.execute_script(sql), "sql"); }

std::int64_t scalar(store::Connection& c, const std::string& sql) {
    auto st = ok(c.query(sql), "query");
    if (!ok(st.step(), "step")) return 0;
    return st.is_null(0) ? 0 : st.int64(0);
}

struct Options {
    std::vector<std::int64_t> sizes{1000, 100000};
    int products = 200;
    std::int64_t base = 1000;
    int runs = 3;
    fs::path dir;
    bool keep = false;
    bool reuse = false;
    std::int64_t backup_up_to = std::numeric_limits<std::int64_t>::max();
    std::vector<std::string> only;  // empty: every figure
};

// ---------------------------------------------------------------- the id rewrite of the copies

// The ids of the base history's own rows (orders, lines, payments, events,
// movements): a copy's id is its base id with the first 8 hex digits (the
// top of a time-ordered UUID) replaced by the copy's number.
std::unordered_set<std::string> g_copied;

std::string copy_id(std::string_view id, std::int64_t copy) {
    return fmt::format("{:08x}{}", copy, id.substr(8));
}

// The payload with every copied id in it moved to the copy's.
std::string remap(std::string text, std::int64_t copy) {
    for (std::size_t at = text.find('"'); at != std::string::npos && at + 37 < text.size();
         at = text.find('"', at + 1)) {
        if (text[at + 37] != '"') continue;
        const std::string_view id(text.data() + at + 1, 36);
        if (g_copied.contains(std::string(id))) {
            const auto moved = copy_id(id, copy);
            text.replace(at + 1, 36, moved);
            at += 37;
        }
    }
    return text;
}

void newid_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (!raw) return sqlite3_result_null(ctx);
    const std::string moved = copy_id(raw, sqlite3_value_int64(argv[1]));
    sqlite3_result_text(ctx, moved.c_str(), static_cast<int>(moved.size()), SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------- the restaurant

struct Restaurant {
    std::vector<std::string> products;
    std::vector<std::vector<std::string>> sizes;  // per product
    std::vector<std::string> tables;
};

Restaurant seed(const store::Store& db, int products) {
    auto tx = ok(db.begin(), "begin");
    exec(tx.conn(), fmt::format(
                        "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, "
                        "created_at) VALUES ('growth-loc', 'Growth', 'MXN', 2, 'America/Mexico_City', 'es', 0, 1);"
                        "INSERT INTO station (id, name, is_fallback, created_at, updated_at) "
                        "VALUES ('growth-kitchen', 'Cocina', 1, 1, 1);"
                        "INSERT INTO tax_rate (id, name, rate_bp, is_default, created_at) "
                        "VALUES ('growth-iva', 'IVA', 1600, 1, 1);"
                        "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
                        "VALUES ('{}', 'Ana', 'x', 'cashier', 1, 1);"
                        "INSERT INTO shift (id, number, opening_float_cents, opened_at) "
                        "VALUES ('growth-shift', 1, 0, 1);",
                        kStaff));
    const std::optional<std::string> staff = kStaff;
    core::inventory::InventorySettingsPatch on;
    on.enabled = true;
    ok(store::inventory::save_settings(tx, on, staff), "inventory on");

    std::vector<std::string> ingredients;
    for (int i = 0; i < 60; ++i) {
        core::inventory::IngredientInput in;
        in.name = fmt::format("Insumo {}", i);
        in.base_unit = core::inventory::Unit::g;
        in.cost_microcents = 1000 + i;
        in.initial_stock_milli = 1'000'000'000'000;
        ingredients.push_back(ok(store::inventory::create(tx, in, staff), "ingredient").id);
    }
    std::vector<std::string> categories;
    for (int i = 0; i < 8; ++i)
        categories.push_back(
            ok(store::menu::create_category(
                   tx, core::menu::CategoryInput{fmt::format("Categoría {}", i), "#336699", std::nullopt}, staff),
               "category")
                .id);

    Restaurant out;
    for (int p = 0; p < products; ++p) {
        core::recipe::ProductPageParts page;
        page.product.category_id = categories[static_cast<std::size_t>(p) % categories.size()];
        page.product.name = fmt::format("Platillo {}", p);
        page.product.price_cents = 5000 + 10 * p;
        page.product.tax_rate_id = core::ThreeState<std::string>::set("growth-iva");
        page.recipe.name = page.product.name;
        page.recipe.sizes = {{std::nullopt, "Chico"}, {std::nullopt, "Grande"}};
        for (int l = 0; l < 3; ++l) {
            const auto& ingredient = ingredients[static_cast<std::size_t>(p * 3 + l) % ingredients.size()];
            page.recipe.lines.push_back({std::nullopt, ingredient, {10000, 15000}, l == 0, l == 1, 5000, 900});
        }
        core::recipe::RecipeOptionInput a, b;
        a.label = "Natural";
        a.qtys = {0, 0};
        a.is_default = true;
        b.ingredient_id = ingredients[static_cast<std::size_t>(p + 7) % ingredients.size()];
        b.qtys = {2000, 3000};
        b.price_delta_cents = 700;
        page.recipe.groups = {{std::nullopt, "Estilo", 1, 1, 0, {a, b}}};
        page.prices_cents = {page.product.price_cents, page.product.price_cents + 2000};
        auto made = ok(store::recipe::create_page(tx, page, staff), "product");
        out.products.push_back(made.product.id);
        out.sizes.emplace_back();
        for (const auto& size : made.product.sizes) out.sizes.back().push_back(size.id);
    }

    for (int a = 0; a < 3; ++a) {
        auto area = ok(store::floor::create_area(tx, {fmt::format("Salón {}", a), std::nullopt}, staff), "area");
        for (int t = 0; t < 10; ++t)
            out.tables.push_back(
                ok(store::floor::create_table(tx, {area.id, fmt::format("{}{}", a + 1, t + 1), 4, std::nullopt}, staff),
                   "table")
                    .id);
    }
    ok(tx.commit(), "commit");
    return out;
}

core::order::OrderInput three_lines(const Restaurant& r, std::int64_t k, const std::optional<std::string>& table) {
    core::order::OrderInput in;
    in.type = table ? core::order::OrderType::dine_in : core::order::OrderType::takeout;
    in.table_id = table;
    for (std::int64_t l = 0; l < 3; ++l) {
        core::order::OrderLineInput line;
        const auto p = static_cast<std::size_t>((k * 7 + l * 13) % std::ssize(r.products));
        line.line.product_id = r.products[p];
        line.line.size_id = r.sizes[p][static_cast<std::size_t>(k + l) % r.sizes[p].size()];
        line.line.quantity = 1 + (k + l) % 2;
        in.lines.push_back(std::move(line));
    }
    return in;
}

// The order as read again after its send.
core::order::Order create_order(const store::Store& db, const Restaurant& r, std::int64_t k,
                                const std::optional<std::string>& table) {
    auto tx = ok(db.begin(), "begin");
    auto order = ok(store::orders::create(tx, three_lines(r, k, table), std::string(kStaff), core::id::new_id()),
                    "create");
    auto sent = ok(store::orders::send(tx, order.id, std::string(kStaff)), "send");
    ok(tx.commit(), "commit");
    return std::move(sent.order);
}

// The kitchen marks the order's lines ready, as its screen does when it
// bumps a ticket: a history left "new" would be all on the board.
void bump(const store::Store& db, const core::order::Order& order) {
    std::vector<std::string> ids;
    for (const auto& item : order.items) ids.push_back(item.id);
    auto tx = ok(db.begin(), "begin");
    ok(store::kitchen::set_status(tx, ids, core::kitchen::KitchenStatus::ready, std::nullopt, std::string(kStaff)),
       "bump");
    ok(tx.commit(), "commit");
}

void pay(const store::Store& db, const std::string& order_id) {
    auto tx = ok(db.begin(), "begin");
    core::payment::PaymentInput cash;
    auto paid = ok(store::payments::record(tx, order_id, cash, std::string(kStaff), core::id::new_id()), "pay");
    if (!paid.settles) throw std::runtime_error("payment did not settle");
    ok(store::payments::close(tx, order_id, std::string(kStaff)), "close");
    ok(tx.commit(), "commit");
}

// The columns of a table, as a comma list, with some of them replaced.
std::string select_list(store::Connection& c, const std::string& table,
                        const std::map<std::string, std::string>& replaced, std::string* names) {
    auto st = ok(c.query(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table)), "columns");
    std::string out;
    names->clear();
    while (ok(st.step(), "step")) {
        const std::string col = st.text(0);
        if (col == "seq") continue;
        if (!out.empty()) out += ", ", *names += ", ";
        *names += col;
        auto it = replaced.find(col);
        out += it == replaced.end() ? col : it->second;
    }
    return out;
}

// Multiplies the base history `copies` times, copy j moved by j * span.
void multiply(const store::Store& db, std::int64_t copies, std::int64_t span) {
    const auto with_functions = [](store::Transaction& t) {
        ok(sqlite3_create_function(t.conn().handle(), "growth_id", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   newid_fn, nullptr, nullptr) == SQLITE_OK
               ? std::expected<void, store::Error>{}
               : std::unexpected(store::Error::database("growth_id")),
           "function");
    };
    auto tx = ok(db.begin(), "begin");
    auto& c = tx.conn();

    g_copied.clear();
    for (const char* sql :
         {"SELECT id FROM orders", "SELECT id FROM order_item", "SELECT id FROM payment",
          "SELECT id FROM inventory_movement",
          "SELECT idempotency_key FROM orders WHERE idempotency_key IS NOT NULL",
          "SELECT idempotency_key FROM payment WHERE idempotency_key IS NOT NULL"}) {
        auto st = c.query(sql);
        if (!st) continue;  // a table without ids of its own
        while (ok(st->step(), "step")) g_copied.insert(st->text(0));
    }
    const auto moved = [](const char* col) { return fmt::format("{} + ?2", col); };
    const auto renamed = [](const char* col) { return fmt::format("growth_id({}, ?1)", col); };
    struct Copy {
        const char* table;
        std::map<std::string, std::string> replaced;
    };
    const std::vector<Copy> plan = {
        {"orders",
         {{"id", renamed("id")},
          {"idempotency_key", renamed("idempotency_key")},
          {"created_at", moved("created_at")},
          {"updated_at", moved("updated_at")},
          {"closed_at", moved("closed_at")},
          {"bill_printed_at", moved("bill_printed_at")}}},
        {"order_item",
         {{"id", renamed("id")},
          {"order_id", renamed("order_id")},
          {"sent_at", moved("sent_at")},
          {"kitchen_status_at", moved("kitchen_status_at")},
          {"stock_deducted_at", moved("stock_deducted_at")},
          {"voided_at", moved("voided_at")}}},
        {"order_item_modifier", {{"order_item_id", renamed("order_item_id")}}},
        {"order_item_ingredient", {{"order_item_id", renamed("order_item_id")}}},
        {"order_item_line", {{"order_item_id", renamed("order_item_id")}}},
        {"payment",
         {{"id", renamed("id")},
          {"order_id", renamed("order_id")},
          {"idempotency_key", renamed("idempotency_key")},
          {"created_at", moved("created_at")}}},
        {"payment_item", {{"payment_id", renamed("payment_id")}, {"order_item_id", renamed("order_item_id")}}},
        {"inventory_movement",
         {{"id", renamed("id")},
          {"order_item_id", renamed("order_item_id")},
          {"created_at", moved("created_at")}}},
    };
    // Only the columns a table has; an absent column in the plan is skipped.
    std::vector<std::string> statements;
    for (const auto& copy : plan) {
        std::map<std::string, std::string> present;
        std::string names;
        auto cols = ok(c.query(fmt::format("SELECT name FROM pragma_table_info('{}')", copy.table)), "columns");
        std::unordered_set<std::string> have;
        while (ok(cols.step(), "step")) have.insert(cols.text(0));
        for (const auto& [col, expr] : copy.replaced)
            if (have.contains(col)) present[col] = expr;
        const std::string list = select_list(c, copy.table, present, &names);
        std::string where = "";
        if (std::string_view(copy.table) == "inventory_movement") where = " WHERE order_item_id IS NOT NULL";
        statements.push_back(fmt::format("INSERT INTO {0} ({1}) SELECT {2} FROM {0} WHERE rowid <= ?3{3}", copy.table,
                                         names, list, where.empty() ? "" : " AND (" + where.substr(7) + ")"));
    }
    std::vector<std::int64_t> last;
    for (const auto& copy : plan) last.push_back(scalar(c, fmt::format("SELECT max(rowid) FROM {}", copy.table)));
    // The orders' and the stock's events are appended again through the
    // log's writer, each at its copy's time, so that they are stored as the
    // hub would have stored them.
    std::vector<store::events::Event> history;
    for (auto& e : ok(store::events::since(tx, 0, -1), "events"))
        if (e.entity == "order" || e.type == "inventory.updated") history.push_back(std::move(e));
    ok(tx.commit(), "commit");
    core::id::ScopedTestClock clock(0);
    for (std::int64_t j = 1; j <= copies; ++j) {
        auto copy_tx = ok(db.begin(), "begin");
        with_functions(copy_tx);
        for (std::size_t s = 0; s < statements.size(); ++s) {
            auto st = ok(copy_tx.conn().query(statements[s], j, j * span, last[s]), "copy");
            ok(st.run(), plan[s].table);
        }
        for (const auto& e : history) {
            clock.set(e.created_at + j * span);
            const std::string entity_id = e.entity == "order" ? copy_id(e.entity_id, j) : e.entity_id;
            ok(store::events::append(copy_tx, e.type, e.entity, entity_id,
                                     nlohmann::json::parse(remap(store::events::canonical_text(e.payload), j)),
                                     e.device_id, e.staff_id),
               "event");
        }
        ok(copy_tx.commit(), "commit");
    }
}

// ---------------------------------------------------------------- measuring

// With --cpu, the calling thread's processor time instead of the wall
// clock: on a shared machine the wall clock also measures the neighbours.
bool g_cpu_time = false;

double now_ms() {
    if (!g_cpu_time) return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median_ms(int runs, const std::function<void()>& f) {
    f();  // cold
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double start = now_ms();
        f();
        t.push_back(now_ms() - start);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Figures {
    std::int64_t orders = 0;
    double db_mb = 0;
    std::vector<std::pair<std::string, double>> ms;
    std::vector<std::pair<std::string, double>> bytes_per_order;
    std::string during_backup;
    std::vector<std::string> beside_backup;  // a register's commits beside a backup, one line a run
};

// The restaurant and its history of `closed` orders over the year before
// `now`, and a busy floor of open orders.
Restaurant build(const store::Store& db, const Options& o, std::int64_t closed, std::int64_t now) {
    const auto r = seed(db, o.products);
    const std::int64_t base = std::min(o.base, closed);
    const std::int64_t copies = (closed + base - 1) / base - 1;
    const std::int64_t step = kYearMs / std::max<std::int64_t>(closed, 1);
    const std::int64_t start = now - kYearMs;
    {
        core::id::ScopedTestClock clock(start);
        for (std::int64_t k = 0; k < base; ++k) {
            clock.set(start + k * step);
            const std::optional<std::string> table =
                k % 3 == 0 ? std::nullopt : std::optional(r.tables[static_cast<std::size_t>(k) % r.tables.size()]);
            const auto order = create_order(db, r, k, table);
            clock.set(start + k * step + std::min<std::int64_t>(step / 4, 900'000));
            bump(db, order);
            clock.set(start + k * step + std::min<std::int64_t>(step / 2, 1'800'000));
            pay(db, order.id);
        }
    }
    const auto built = Clock::now();
    if (copies > 0) multiply(db, copies, base * step);
    std::fprintf(stderr, "  %lld closed orders: %lld through the store, %lld copies in %.1f s\n",
                 static_cast<long long>(closed), static_cast<long long>(base), static_cast<long long>(copies),
                 std::chrono::duration<double>(Clock::now() - built).count());

    // A busy service now: 20 tables with open orders sent to the kitchen.
    for (std::size_t t = 0; t < 20; ++t) create_order(db, r, static_cast<std::int64_t>(t), r.tables[t]);

    return r;
}

// The restaurant of a database built before.
Restaurant restaurant_in(const store::Store& db) {
    auto pooled = ok(db.pool().acquire(), "acquire");
    store::Connection& c = *pooled;
    Restaurant r;
    auto products = ok(c.query("SELECT id FROM product WHERE archived_at IS NULL ORDER BY rowid"), "products");
    while (ok(products.step(), "step")) r.products.push_back(products.text(0));
    for (const auto& id : r.products) {
        auto sizes = ok(c.query("SELECT s.id FROM recipe_size s JOIN product p ON p.recipe_id = s.recipe_id "
                                "WHERE p.id = ? AND s.archived_at IS NULL ORDER BY s.sort, s.rowid",
                                id),
                        "sizes");
        r.sizes.emplace_back();
        while (ok(sizes.step(), "step")) r.sizes.back().push_back(sizes.text(0));
    }
    auto tables = ok(c.query("SELECT id FROM dining_table ORDER BY rowid"), "tables");
    while (ok(tables.step(), "step")) r.tables.push_back(tables.text(0));
    if (r.products.size() < 3 || r.tables.size() < 20) throw std::runtime_error("not a database this bench built");
    return r;
}

// The backup and its check, then the register's reads and writes during one.
void measure_backups(const Options& o, std::int64_t closed, const store::Store& db, const Restaurant& r,
                     const store::Db& read, Figures& f) {
    const fs::path copies_dir = o.dir / fmt::format("growth-{}-backups", closed);
    fs::path last_copy;
    f.ms.emplace_back("backup", median_ms(std::max(1, o.runs / 3), [&] {
                          auto made = store::backup::snapshot(db, copies_dir, "", 1);
                          if (!made) throw std::runtime_error("backup: " + made.error().to_string());
                          last_copy = copies_dir / made->name;
                      }));
    // Of which the check of the copy that every backup makes.
    f.ms.emplace_back("its check", median_ms(std::max(1, o.runs / 3), [&] {
                          if (!store::backup::verify(last_copy)) throw std::runtime_error("copy check failed");
                      }));
    // The register during a backup: a floor read and an order written (and
    // rolled back) in turn, 20 ms apart, while one more copy is made.
    {
        std::atomic<bool> copying{true};
        std::vector<double> reads, writes;
        std::thread register_thread([&] {
            std::int64_t n = 2'000'000;
            while (copying.load()) {
                auto t = Clock::now();
                ok(store::floor::floor(read), "floor");
                reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                t = Clock::now();
                {
                    auto tx = ok(db.begin(), "begin");
                    ok(store::orders::create(tx, three_lines(r, ++n, std::nullopt), std::string(kStaff),
                                             core::id::new_id()),
                       "create");
                }  // rolled back here, before the pause
                writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                // A busy register, not a loop that never lets the write lock go.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const auto t = Clock::now();
        auto made = store::backup::snapshot(db, copies_dir, "", 1);
        const double backup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        copying.store(false);
        register_thread.join();
        const auto p99 = [](std::vector<double> v) {
            if (v.empty()) return 0.0;
            std::sort(v.begin(), v.end());
            return v[std::min(v.size() - 1, v.size() * 99 / 100)];
        };
        if (!made) f.during_backup = "backup failed: " + made.error().to_string() + "; ";
        f.during_backup += fmt::format("{:.0f} ms backup: {} floor reads p99 {:.2f} ms, {} order writes p99 {:.2f} ms",
                                      backup_ms, reads.size(), p99(reads), writes.size(), p99(writes));
    }
    fs::remove_all(copies_dir);
}

// ---------------------------------------------------------------- commits beside a backup

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// The copy as it was made before the copies were paced: one step of
// SQLite's backup, then the flush and the check; no bookkeeping.
void one_step_copy(const store::Store& db, const fs::path& target) {
    fs::remove(target);
    ok(store::Db(db).with([&](store::Connection& source) -> std::expected<void, store::Error> {
           auto copy = store::Connection::open(target.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
           if (!copy) return std::unexpected(copy.error());
           sqlite3_backup* pages = sqlite3_backup_init(copy->handle(), "main", source.handle(), "main");
           if (!pages) return std::unexpected(copy->last_error());
           const int stepped = sqlite3_backup_step(pages, -1);
           sqlite3_backup_finish(pages);
           if (stepped != SQLITE_DONE) return std::unexpected(store::Error::database("copy", stepped));
           return copy->execute_script("PRAGMA journal_mode = DELETE");
       }),
       "one-step copy");
    FILE* f = std::fopen(target.c_str(), "rb");
    if (!f) throw std::runtime_error("one-step copy: no file");
    const int synced = ::fsync(::fileno(f));
    std::fclose(f);
    if (synced != 0) throw std::runtime_error("one-step copy: fsync failed");
    if (!store::backup::verify(target)) throw std::runtime_error("one-step copy: check failed");
}

// A register committing an order every 50 ms (through the store's write
// path, on the disk before it returns) and another program's fdatasync of
// a small file of its own on the same disk every 50 ms, while `copy` runs
// (or for `alone_ms` without one). One line: the copy's length, the
// commits' median, p99 and worst, the syncs' p99 and worst.
std::string commits_beside(const store::Store& db, const Restaurant& r, const fs::path& probe, const char* label,
                           const std::function<void()>& copy, double alone_ms = 0) {
    std::atomic<bool> running{true};
    std::vector<double> writes, syncs;
    std::thread register_thread([&] {
        std::int64_t n = 3'000'000 + static_cast<std::int64_t>(core::id::now_ms() % 1'000'000) * 10;
        while (running.load()) {
            const auto t = Clock::now();
            ok(store::transact(db,
                               [&](store::Tx tx) {
                                   return store::orders::create(tx, three_lines(r, ++n, std::nullopt),
                                                                std::string(kStaff), core::id::new_id());
                               }),
               "create");
            writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            std::this_thread::sleep_until(t + std::chrono::milliseconds(50));
        }
    });
    std::thread probe_thread([&] {
        FILE* f = std::fopen(probe.c_str(), "wb");
        if (!f) return;
        const std::string block(4096, 'x');
        while (running.load()) {
            const auto t = Clock::now();
            std::fseek(f, 0, SEEK_SET);
            std::fwrite(block.data(), 1, block.size(), f);
            std::fflush(f);
            ::fdatasync(::fileno(f));
            syncs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            std::this_thread::sleep_until(t + std::chrono::milliseconds(50));
        }
        std::fclose(f);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both under way
    const auto pace = store::DiskPace::of(*db.path());
    const std::uint64_t slow_before = pace->slow_commits();
    const auto paused_before = pace->paused();
    const auto t = Clock::now();
    if (copy)
        copy();
    else
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(alone_ms));
    const double copy_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    running.store(false);
    register_thread.join();
    probe_thread.join();
    const double paused_ms =
        std::chrono::duration<double, std::milli>(pace->paused() - paused_before).count();
    return fmt::format("{:<22} {:>8.0f} ms  commits {:>4}: median {:6.2f}  p99 {:7.2f}  worst {:7.2f} ms   "
                       "other fdatasync p99 {:7.2f}  worst {:7.2f} ms   slow commits {}, bulk writers paused {:.0f} ms",
                       label, copy_ms, writes.size(), pct(writes, 0.5), pct(writes, 0.99), pct(writes, 1.0),
                       pct(syncs, 0.99), pct(syncs, 1.0), pace->slow_commits() - slow_before,
                       paused_ms);
}

// Alone, beside the copy as it was (one step) and beside a backup as it is
// (paced), interleaved `runs` times.
void measure_beside_backups(const Options& o, std::int64_t closed, const store::Store& db, const Restaurant& r,
                            Figures& f) {
    const fs::path copies_dir = o.dir / fmt::format("growth-{}-beside", closed);
    fs::create_directories(copies_dir);
    const fs::path probe = o.dir / "other-program.bin";
    const int runs = std::max(1, o.runs / 2);
    double backup_ms = 1000;
    for (int i = 0; i < runs; ++i) {
        f.beside_backup.push_back(commits_beside(db, r, probe, "alone", {}, std::min(backup_ms, 5000.0)));
        f.beside_backup.push_back(
            commits_beside(db, r, probe, "beside one-step copy", [&] { one_step_copy(db, copies_dir / "one-step.db"); }));
        fs::remove(copies_dir / "one-step.db");
        const auto t = Clock::now();
        f.beside_backup.push_back(commits_beside(db, r, probe, "beside paced backup", [&] {
            auto made = store::backup::snapshot(db, copies_dir, "", 1);
            if (!made) throw std::runtime_error("backup: " + made.error().to_string());
        }));
        backup_ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    }
    fs::remove_all(copies_dir);
    fs::remove(probe);
}

Figures measure_size(const Options& o, std::int64_t closed) {
    const fs::path file = o.dir / fmt::format("growth-{}.db", closed);
    const bool reused = o.reuse && fs::exists(file);
    if (!reused)
        for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    auto db = ok(store::Store::open(file), "open");
    const std::int64_t now = core::id::now_ms();
    const auto r = reused ? restaurant_in(db) : build(db, o, closed, now);

    Figures f;
    {
        auto pooled = ok(db.pool().acquire(), "acquire");
        store::Connection& c = *pooled;
        f.orders = scalar(c, "SELECT count(*) FROM orders WHERE status = 'paid'");
        ok(c.execute_script("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
        // Bytes per closed order by table (indexes counted with their table);
        // with --only, just when "bytes" is named (it reads every page).
        const bool bytes = o.only.empty() || std::ranges::find(o.only, "bytes") != o.only.end();
        auto st = !bytes ? std::expected<store::Statement, store::Error>(std::unexpected(store::Error::database("skipped")))
                         : c.query(
            "SELECT coalesce(m.tbl_name, d.name) AS owner, sum(d.pgsize) FROM dbstat d "
            "LEFT JOIN sqlite_schema m ON m.name = d.name GROUP BY owner ORDER BY 2 DESC");
        if (st) {
            while (ok(st->step(), "step"))
                f.bytes_per_order.emplace_back(st->text(0),
                                               static_cast<double>(st->int64(1)) / static_cast<double>(f.orders));
        }
    }
    f.db_mb = static_cast<double>(fs::file_size(file)) / 1e6;

    const store::Db read(db);
    const auto zone = ok(store::sales::timezone(read), "zone");
    const std::int64_t today = store::sales::day_start(*zone, now);
    const std::int64_t yesterday = store::sales::day_start_back(*zone, now, 1);
    std::int64_t k = 1'000'000;
    auto add = [&](const char* name, const std::function<void()>& fn) {
        const bool wanted = o.only.empty() || std::ranges::find(o.only, name) != o.only.end();
        f.ms.emplace_back(name, wanted ? median_ms(o.runs, fn) : std::nan(""));
    };
    add("menu", [&] { ok(store::menu::menu(read), "menu"); });
    // The menu answer's body: the read and its JSON text, without the HTTP around it.
    add("menu json", [&] { (void)core::json::write_json(ok(store::menu::menu(read), "menu")); });
    add("create", [&] {
        auto tx = ok(db.begin(), "begin");
        ok(store::orders::create(tx, three_lines(r, ++k, std::nullopt), std::string(kStaff), core::id::new_id()),
           "create");
    });
    add("floor", [&] { ok(store::floor::floor(read), "floor"); });
    add("order list", [&] { ok(store::orders::list(read, std::nullopt, 50), "list"); });
    add("kitchen", [&] { ok(store::kitchen::board(read, std::nullopt), "board"); });
    add("day", [&] { ok(store::sales::report(read, yesterday, today), "day"); });
    add("month", [&] { ok(store::sales::report(read, now - 30 * kDayMs, now), "month"); });
    add("year", [&] { ok(store::sales::report(read, now - kYearMs - kDayMs, now), "year"); });
    add("dashboard", [&] { ok(store::sales::dashboard(read), "dashboard"); });
    add("export year", [&] { ok(store::sales::orders_csv(read, now - kYearMs - kDayMs, now), "export"); });
    // What each start reads before it opens the file, and the check of every
    // page that then runs beside service.
    add("start check", [&] { ok(store::check_database_start(file), "start check"); });
    add("full check", [&] { ok(store::check_database(file), "full check"); });
    if (closed <= o.backup_up_to && (o.only.empty() || std::ranges::find(o.only, "beside") != o.only.end()))
        measure_beside_backups(o, closed, db, r, f);
    if (closed > o.backup_up_to || !o.only.empty()) {
        f.ms.emplace_back("backup", std::nan(""));
        f.ms.emplace_back("its check", std::nan(""));
        f.during_backup = o.only.empty() ? "not measured (--backup-up-to)" : "not measured (--only)";
    } else {
        measure_backups(o, closed, db, r, read, f);
    }
    if (!o.keep)
        for (const char* s : {"", "-wal", "-shm"}) fs::remove(file.string() + s);
    return f;
}

// A figure, or "-" for one not measured.
void print_ms(double ms) {
    if (std::isnan(ms))
        std::printf(" %12s", "-");
    else
        std::printf(" %12.2f", ms);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(fmt::format("{} needs a value", a));
            return argv[++i];
        };
        if (a == "--orders") {
            o.sizes.clear();
            const std::string list = next();
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                o.sizes.push_back(std::stoll(list.substr(at, comma - at)));
                at = comma + 1;
            }
        } else if (a == "--products") {
            o.products = std::stoi(next());
        } else if (a == "--base") {
            o.base = std::stoll(next());
        } else if (a == "--runs") {
            o.runs = std::stoi(next());
        } else if (a == "--dir") {
            o.dir = next();
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--reuse") {
            o.reuse = true;
        } else if (a == "--backup-up-to") {
            o.backup_up_to = std::stoll(next());
        } else if (a == "--only") {
            const std::string list = next();
            for (std::size_t at = 0; at <= list.size();) {
                const auto comma = std::min(list.find(',', at), list.size());
                o.only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (a == "--cpu") {
            g_cpu_time = true;
        } else {
            throw std::runtime_error(fmt::format("unknown argument {}", a));
        }
    }
    if (o.products < 3 || o.base < 1 || o.runs < 1) throw std::runtime_error("products >= 3, base >= 1, runs >= 1");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = parse(argc, argv);
        const bool own_dir = o.dir.empty();
        if (own_dir) o.dir = fs::temp_directory_path() / fmt::format("tavlo-growth-{}", core::id::new_id());
        fs::create_directories(o.dir);
        std::vector<Figures> all;
        for (auto n : o.sizes) all.push_back(measure_size(o, n));

        std::printf("menu of %d products; median of %d after one cold run (ms%s)\n\n", o.products, o.runs,
                    g_cpu_time ? ", processor time of the measuring thread" : "");
        std::printf("%-12s %10s", "closed", "db MB");
        for (const auto& [name, _] : all.front().ms) std::printf(" %12s", name.c_str());
        std::printf("\n");
        for (const auto& f : all) {
            std::printf("%-12lld %10.1f", static_cast<long long>(f.orders), f.db_mb);
            for (const auto& [_, ms] : f.ms) print_ms(ms);
            std::printf("\n");
        }
        for (std::size_t i = 1; i < all.size(); ++i) {
            const double dn = std::log(static_cast<double>(all[i].orders) / static_cast<double>(all[i - 1].orders));
            std::printf("%-12s %10.2f", "exponent",
                        dn == 0 ? 0.0 : std::log(all[i].db_mb / all[i - 1].db_mb) / dn);
            for (std::size_t m = 0; m < all[i].ms.size(); ++m)
                print_ms(dn == 0 ? 0.0 : std::log(all[i].ms[m].second / all[i - 1].ms[m].second) / dn);
            std::printf("\n");
        }
        std::printf("\nduring a backup\n");
        for (const auto& f : all) std::printf("  %lld: %s\n", static_cast<long long>(f.orders), f.during_backup.c_str());
        std::printf("\na register committing an order every 50 ms beside a backup (target: p99 <= 50 ms, worst <= 100 ms)\n");
        for (const auto& f : all) {
            std::printf("  %lld closed orders, %.0f MB:\n", static_cast<long long>(f.orders), f.db_mb);
            for (const auto& line : f.beside_backup) std::printf("    %s\n", line.c_str());
        }
        for (const auto& f : all) {
            if (f.bytes_per_order.empty()) continue;
            double total = 0;
            for (const auto& [_, b] : f.bytes_per_order) total += b;
            std::printf("\nbytes per closed order at %lld: %.0f\n", static_cast<long long>(f.orders), total);
            for (const auto& [table, b] : f.bytes_per_order)
                if (b >= total / 100) std::printf("  %-28s %10.0f\n", table.c_str(), b);
        }
        if (own_dir && !o.keep) fs::remove_all(o.dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "growth bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
