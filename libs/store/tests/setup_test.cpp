/*
 * Tests the first setup of a restaurant and the later conversion of category printer routes into
 * work areas. Setup runs inside a transaction owned by the caller, so a failure part way is undone
 * by dropping that transaction. The conversion needs a location and no station at all, and it also
 * runs whenever a store is opened. The tests therefore compare whole tables before and after,
 * including the cases where nothing may change.
 */
#include "tavlo/store/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/stations.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using test::exec;
using test::rows;
using test::TempDir;
using ::testing::ElementsAre;

// The PIN matters here only for its length, since run hands the hash to apply separately. The
// rates are stored in the order given.
core::setup::ValidSetup valid(std::vector<core::setup::ValidTaxRate> rates, std::string pin = "1234") {
    core::setup::ValidSetup s;
    s.restaurant_name = "Casa";
    s.currency = "EUR";
    s.currency_digits = 2;
    s.timezone = "Europe/Madrid";
    s.locale = "es-ES";
    s.tax_inclusive = true;
    s.tax_rates = std::move(rates);
    s.owner_name = "Olga";
    s.owner_pin = std::move(pin);
    return s;
}

class Setup : public test::StoreTest {
protected:
    // Returns a SetupError to the test with nothing committed, because tx is dropped on the way
    // out. Failures of begin or commit throw, as they are not outcomes under test.
    std::expected<core::setup::Location, setup::SetupError> run(const core::setup::ValidSetup& s) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto loc = setup::apply(*tx, s, "hash");
        if (loc && !tx->commit()) throw std::runtime_error("commit failed");
        return loc;
    }
};

TEST_F(Setup, WritesRestaurantWithEventsInOrder) {
    // A fixed clock gives each row the same timestamp, so the expected rows can be written out in
    // full.
    core::id::ScopedTestClock clock(1'700'000'000'000);
    EXPECT_EQ(setup::location(store).value(), std::optional<core::setup::Location>{});
    // The default rate stands in the middle and the names are not alphabetical, so the sort values
    // 0, 1, 2 can only come from the given order. The six-digit PIN must give a pin_length of 6.
    auto loc = run(valid({{"B", 1000, false}, {"A", 2100, true}, {"C", 0, false}}, "123456"));
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->name, "Casa");
    EXPECT_EQ(loc->created_at, 1'700'000'000'000);
    EXPECT_EQ(setup::location(store).value(), std::optional(*loc));

    EXPECT_THAT(query("SELECT name, rate_bp, is_default, sort, created_at FROM tax_rate ORDER BY sort"),
                ElementsAre("B|1000|0|0|1700000000000", "A|2100|1|1|1700000000000", "C|0|0|2|1700000000000"));
    EXPECT_THAT(query("SELECT name, pin_hash, pin_length, role, active, created_at, updated_at FROM staff"),
                ElementsAre("Olga|hash|6|owner|1|1700000000000|1700000000000"));
    // The input names no station; setup adds this one itself, open and as the fallback, and no
    // event reports it in the log below.
    EXPECT_THAT(query("SELECT name, is_fallback, is_open, when_closed, sort FROM station"),
                ElementsAre("General|1|1|reroute|0"));

    auto log = events::since(store, 0, -1);
    ASSERT_TRUE(log);
    std::vector<std::string> types;
    for (const auto& e : *log) types.push_back(std::to_string(e.seq) + " " + e.type + " " + e.payload.value("name", ""));
    EXPECT_THAT(types, ElementsAre("1 location.created Casa", "2 tax_rate.created B", "3 tax_rate.created A",
                                   "4 tax_rate.created C", "5 staff.created Olga"));
    EXPECT_EQ((*log)[0].payload["currencyDigits"], 2);
    EXPECT_EQ((*log)[0].entity_id, loc->id);
    // Comparing the whole payload also proves that neither the PIN hash nor its length gets into
    // the event log.
    EXPECT_EQ((*log)[4].payload, (nlohmann::json{{"id", (*log)[4].entity_id}, {"name", "Olga"}, {"role", "owner"}}));

    // A second setup changes nothing.
    auto again = run(valid({}));
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<setup::AlreadySetUp>(again.error()));
    EXPECT_EQ(setup::location(store).value(), std::optional(*loc));
    EXPECT_EQ(events::latest_seq(store), 5);
}

