#include "tavlo/store/printers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::printer::PrinterKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PrinterStore : public test::StoreTest {
protected:
    const printers::Actor actor{std::string("dev-1"), std::string("staff-1"), std::nullopt};

    printers::Printer create(const std::string& name, bool receipt = false, bool drawer = false) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto p = printers::create(Tx(*tx), {name, PrinterKind::network, "10.0.0.9:9100", 80, receipt, drawer}, actor);
        if (!p) throw std::runtime_error(p.error().to_string());
        if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().to_string());
        return *p;
    }
    // name:receipt:drawer of every live printer, in list order.
    std::vector<std::string> flags() {
        auto all = printers::list(Db(store));
        if (!all) throw std::runtime_error(all.error().to_string());
        std::vector<std::string> out;
        for (const auto& p : *all)
            out.push_back(p.name + ":" + (p.is_receipt ? "R" : "-") + (p.opens_drawer ? "D" : "-"));
        return out;
    }
};

TEST_F(PrinterStore, ReceiptAndDrawerFlagsStayUnique) {
    // The first printer is the receipt printer even when not asked to be.
    auto kitchen = create("Kitchen");
    EXPECT_TRUE(kitchen.is_receipt);
    EXPECT_EQ(kitchen.kind, PrinterKind::network);
    EXPECT_EQ(kitchen.address, "10.0.0.9:9100");
    auto bar = create("Bar");
    EXPECT_FALSE(bar.is_receipt);
    // The receipt printer comes first whatever its name.
    EXPECT_THAT(flags(), ElementsAre("Kitchen:R-", "Bar:--"));

    auto front = create("Front", true, true);
    EXPECT_THAT(flags(), ElementsAre("Front:RD", "Bar:--", "Kitchen:--"));
    EXPECT_EQ((*printers::receipt_printer(Db(store)))->id, front.id);
    EXPECT_EQ((*printers::drawer_printer(Db(store)))->id, front.id);

    // The drawer moves to Bar; saving Kitchen without flags leaves the others.
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(printers::update(Tx(*tx), bar.id, {"Bar", PrinterKind::bluetooth, "AB-CD", 58, false, true}, actor));
    auto k = printers::update(Tx(*tx), kitchen.id, {"Kitchen", PrinterKind::device, "/dev/usb/lp0", 80, false, false},
                              actor);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->kind, PrinterKind::device);
    ASSERT_TRUE(tx->commit());
    EXPECT_THAT(flags(), ElementsAre("Front:R-", "Bar:-D", "Kitchen:--"));

    // Taking the flag off the receipt printer leaves none flagged and, with
    // three printers, no receipt printer at all.
    tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(printers::update(Tx(*tx), front.id, {"Front", PrinterKind::network, "f", 80, false, false}, actor));
    ASSERT_TRUE(tx->commit());
    EXPECT_THAT(flags(), ElementsAre("Bar:-D", "Front:--", "Kitchen:--"));
    EXPECT_EQ(*printers::receipt_printer(Db(store)), std::nullopt);

    EXPECT_THAT(query("SELECT type, entity, entity_id = payload ->> '$.id', device_id, staff_id FROM event "
                      "WHERE type = 'printer.updated'"),
                ::testing::Each("printer.updated|printer|1|dev-1|staff-1"));
    EXPECT_EQ(query("SELECT COUNT(*) FROM event WHERE type = 'printer.updated'"), std::vector<std::string>{"6"});
}

TEST_F(PrinterStore, ReceiptOfFallsBackToTheOnlyPrinter) {
    printers::Printer a, b;
    a.id = "a";
    b.id = "b";
    std::vector<printers::Printer> one{a}, two{a, b};
    EXPECT_EQ(printers::receipt_of(one), &one[0]);
    EXPECT_EQ(printers::receipt_of(two), nullptr);
    two[1].is_receipt = true;
    EXPECT_EQ(printers::receipt_of(two), &two[1]);
    EXPECT_EQ(printers::receipt_of({}), nullptr);
}

