/*
 * Checks the Bluetooth code in two layers. The UUID, printer-recognition and pick tests call plain
 * functions on fixed tables, while the BleTest cases drive a whole Bluetooth object, `bt`, through
 * a scripted radio, `central`, that records each call with its time. `finish` runs one operation
 * to its result, `start` leaves one pending beside others, and `run_for` moves time on so that
 * background work can happen. Expected counts build up within a test, so the order of probes,
 * waits and checks is part of what is tested.
 */
#include <gtest/gtest.h>

#include "ble_fixture.hpp"

namespace tavlo::devices::bluetooth {
// googletest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of Pick,
// outside the unnamed one below. It makes a failed PickTest comparison readable.
void PrintTo(const Pick& p, std::ostream* os) {
    *os << "pick " << p.index << (p.mode == WriteType::with_response ? " with response" : " without response");
}
}  // namespace tavlo::devices::bluetooth

namespace tavlo::devices::bluetooth::testing {
namespace {

// Dereferences the parse result unchecked, so it takes only well-formed UUID text. Malformed text
// goes straight to Uuid::parse.
Uuid u(std::string_view text) { return *Uuid::parse(text); }

TEST(UuidTest, ParsesEitherCaseAndOrdersAs128Bits) {
    EXPECT_EQ(u("0000FFE1-0000-1000-8000-00805F9B34FB").to_string(), "0000ffe1-0000-1000-8000-00805f9b34fb");
    EXPECT_LT(u("0000ff02-0000-1000-8000-00805f9b34fb"), u("0000ffe1-0000-1000-8000-00805f9b34fb"));
    // The leading field decides: 00002af1 is below 49535343 although the fields after it are
    // larger on the left.
    EXPECT_LT(u("00002af1-ffff-1000-8000-00805f9b34fb"), u("49535343-0000-0000-0000-000000000000"));
    // In turn: nothing at all, the first three hyphens missing, a last character that is not
    // hexadecimal, and one digit too many.
    for (auto bad : {"", "0000ffe1000010008000-00805f9b34fb", "0000ffe1-0000-1000-8000-00805f9b34fg",
                     "0000ffe1-0000-1000-8000-00805f9b34fb0"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(LooksLikePrinterTest, ByServiceOrName) {
    const std::vector<Uuid> none;
    const std::vector<Uuid> printer_service{u("0000ff00-0000-1000-8000-00805f9b34fb")};
    const std::vector<Uuid> battery{u("0000180f-0000-1000-8000-00805f9b34fb")};
    // The services are held by pointer, so the cases share the three vectors above, which must
    // outlive the table.
    struct Case {
        std::optional<std::string_view> name;
        const std::vector<Uuid>* services;
        bool expected;
    };
    // The three "Speaker" rows differ only in their services, so they show that the printer
    // service alone turns the answer and that the battery service does not. The last two rows do
    // the same for a device without a name.
    const Case cases[] = {
        {"MTP-II", &none, true},
        {"mtp-3", &none, true},
        {"Kitchen Printer", &none, true},
        {"Epos Terminal", &none, true},
        {"Impresora barra", &none, true},
        {"XP-58", &none, true},
        {"receipt 80MM", &none, true},
        {"Speaker", &none, false},
        {"Speaker", &battery, false},
        {"Speaker", &printer_service, true},
        {std::nullopt, &printer_service, true},
        {std::nullopt, &none, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(looks_like_printer(c.name, *c.services), c.expected) << c.name.value_or("(no name)");
    }
}

// The flags come last here but first in the aggregate, in the order with response, without
// response. Both are bool, so swapping them would still compile.
CharacteristicInfo info(std::string_view service, std::string_view characteristic, bool write, bool without) {
    return {write, without, u(service), u(characteristic)};
}

TEST(PickTest, KnownPairFirstThenFirstWritableOutsideStandardServices) {
    // Accepts both kinds of write. Where it is picked, the expected mode is with response, so that
    // kind is preferred when there is a choice.
    const auto ffe1 = info("0000ffe0-0000-1000-8000-00805f9b34fb", "0000ffe1-0000-1000-8000-00805f9b34fb", true, true);
    const auto pair1_unack = info(kPrinterService, kPrinterCharacteristic, false, true);
    const auto pair1_readonly = info(kPrinterService, kPrinterCharacteristic, false, false);
    const auto generic_access =
        info("00001800-0000-1000-8000-00805f9b34fb", "00002a00-0000-1000-8000-00805f9b34fb", true, false);
    const auto device_info =
        info("0000180a-0000-1000-8000-00805f9b34fb", "00002a29-0000-1000-8000-00805f9b34fb", true, true);
    const auto battery =
        info("0000180f-0000-1000-8000-00805f9b34fb", "00002a19-0000-1000-8000-00805f9b34fb", true, true);
    const auto gatt = info("00001801-0000-1000-8000-00805f9b34fb", "00002a05-0000-1000-8000-00805f9b34fb", false, true);
    // Belongs to no known pair and can only be written without response, so it is reached only by
    // the fallback.
    const auto vendor =
        info("6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6e400002-b5a3-f393-e0a9-e50e24dcca9e", false, true);
    // Outside the base form, a leading field ending in 1800 is not Generic Access.
    const auto lookalike =
        info("00011800-0000-1000-8000-00805f9b34fc", "00002a00-0000-1000-8000-00805f9b34fb", true, false);

    struct Case {
        const char* what;
        std::vector<CharacteristicInfo> list;
        std::optional<Pick> expected;
    };
    // The index in each expected Pick is a position in that row's list. In the second row both
    // entries are known pairs, yet index 1 wins over ffe1 at index 0: the rank of the pair counts,
    // not the list order. In the fallback row battery is skipped as a standard service, and vendor
    // at 1 comes before lookalike at 2.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"known pair wins over one listed earlier", {ffe1, pair1_unack}, Pick{1, WriteType::without_response}},
        {"fifth pair with response", {generic_access, ffe1}, Pick{1, WriteType::with_response}},
        {"a known pair that cannot be written is passed over",
         {pair1_readonly, vendor},
         Pick{1, WriteType::without_response}},
        {"standard services only", {generic_access, device_info, battery, gatt}, std::nullopt},
        {"first writable outside them", {battery, vendor, lookalike}, Pick{1, WriteType::without_response}},
        {"not the base form", {generic_access, lookalike}, Pick{1, WriteType::with_response}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick(c.list), c.expected) << c.what;
    }
}

// --- Adapter and scanning ------------------------------------------------------------------------

TEST_F(BleTest, WithoutAnAdapterEveryCallSaysNoBluetoothAndLooksAgain) {
    central->set_adapter(false);
    EXPECT_EQ(finish(bt->scan(5s)).error(), PrintError::no_bluetooth());
    EXPECT_EQ(finish(bt->print("AA:BB", {0x1b, 0x40})).error(), PrintError::no_bluetooth());
    // One lookup for each failed call: a missing adapter is not remembered.
    EXPECT_EQ(central->count("adapters"), 2u);

    // Bluetooth turned on later: the next caller finds it, and it is kept from then on.
    central->set_adapter(true);
    central->add(printer("AA:BB"));
    EXPECT_TRUE(finish(bt->scan(1s)).has_value());
    EXPECT_TRUE(finish(bt->print("AA:BB", {0x1b, 0x40})).has_value());
    // The scan made the third lookup and the print reused its adapter.
    EXPECT_EQ(central->count("adapters"), 3u);
}

TEST_F(BleTest, ScanListsHeardDevicesPrintersFirstThenByStrength) {
    // The explicit reference return type is needed: without it the lambda would return a copy, and
    // the changes made below to 06, 07 and 08 would not reach the central.
    auto add = [&](std::string id, std::optional<std::string> name, std::optional<std::int16_t> rssi,
                   std::vector<std::string> services = {}) -> FakePeripheral& {
        FakePeripheral p;
        p.identifier = std::move(id);
        p.local_name = std::move(name);
        p.rssi = rssi;
        p.services = std::move(services);
        return central->add(std::move(p));
    };
    // Ties with 04 at -40, and the expected list keeps 01 ahead.
    add("01", "Speaker", -40);
    add("02", "MTP-II", -80);
    add("03", std::nullopt, -50, {"0000ff00-0000-1000-8000-00805f9b34fb"});
    add("04", "Phone", -40);
    // Without a signal reading a device counts as not heard and is left out, however much its name
    // looks like a printer's.
    add("05", "Printer without signal", std::nullopt);
    add("06", "Printer without properties", -30).no_properties = true;
    // Would be heard only after 10 s, past the end of the 5-second scan.
    add("07", "Far away", -30).heard_after = 10s;
    // Has no local name, so the list must fall back to the advertised one, which also marks it as
    // a printer.
    auto& advertised = add("08", std::nullopt, -60);
    advertised.advertised_name = "POS-58";

    const auto found = finish(bt->scan(5s));
    ASSERT_TRUE(found.has_value());
    const std::vector<Found> expected{
        {"03", std::nullopt, -50, true},
        {"08", "POS-58", -60, true},
        {"02", "MTP-II", -80, true},
        {"01", "Speaker", -40, false},
        {"04", "Phone", -40, false},
    };
    EXPECT_EQ(*found, expected);
    ASSERT_EQ(central->of("stop_scan").size(), 1u);
    EXPECT_EQ(ms(central->of("stop_scan")[0].at) - ms(central->of("start_scan")[0].at), 5000);

    // What a scan heard is present, and the scan counts as the last one.
    EXPECT_TRUE(bt->seen_recently("02"));
    EXPECT_FALSE(bt->seen_recently("05"));
    // Exact equality works because the clock has not moved since the scan ended.
    EXPECT_EQ(bt->with_seen([](auto& s) { return s.last_scan; }), clock->now());
}

TEST_F(BleTest, ScanFailuresAreBluetoothErrors) {
    central->fail_scans("Resource Not Ready");
    const auto failed = finish(bt->scan(1s));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Bluetooth error: Resource Not Ready");
    // The first failure has to be cleared, or the scan would stop there and never reach the
    // listing.
    central->fail_scans(std::nullopt);
    central->fail_listing("Not Ready");
    EXPECT_EQ(finish(bt->scan(1s)).error(), PrintError::bluetooth_error("Not Ready"));
}

TEST_F(BleTest, ScanWaitsForAPrintHoldingTheRadio) {
    auto& p = central->add(printer("AA:BB"));
    // Keeps the print busy for 2 s, longer than the 1-second scan, so a scan that did not wait
    // would finish first.
    p.connect_latency = 2s;
    // Must be started before the scan, so that the print is the one to take the radio first.
    auto print = start(bt->print("AA:BB", {0x1b, 0x40}));
    auto scan = start(bt->scan(1s));
    ASSERT_TRUE(run_until(io, *clock, [&] { return scan->has_value(); }));
    ASSERT_TRUE(print->has_value() && print->value().has_value());
    // The print's own search started the first scan; the scan of the route starts only after the
    // print's last write and settling pause.
    const auto starts = central->of("start_scan");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(ms(starts[1].at), ms(central->of("write").back().at) + 20 + 500);
}

// --- Presence ------------------------------------------------------------------------------------

TEST_F(BleTest, SeenEntriesCountForUnder180SecondsWhateverTheCase) {
    bt->mark_seen("AB:CD");
    run_for(io, *clock, 179s);
    EXPECT_TRUE(bt->seen_recently("ab:cd"));
    run_for(io, *clock, 1s);
    EXPECT_FALSE(bt->seen_recently("AB:CD"));
    // Expiry is judged when asking: the stale entry is still stored after the answer has turned to
    // false.
    EXPECT_EQ(bt->with_seen([](auto& s) { return s.seen.size(); }), 1u);
}

TEST_F(BleTest, LinkedPrinterIsPresentWithoutAnyScan) {
    central->add(printer("AA:BB"));
    ASSERT_TRUE(finish(bt->print("aa:bb", {0x1b, 0x40})).has_value());
    // Wipes what the print recorded, so only the open link can make the printer present.
    bt->with_seen([](auto& s) { s = {}; });
    // Taken after the print, whose own search may have scanned, so that only later scans show as a
    // difference.
    const auto scans = central->count("start_scan");
    EXPECT_TRUE(bt->seen_recently("AA:BB", io.get_executor()));
    run_for(io, *clock, 10s);
    EXPECT_EQ(central->count("start_scan"), scans);
}

TEST_F(BleTest, ProbesStartAtMostOneBackgroundScanAMinute) {
    central->add(printer("AA:BB"));
    const auto ex = io.get_executor();
    EXPECT_FALSE(bt->seen_recently("AA:BB", ex));  // nothing seen yet; a 4-second scan starts
    run_for(io, *clock, 30s);
    EXPECT_TRUE(bt->seen_recently("AA:BB", ex));  // heard by it; no second scan
    EXPECT_EQ(central->count("start_scan"), 1u);
    EXPECT_EQ(ms(central->of("stop_scan")[0].at), 4000);

    // The scan ended at 4 s and it is now 30 + 34 = 64 s. Exactly 60 s is still too soon, so the
    // next probe starts nothing.
    run_for(io, *clock, 34s);  // 60 s after that scan ended
    bt->seen_recently("AA:BB", ex);
    // Lets a wrongly started scan show itself, and brings the time to 65 s, past the limit.
    run_for(io, *clock, 1s);
    EXPECT_EQ(central->count("start_scan"), 1u);
    bt->seen_recently("AA:BB", ex);  // 61 s after
    run_for(io, *clock, 10s);
    EXPECT_EQ(central->count("start_scan"), 2u);
}

TEST_F(BleTest, BackgroundScanGivesWayToTheRadiosUser) {
    central->add(printer("AA:BB"));
    const auto ex = io.get_executor();
    // Holds the radio as a print would, so the scan wanted by the next probe cannot have it.
    auto held = finish(bt->radio().lock());
    bt->seen_recently("AA:BB", ex);
    run_for(io, *clock, 30s);
    EXPECT_EQ(central->count("start_scan"), 0u);
    held.unlock();
    // The skipped scan was dropped, not queued: freeing the radio does not start it. It still
    // counts against the limit, measured from its probe at 0 s, so a probe at 60 s is refused and
    // one at 61 s scans.
    run_for(io, *clock, 30s);  // 60 s after the probe that decided on the skipped scan
    bt->seen_recently("AA:BB", ex);
    run_for(io, *clock, 1s);
    EXPECT_EQ(central->count("start_scan"), 0u);
    bt->seen_recently("AA:BB", ex);
    run_for(io, *clock, 10s);
    EXPECT_EQ(central->count("start_scan"), 1u);
}

TEST_F(BleTest, ProbeWithoutAnExecutorNeverScans) {
    central->add(printer("AA:BB"));
    // With no executor there is nothing to run a scan on, so the answer comes from what is already
    // recorded.
    EXPECT_FALSE(bt->seen_recently("AA:BB"));
    run_for(io, *clock, 10s);
    EXPECT_EQ(central->count("start_scan"), 0u);
}

}  // namespace
}  // namespace tavlo::devices::bluetooth::testing