TEST_F(Setup, NoTaxRatesAndFourDigitPin) {
    ASSERT_TRUE(run(valid({})));
    // An empty list of rates is valid: no default rate is made up, and the log goes straight from
    // the location to the owner.
    EXPECT_THAT(query("SELECT count(*) FROM tax_rate"), ElementsAre("0"));
    EXPECT_THAT(query("SELECT pin_length FROM staff"), ElementsAre("4"));
    EXPECT_THAT(query("SELECT group_concat(type) FROM event"), ElementsAre("location.created,staff.created"));
    EXPECT_THAT(query("SELECT name FROM station"), ElementsAre("General"));
}

TEST_F(Setup, FailurePartWayLeavesNothing) {
    // Two default rates break the one-default index after the location and
    // the first rate were written.
    {
        // The inner scope drops the transaction before the counts are read, so the query sees the
        // state after the rollback.
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        auto loc = setup::apply(*tx, valid({{"A", 1, true}, {"B", 2, true}}), "hash");
        ASSERT_FALSE(loc);
        EXPECT_TRUE(std::holds_alternative<setup::Failed>(loc.error()));
    }  // dropped by the caller
    // The counts are summed, so 0 is possible only if all four tables are empty.
    EXPECT_THAT(query("SELECT (SELECT count(*) FROM location) + (SELECT count(*) FROM tax_rate) + "
                      "(SELECT count(*) FROM event) + (SELECT count(*) FROM staff)"),
                ElementsAre("0"));
}

// Old category routes, in a set-up database without work areas.
class Upgrade : public Setup {
protected:
    void SetUp() override {
        auto conn = store.pool().acquire();
        // The routes cover the cases of the conversion: Drinks has one printer, Food and Desserts
        // have the same two listed in opposite order, and Other has only an archived one. The
        // location is present because the conversion does nothing without it.
        exec(**conn,
             "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
             "VALUES ('l', 'Casa', 'EUR', 2, 'UTC', 'en', 0, 0);"
             "INSERT INTO printer (id, name, kind, address, created_at, updated_at) VALUES "
             "('pb', 'Bar', 'network', 'a', 0, 0), ('pk', 'Kitchen', 'network', 'a', 0, 0), "
             "('pg', 'Grill', 'network', 'a', 0, 0);"
             "INSERT INTO printer (id, name, kind, address, archived_at, created_at, updated_at) VALUES "
             "('px', 'Old', 'network', 'a', 5, 0, 0);"
             "INSERT INTO category (id, name, color, sort, created_at) VALUES "
             "('cd', 'Drinks', '#fff', 0, 0), ('cf', 'Food', '#fff', 1, 0), ('cs', 'Desserts', '#fff', 2, 0), "
             "('co', 'Other', '#fff', 3, 0);"
             "INSERT INTO category_printer (category_id, printer_id) VALUES "
             "('cd', 'pb'), ('cf', 'pk'), ('cf', 'pg'), ('cs', 'pg'), ('cs', 'pk'), ('co', 'px');");
    }
    void upgrade() {
        auto conn = store.pool().acquire();
        auto r = change([&](Tx tx_) { return stations::upgrade(tx_); });
        ASSERT_TRUE(r) << r.error().to_string();
    }
};

