/*
 * Builds a working restaurant for each test and gives tests direct ways to act on it and look into
 * its store. SetUp writes the settings, staff and paired devices in one transaction, and opens a
 * session for each member once that is committed. Requests go through call and device_call, which
 * give a POST an idempotency key when the test has not set one. The remaining helpers write rows
 * or read them back, and a store error in them becomes an exception that fails the test.
 */
#include "restaurant_fixture.hpp"

#include <algorithm>
#include <stdexcept>

#include "tavlo/core/id.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/settings.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub::testing {

namespace {

using core::staff::Role;

// Argon2 is slow on purpose; one hash per PIN serves every test of the run.
const std::string& pin_hash(const std::string& pin) {
    // Shared by all tests of the process. References to map elements stay valid when others are
    // added, so returning one is sound.
    static std::map<std::string, std::string> hashes;
    auto it = hashes.find(pin);
    if (it == hashes.end()) it = hashes.emplace(pin, core::pin::hash(pin)).first;
    return it->second;
}

[[noreturn]] void fail(const std::string& what, const std::string& why) {
    // Throws because the helpers return values, and GoogleTest's ASSERT macros work only in
    // functions that return void. GoogleTest reports the exception as a failure of the running
    // test.
    throw std::runtime_error("restaurant fixture: " + what + ": " + why);
}

template <class T>
T must(std::expected<T, store::Error> r, const char* what) {
    // Unwraps a store result or ends the test with the name of the step that failed. For a void
    // result there is nothing to move out, hence the compile-time branch.
    if (!r) fail(what, r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

bool has_header(const Headers& headers, std::string_view name) {
    // Header names ignore case in HTTP. The sizes are compared first because std::equal reads as
    // many characters from name as the header has.
    return std::ranges::any_of(headers, [&](const auto& h) {
        return h.first.size() == name.size() &&
               std::equal(h.first.begin(), h.first.end(), name.begin(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
}

std::vector<std::string> rows_of(store::Connection& c, const std::string& sql) {
    auto st = c.query(sql);
    if (!st) fail(sql, st.error().to_string());
    std::vector<std::string> out;
    for (;;) {
        // A step has three outcomes: an error, no more rows, or a row. The first check is for the
        // error, the second for the end.
        auto row = st->step();
        if (!row) fail(sql, row.error().to_string());
        if (!*row) break;
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            if (i) line += '|';
            // NULL is written as a word so that it differs from an empty text when snapshots are
            // compared.
            line += st->is_null(i) ? "NULL" : st->text(i);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// An empty optional means no row at all; a row whose first column is NULL gives the text "NULL".
std::optional<std::string> first_of(store::Connection& c, const std::string& sql) {
    auto st = c.query(sql);
    if (!st) fail(sql, st.error().to_string());
    auto row = st->step();
    if (!row) fail(sql, row.error().to_string());
    if (!*row) return std::nullopt;
    return st->is_null(0) ? std::string("NULL") : st->text(0);
}

}  // namespace

void RestaurantTest::SetUp() {
    HubTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be checked
    // here before the store is used.
    if (HasFatalFailure()) return;

    // With UTC and two currency digits, tests can write times and amounts without converting them.
    // The tax rate is 1600 basis points, or 16%, added on top of prices.
    core::setup::ValidSetup setup{
        .restaurant_name = "Casa Tavlo",
        .currency = "USD",
        .currency_digits = 2,
        .timezone = "UTC",
        .locale = "en",
        .tax_inclusive = false,
        .tax_rates = {{.name = "IVA", .rate_bp = 1600, .is_default = true}},
        .owner_name = "Olga Owner",
        .owner_pin = "1111",
    };
    // One transaction holds everything up to the commit. The lookups below use its own connection
    // and so see rows that are not committed yet.
    auto tx = store().begin();
    ASSERT_TRUE(tx) << tx.error().to_string();
    auto location = store::setup::apply(*tx, setup, pin_hash(setup.owner_pin));
    ASSERT_TRUE(location);
    location_id = location->id;

    // The setup step creates the owner, so the id has to be read back. This must come before add
    // and pair, which pass it on as the acting person.
    owner = {.id = *first_of(tx->conn(), "SELECT id FROM staff WHERE role = 'owner'"),
             .name = setup.owner_name,
             .role = Role::owner,
             .pin = setup.owner_pin};
    tax_rate_id = *first_of(tx->conn(), "SELECT id FROM tax_rate");
    fallback_station_id = *first_of(tx->conn(), "SELECT id FROM station WHERE is_fallback = 1");

    // The member keeps the plain PIN for tests that type it in, while the store is handed the hash
    // along with the input.
    auto add = [&](Member& m, std::string name, Role role, std::string pin) {
        core::staff::NewStaffInput input{.name = name, .role = role, .pin = pin, .station_id = std::nullopt};
        auto made = must(store::staff::create(*tx, input, pin_hash(pin), owner.id), "staff");
        m = {.id = made.id, .name = std::move(name), .role = role, .pin = std::move(pin)};
    };
    add(manager, "Mateo Manager", Role::manager, "2222");
    add(cashier, "Carla Cashier", Role::cashier, "3333");
    add(waiter, "Walter Waiter", Role::waiter, "44444");
    add(kitchen, "Kira Kitchen", Role::kitchen, "555555");

    // The plain token stays in the fixture to sign requests; the store gets only its hash. The
    // name is moved into d first, so later lines must read d.name.
    auto pair = [&](Paired& d, std::string name, core::device::DeviceKind kind) {
        d = {.name = std::move(name), .kind = kind, .token = generate_token()};
        d.id = must(store::devices::create_at_table(*tx, d.name, kind, net::hash_token(d.token), owner.id,
                                                    std::nullopt, std::nullopt),
                    "device");
    };
    pair(register_device, "Front register", core::device::DeviceKind::register_);
    pair(kds_device, "Kitchen screen", core::device::DeviceKind::kds);
    pair(table_device, "Table tablet", core::device::DeviceKind::table);

    // Has to come before the sessions: open_session runs a transaction of its own and needs the
    // staff rows to be committed.
    auto done = tx->commit();
    ASSERT_TRUE(done) << done.error().to_string();

    for (Member* m : {&owner, &manager, &cashier, &waiter, &kitchen}) m->token = open_session(*m);
}

Reply RestaurantTest::post(const std::string& path, const std::string& json, const Headers& headers) {
    return call(Method::post, path, json, headers);
}

Reply RestaurantTest::call(Method method, const std::string& path, const std::optional<std::string>& json,
                           const Headers& headers) {
    // A key set by the test is left alone, so a test can repeat a request under the same key.
    // Otherwise each POST gets a new id, and two equal posts count as separate requests.
    if (method != Method::post || has_header(headers, "idempotency-key")) return HubTest::call(method, path, json, headers);
    Headers with_key = headers;
    with_key.emplace_back("idempotency-key", core::id::new_id());
    return HubTest::call(method, path, json, with_key);
}

Reply RestaurantTest::device_call(const Paired& device, Method method, const std::string& path,
                                  const std::optional<std::string>& json, const Headers& headers) {
    // The same key rule as call, but the request goes out with the token of the given device.
    if (method != Method::post || has_header(headers, "idempotency-key")) return lan(method, path, device.token, json, headers);
    Headers with_key = headers;
    with_key.emplace_back("idempotency-key", core::id::new_id());
    return lan(method, path, device.token, json, with_key);
}

const Member& RestaurantTest::member(Role role) const {
    switch (role) {
        case Role::owner: return owner;
        case Role::manager: return manager;
        case Role::cashier: return cashier;
        case Role::waiter: return waiter;
        case Role::kitchen: return kitchen;
    }
    // Reached only by a value outside the enum. fail does not return, so no result is needed here.
    fail("member", "no such role");
}

std::string RestaurantTest::open_session(const Member& m) {
    auto token = generate_token();
    // Stores the token's hash with an expiry 43,200,000 ms, or 12 hours, ahead, and returns the
    // plain token for the request headers.
    must(store::transact(store(), [&](store::Tx tx) { return store::staff::create_session(tx, m.id, net::hash_token(token),
                                      core::id::now_ms() + 43'200'000); }),
         "session");
    return token;
}

void RestaurantTest::exec(const std::string& sql) {
    // The SQL may hold several statements. Its text doubles as the label of the error, so a
    // failure shows what was run.
    must(store::Db(store()).with([&](store::Connection& c) { return c.execute_script(sql); }), sql.c_str());
}

void RestaurantTest::setting(const std::string& key, const nlohmann::json& value) {
    must(store::transact(store(), [&](store::Tx tx) { return store::settings::set(tx, key, value); }), "setting");
}

void RestaurantTest::add_product(const std::string& id, const std::string& name, std::int64_t price_cents, bool taxed,
                                 std::int64_t sort) {
    // OR IGNORE lets many products share the one category. soup_and_tea inserts the same id
    // without it, so a test that uses both must call that first.
    exec("INSERT OR IGNORE INTO category (id, name, color, created_at) VALUES ('cat', 'Food', '#ffffff', 0)");
    exec("INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, sort, created_at, updated_at) "
         "VALUES (?, 'cat', ?, ?, ?, ?, 0, 0)",
         id, name, price_cents, taxed ? std::optional(tax_rate_id) : std::nullopt, sort);
}

void RestaurantTest::add_printer(const std::string& id, const std::string& name, const std::string& address,
                                 bool receipt, bool drawer, const std::string& station) {
    exec("INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, opens_drawer, created_at, updated_at) "
         "VALUES (?, ?, 'network', ?, 80, ?, ?, 0, 0)",
         id, name, address, receipt, drawer);
    // The link comes after the printer row it names. An empty station leaves the printer without
    // one.
    if (!station.empty()) exec("INSERT INTO station_printer (station_id, printer_id) VALUES (?, ?)", station, id);
}

void RestaurantTest::soup_and_tea() {
    // Quantities are in thousandths: the stock is 1000 g of flour and a soup takes 500 g, so it
    // lasts for exactly two.
    exec("INSERT INTO ingredient (id, name, base_unit, on_hand_milli, cost_microcents, created_at, updated_at) "
         "VALUES ('flour', 'Flour', 'g', 1000000, 0, 0, 0);"
         "INSERT INTO category (id, name, color, created_at) VALUES ('cat', 'Food', '#ffffff', 0);"
         "INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r-soup', 'Soup', 0, 0);"
         "INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('s-soup', 'r-soup', '', 0);"
         "INSERT INTO recipe_line (id, recipe_id, ingredient_id, removable, extra_allowed, extra_qty_milli, sort) "
         "VALUES ('l-flour', 'r-soup', 'flour', 0, 0, 0, 0);"
         "INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('l-flour', 's-soup', 500000);");
    // ?1 appears twice but is bound once, so both products carry the same tax rate. Tea has no
    // recipe and uses no stock.
    exec("INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, recipe_id, sort, created_at, "
         "updated_at) VALUES ('soup', 'cat', 'Soup', 1000, ?1, 'r-soup', 0, 0, 0), ('tea', 'cat', 'Tea', 300, ?1, NULL, 1, 0, 0)",
         tax_rate_id);
}

std::optional<std::string> RestaurantTest::scalar(const std::string& sql) {
    // The return type is spelled out because first_of gives a plain optional, while the connection
    // helper expects a result that can hold an error.
    auto found = store::Db(store()).with(
        [&](store::Connection& c) -> std::expected<std::optional<std::string>, store::Error> { return first_of(c, sql); });
    return must(std::move(found), "scalar");
}

std::int64_t RestaurantTest::count(const std::string& table, const std::string& where) {
    // COUNT yields one row even for an empty table, so the value is there to read. The condition
    // is pasted in as SQL.
    return std::stoll(*scalar("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)));
}

Snapshot RestaurantTest::snapshot(const std::vector<std::string>& except) {
    auto taken = store::Db(store()).with([&](store::Connection& c) -> std::expected<Snapshot, store::Error> {
        Snapshot out;
        // Table names come from the schema itself, so a new table is covered without a change
        // here.
        for (const auto& table :
             rows_of(c, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
            if (std::ranges::find(except, table) != except.end()) continue;
            // Every authenticated device request touches its device's last
            // seen time and address; that is not a write of the route's.
            auto rows = table == "device"
                            ? rows_of(c, "SELECT id, name, kind, token_hash, paired_by, revoked_at, created_at, updated_at, table_id, "
                                            "order_mode FROM device")
                            : rows_of(c, "SELECT * FROM \"" + table + "\"");
            // SQL promises no row order without ORDER BY. Sorting makes two snapshots equal
            // whenever their rows are.
            std::ranges::sort(rows);
            out.emplace(table, std::move(rows));
        }
        return out;
    });
    return must(std::move(taken), "snapshot");
}

std::int64_t RestaurantTest::last_seq() { return must(store::events::latest_seq(store::Db(store())), "seq"); }

std::vector<store::events::Event> RestaurantTest::events_since(std::int64_t seq) {
    return must(store::events::since(store::Db(store()), seq, -1), "events");
}

std::vector<AuditRow> RestaurantTest::audit_rows() {
    auto read = store::Db(store()).with([&](store::Connection& c) -> std::expected<std::vector<AuditRow>, store::Error> {
        // Ordered by rowid so that entries come back in the order they were written, which tests
        // can rely on when they compare the last ones.
        auto st = c.query(
            "SELECT action, staff_id, approved_by, entity, entity_id, details FROM audit_log ORDER BY rowid");
        if (!st) return std::unexpected(st.error());
        std::vector<AuditRow> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // The four middle columns may be NULL and are read as optionals; action and details
            // are read as plain text.
            out.push_back({st->text(0), st->opt_text(1), st->opt_text(2), st->opt_text(3), st->opt_text(4),
                           st->text(5)});
        }
        return out;
    });
    return must(std::move(read), "audit");
}

}  // namespace tavlo::hub::testing