TEST_F(PrinterStore, ArchivingRemovesThePrinterEverywhere) {
    auto kitchen = create("Kitchen", false, true);
    auto bar = create("Bar");
    sql("INSERT INTO station (id, name, sort, created_at, updated_at) VALUES ('grill', 'Grill', 1, 1, 1), "
        "('fry', 'Fry', 0, 1, 1), ('old', 'Old', 0, 1, 1);"
        "UPDATE station SET archived_at = 1 WHERE id = 'old';"
        "INSERT INTO station_printer (station_id, printer_id) VALUES ('grill', '" + kitchen.id + "'), ('fry', '" +
        kitchen.id + "'), ('old', '" + kitchen.id + "'), ('grill', '" + bar.id + "');");
    // Live work areas only, by sort.
    EXPECT_THAT((*printers::get(Db(store), kitchen.id))->station_ids, ElementsAre("fry", "grill"));

    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(printers::archive(Tx(*tx), kitchen.id, actor));
    EXPECT_EQ(printers::archive(Tx(*tx), kitchen.id, actor).error(), printers::PrinterError(printers::NotFound{}));
    EXPECT_EQ(printers::update(Tx(*tx), kitchen.id, {"K", PrinterKind::network, "k", 80, false, false}, actor).error(),
              printers::PrinterError(printers::NotFound{}));
    ASSERT_TRUE(tx->commit());

    EXPECT_THAT(flags(), ElementsAre("Bar:--"));
    EXPECT_EQ(*printers::get(Db(store), kitchen.id), std::nullopt);
    EXPECT_EQ(query("SELECT is_receipt, opens_drawer FROM printer WHERE id = '" + kitchen.id + "'"),
              std::vector<std::string>{"0|0"});
    EXPECT_EQ(query("SELECT station_id FROM station_printer WHERE printer_id = '" + kitchen.id + "'"),
              std::vector<std::string>{});
    auto grill = stations::get(Db(store), "grill");
    EXPECT_THAT((*grill)->printer_ids, ElementsAre(bar.id));
    // Bar is now the only printer, so it prints receipts though not flagged.
    EXPECT_EQ((*printers::receipt_printer(Db(store)))->id, bar.id);
    EXPECT_EQ(*printers::drawer_printer(Db(store)), std::nullopt);
}

TEST_F(PrinterStore, UnknownKindReadsAsNetwork) {
    auto p = printers::hydrate(Db(store), printers::Row{"x", "X", "serial", "COM1", 58, true, false});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PrinterKind::network);
    EXPECT_EQ(p->paper_mm, 58);
    EXPECT_TRUE(p->is_receipt);
    EXPECT_THAT(p->station_ids, IsEmpty());
}