TEST_F(Upgrade, TurnsRoutesIntoWorkAreas) {
    upgrade();
    // Categories with the same set of printers share one work area, whatever the order of their
    // routes: Food (Kitchen, Grill) and Desserts (Grill, Kitchen) both give "Grill + Kitchen".
    // General comes first as the fallback and has no printer.
    EXPECT_THAT(query("SELECT s.name, s.sort, s.is_fallback, "
                      "(SELECT group_concat(p.name) FROM station_printer sp JOIN printer p ON p.id = sp.printer_id "
                      " WHERE sp.station_id = s.id) FROM station s ORDER BY s.sort"),
                ElementsAre("General|0|1|NULL", "Bar|1|0|Bar", "Grill + Kitchen|2|0|Grill,Kitchen"));
    // Other keeps no work area, because its only printer is archived.
    EXPECT_THAT(query("SELECT c.name, s.name FROM category c LEFT JOIN station s ON s.id = c.station_id ORDER BY c.sort"),
                ElementsAre("Drinks|Bar", "Food|Grill + Kitchen", "Desserts|Grill + Kitchen", "Other|NULL"));
    // The old routes are cleared, including the one to the archived printer that was not
    // converted.
    EXPECT_THAT(query("SELECT count(*) FROM category_printer"), ElementsAre("0"));
    // The conversion writes no events.
    EXPECT_EQ(events::latest_seq(store), 0);

    // Runs once: a second run finds work areas and stops.
    upgrade();
    EXPECT_THAT(query("SELECT count(*) FROM station"), ElementsAre("3"));
}

TEST_F(Upgrade, LeftAloneBeforeSetupOrWithAnyWorkArea) {
    {
        auto conn = store.pool().acquire();
        // Without a location the database counts as not yet set up, so the six routes stay and no
        // station is added.
        exec(**conn, "DELETE FROM location");
    }
    upgrade();
    EXPECT_THAT(query("SELECT (SELECT count(*) FROM station) || '/' || (SELECT count(*) FROM category_printer)"),
                ElementsAre("0/6"));
    {
        auto conn = store.pool().acquire();
        // The location is put back so that only the station can hold the conversion off. It is
        // archived, which shows that archived work areas count too.
        exec(**conn,
             "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
             "VALUES ('l', 'Casa', 'EUR', 2, 'UTC', 'en', 0, 0);"
             "INSERT INTO station (id, name, archived_at, created_at, updated_at) VALUES ('s', 'Old', 1, 0, 0)");
    }
    upgrade();
    EXPECT_THAT(query("SELECT (SELECT count(*) FROM station) || '/' || (SELECT count(*) FROM category_printer)"),
                ElementsAre("1/6"));
}

TEST_F(Upgrade, RunsAtOpenAsOneTransaction) {
    // A trigger makes the last route's conversion fail: nothing stays.
    {
        auto conn = store.pool().acquire();
        // Only Desserts trips the trigger, so the failure comes while categories are being
        // assigned, after work areas have been written.
        exec(**conn, "CREATE TRIGGER no_dessert BEFORE UPDATE OF station_id ON category WHEN NEW.id = 'cs' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const auto path = dir / "tavlo.db";
    store = Store::open(dir / "other.db").value();  // let go of the first file
    // Opening runs the conversion, and its failure makes the whole open fail instead of handing
    // out a store that is half converted.
    auto failed = Store::open(path);
    ASSERT_FALSE(failed);
    {
        // A plain connection is used to look at the file, since Store::open would start the
        // conversion again.
        auto conn = test::connect(path);
        // No stations, all six routes and no assigned category: the exact state before the
        // attempt.
        EXPECT_THAT(rows(conn, "SELECT (SELECT count(*) FROM station) || '/' || (SELECT count(*) FROM category_printer) "
                               "|| '/' || (SELECT count(*) FROM category WHERE station_id IS NOT NULL)"),
                    ElementsAre("0/6/0"));
        exec(conn, "DROP TRIGGER no_dessert");
    }
    // The next start tries again.
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto conn = opened->pool().acquire();
    // General, Bar and the shared Grill + Kitchen, as in the conversion run by hand.
    EXPECT_THAT(rows(**conn, "SELECT count(*) FROM station"), ElementsAre("3"));
}

}  // namespace
}  // namespace tavlo::store