class KitchenRoutes : public PrinterStore {
protected:
    void SetUp() override {
        // grill prints on P1 and P2, bar on P1, salad has no printer; gone is archived.
        sql(R"(
            INSERT INTO printer (id, name, kind, address, is_receipt, created_at, updated_at) VALUES
                ('p1', 'Alpha', 'network', 'a', 0, 1, 1), ('p2', 'Beta', 'network', 'b', 0, 1, 1),
                ('rc', 'Counter', 'network', 'c', 1, 1, 1);
            INSERT INTO station (id, name, created_at, updated_at) VALUES
                ('grill', 'Grill', 1, 1), ('bar', 'Bar', 1, 1), ('salad', 'Salad', 1, 1), ('gone', 'Gone', 1, 1);
            UPDATE station SET archived_at = 1 WHERE id = 'gone';
            INSERT INTO station_printer (station_id, printer_id) VALUES
                ('grill', 'p2'), ('grill', 'p1'), ('bar', 'p1'), ('gone', 'p2');
            INSERT INTO category (id, name, color, created_at) VALUES ('c', 'C', '#000', 1);
            INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES ('p', 'c', 'P', 1, 1, 1);
            INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES ('o', '1', 'takeout', 'open', 1, 1);
            INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents,
                                    tax_cents, station_id) VALUES
                ('steak', 'o', 'p', 'Steak', 1, 1, 1, 0, 'grill'), ('beer', 'o', 'p', 'Beer', 1, 1, 1, 0, 'bar'),
                ('wine', 'o', 'p', 'Wine', 1, 1, 1, 0, 'bar'), ('greens', 'o', 'p', 'Greens', 1, 1, 1, 0, 'salad'),
                ('bread', 'o', 'p', 'Bread', 1, 1, 1, 0, NULL), ('pie', 'o', 'p', 'Pie', 1, 1, 1, 0, 'gone');
        )");
    }
    // printer/heading: items, per route in order.
    std::vector<std::string> routes(const std::vector<std::string>& items) {
        auto got = printers::kitchen_routes(Db(store), items);
        if (!got) throw std::runtime_error(got.error().to_string());
        std::vector<std::string> out;
        for (const auto& r : *got) {
            std::string line = r.printer.id + "/" + r.station + ":";
            for (const auto& i : r.item_ids) line += " " + i;
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(KitchenRoutes, SplitsItemsPerPrinterAndHeading) {
    EXPECT_THAT(routes({"wine", "steak", "greens", "bread", "pie", "beer", "nosuch"}),
                ElementsAre("p1/Bar: wine beer", "p1/Grill: steak", "p2/Grill: steak",
                            "rc/Counter: bread pie nosuch", "rc/Salad: greens"));
    EXPECT_THAT(routes({}), IsEmpty());
    auto full = printers::kitchen_routes(Db(store), {"steak"});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->at(0).printer, **printers::get(Db(store), "p1"));
}

TEST_F(KitchenRoutes, WithoutAReceiptPrinterUnplacedItemsAreNotPrinted) {
    sql("UPDATE printer SET is_receipt = 0");
    EXPECT_THAT(routes({"bread", "greens", "beer"}), ElementsAre("p1/Bar: beer"));
}

TEST_F(KitchenRoutes, AWorkAreaWhosePrintersAreAllArchivedPrintsOnTheReceiptPrinter) {
    sql("UPDATE printer SET archived_at = 1 WHERE id = 'p1'");
    EXPECT_THAT(routes({"beer", "steak"}), ElementsAre("p2/Grill: steak", "rc/Bar: beer"));
}

TEST_F(PrinterStore, ReceiptSettingsReadWhatIsStoredOrTheDefaults) {
    const printers::ReceiptSettings defaults{"", "", true};
    auto got = printers::receipt_settings(Db(store));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, defaults);

    struct Case {
        std::string stored;
        printers::ReceiptSettings want;
    };
    const Case cases[] = {
        {R"({"header":"Casa Rosa"})", {"Casa Rosa", "", true}},
        {R"({"header":"H","footer":"F","autoPrint":false,"extra":1})", {"H", "F", false}},
        {R"(["H","F",false])", {"H", "F", false}},
        {R"(["H"])", {"H", "", true}},
        {R"("just text")", defaults},
        {"42", defaults},
        {"null", defaults},
        {R"({"autoPrint":"yes"})", defaults},
        {R"({"header":"a","header":"b"})", defaults},
    };
    for (const auto& c : cases) {
        sql("INSERT INTO setting (key, value) VALUES ('receipt', '" + c.stored +
            "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        auto read = printers::receipt_settings(Db(store));
        ASSERT_TRUE(read) << c.stored;
        EXPECT_EQ(*read, c.want) << c.stored;
    }
}

TEST_F(PrinterStore, SavedReceiptSettingsAreAnnounced) {
    const printers::ReceiptSettings saved{"Casa Rosa\nCalle 5", "Gracias", false};
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(printers::save_receipt_settings(Tx(*tx), saved, actor));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(*printers::receipt_settings(Db(store)), saved);
    EXPECT_THAT(query("SELECT type, entity, entity_id, payload, device_id, staff_id FROM event"),
                ElementsAre(R"(settings.updated|setting|receipt|{"autoPrint":false,"footer":"Gracias",)"
                            R"("header":"Casa Rosa\nCalle 5"}|dev-1|staff-1)"));
}

TEST_F(PrinterStore, BillPrintedMarksOnlyOpenOrders) {
    sql(R"(INSERT INTO orders (id, number, type, status, created_at, updated_at) VALUES
               ('open', '1', 'takeout', 'open', 1, 1), ('paid', '2', 'takeout', 'paid', 1, 1);)");
    for (const char* id : {"open", "paid", "missing"}) ASSERT_TRUE(change([&](Tx tx_) { return printers::mark_bill_printed(tx_, id); })) << id;
    EXPECT_THAT(query("SELECT id, bill_printed_at IS NOT NULL FROM orders ORDER BY id"), ElementsAre("open|1", "paid|0"));
    EXPECT_THAT(query("SELECT COUNT(*) FROM event"), ElementsAre("0"));
}

TEST_F(PrinterStore, LocalTimeUsesTheLocationZone) {
    constexpr std::int64_t kAt = 1768489542000;  // 2026-01-15 15:05:42 UTC
    // No location yet: UTC.
    EXPECT_EQ(*printers::local_time(Db(store), kAt, false), "15:05");
    sql("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
        "VALUES ('l', 'R', 'MXN', 2, 'America/Mexico_City', 'es', 1, 1)");
    EXPECT_EQ(*printers::local_time(Db(store), kAt, false), "09:05");
    EXPECT_EQ(*printers::local_time(Db(store), kAt, true), "15/01/2026 09:05");
    // Outside the calendar: the epoch, in local time.
    EXPECT_EQ(*printers::local_time(Db(store), INT64_MAX, true), "31/12/1969 18:00");
    sql("UPDATE location SET timezone = 'Mars/Olympus'");
    EXPECT_EQ(*printers::local_time(Db(store), kAt, true), "15/01/2026 15:05");
}

}  // namespace
}  // namespace tavlo::store
