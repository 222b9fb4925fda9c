/*
 * Checks printing over Bluetooth against the fake central, in virtual time. A test scripts one or
 * more peripherals, runs prints to their end, and then reads the central's event log for what was
 * asked of the radio and when. Waiting costs no real time and the fake's writes take none by
 * default, so pauses, limits and idle times are compared to the exact millisecond. Covered are the
 * splitting and pacing of data, the choice of characteristic, retries, reuse of links, turns on
 * the radio and the limit that send applies.
 */
#include <gtest/gtest.h>

#include "ble_fixture.hpp"

namespace tavlo::devices::bluetooth::testing {
namespace {

// Counts up from 0 and wraps after 255, so in the short documents used here every byte differs and
// a lost or swapped piece shows.
transport::Bytes bytes(std::size_t n) {
    transport::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i);
    return out;
}

std::vector<std::size_t> piece_sizes(const std::vector<Event>& writes) {
    std::vector<std::size_t> out;
    for (const auto& w : writes)
        out.push_back(w.bytes.size());
    return out;
}

TEST_F(BleTest, PiecesOf20WithPausesWhenNothingAcknowledges) {
    central->add(printer("AA:BB", kPropWriteWithoutResponse));
    auto done = start(bt->print("AA:BB", bytes(45)));
    ASSERT_TRUE(run_until(io, *clock, [&] { return done->has_value(); }));
    ASSERT_TRUE(done->value().has_value()) << done->value().error().message();

    const auto writes = central->of("write");
    // 45 bytes make two full pieces of 20 and a rest of 5.
    EXPECT_EQ(piece_sizes(writes), (std::vector<std::size_t>{20, 20, 5}));
    transport::Bytes joined;
    for (const auto& w : writes) {
        EXPECT_EQ(w.type, WriteType::without_response);
        EXPECT_EQ(w.characteristic, std::string(kPrinterService) + "/" + kPrinterCharacteristic);
        joined.insert(joined.end(), w.bytes.begin(), w.bytes.end());
    }
    EXPECT_EQ(joined, bytes(45));
    // Times are taken from the first write, because searching and connecting have already used up
    // virtual time.
    const auto t0 = ms(writes[0].at);
    EXPECT_EQ(ms(writes[1].at) - t0, 20);
    EXPECT_EQ(ms(writes[2].at) - t0, 40);
    // The last piece goes out at 40 ms, is followed by the same 20 ms pause as the others, and
    // then by 500 ms of settling: 560 ms in all.
    EXPECT_EQ(ms(clock->now()) - t0, 40 + 20 + 500);
}

TEST_F(BleTest, AcknowledgedWritesGoBackToBackThenSettle300) {
    // The characteristic offers both kinds of write, and the acknowledged one is expected to win.
    central->add(printer("AA:BB", kPropWrite | kPropWriteWithoutResponse));
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(45))).has_value());
    const auto writes = central->of("write");
    ASSERT_EQ(writes.size(), 3u);
    for (const auto& w : writes) {
        EXPECT_EQ(w.type, WriteType::with_response);
        // Equal times show that no pause is put between acknowledged pieces.
        EXPECT_EQ(w.at, writes[0].at);
    }
    EXPECT_EQ(ms(clock->now()) - ms(writes[0].at), 300);
}

TEST_F(BleTest, EmptyDocumentStillConnectsChoosesAndSettles) {
    central->add(printer("AA:BB"));
    ASSERT_TRUE(finish(bt->print("AA:BB", {})).has_value());
    EXPECT_EQ(central->count("connect"), 1u);
    EXPECT_EQ(central->count("characteristics"), 1u);
    EXPECT_EQ(central->count("write"), 0u);
    // With no pieces there is no 20 ms pause, so only the settling time follows the choice. It is
    // 500 ms because this printer takes unacknowledged writes only.
    EXPECT_EQ(ms(clock->now()) - ms(central->of("characteristics")[0].at), 500);
}

TEST_F(BleTest, KnownPairIsChosenWhateverTheListOrder) {
    auto p = printer("AA:BB");
    // The other pair comes first and even offers acknowledged writes, so neither position nor
    // write type may decide against the known pair.
    p.characteristics = {{"0000ffe0-0000-1000-8000-00805f9b34fb", "0000ffe1-0000-1000-8000-00805f9b34fb", kPropWrite},
                         {kPrinterService, kPrinterCharacteristic, kPropWriteWithoutResponse}};
    central->add(std::move(p));
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    const auto writes = central->of("write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].characteristic, std::string(kPrinterService) + "/" + kPrinterCharacteristic);
    EXPECT_EQ(writes[0].type, WriteType::without_response);
}

TEST_F(BleTest, DeviceWithOnlyStandardServicesIsNotAPrinter) {
    auto p = printer("AA:BB");
    // Each of these characteristics is writable, so being writable must not be enough to pass for
    // a printer.
    p.characteristics = {
        {"00001800-0000-1000-8000-00805f9b34fb", "00002a00-0000-1000-8000-00805f9b34fb", kPropWrite},
        {"0000180a-0000-1000-8000-00805f9b34fb", "00002a29-0000-1000-8000-00805f9b34fb", kPropWrite},
        {"0000180f-0000-1000-8000-00805f9b34fb", "00002a19-0000-1000-8000-00805f9b34fb", kPropWrite},
        {"00001801-0000-1000-8000-00805f9b34fb", "00002a05-0000-1000-8000-00805f9b34fb", kPropWriteWithoutResponse}};
    central->add(std::move(p));
    EXPECT_EQ(finish(bt->print("AA:BB", bytes(3))).error(), PrintError::not_a_printer());
    // The link was made before the characteristics could be read, so the refusal has to close it,
    // forget it and ask for a fresh search.
    EXPECT_FALSE(central->connected("AA:BB"));
    EXPECT_EQ(bt->linked("AA:BB"), nullptr);
    EXPECT_TRUE(bt->needs_fresh());
}

TEST_F(BleTest, FailedWriteDisconnectsAndTheNextPrintSearchesAfresh) {
    // The first 20 bytes go through and the second piece fails, so the error comes in the middle
    // of a document.
    central->add(printer("AA:BB")).fail_write_at = 1;
    const auto failed = finish(bt->print("AA:BB", bytes(45)));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Bluetooth error: write failed");
    EXPECT_FALSE(central->connected("AA:BB"));
    // Asked in lowercase on purpose: the link must be gone under either spelling.
    EXPECT_EQ(bt->linked("aa:bb"), nullptr);

    central->peripheral("AA:BB").fail_write_at.reset();
    // Leaves only the second print's requests in the log for the counts below.
    central->clear_events();
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(45))).has_value());
    EXPECT_EQ(central->count("clear"), 1u);  // the known list is not trusted after a failure
    EXPECT_EQ(central->count("connect"), 1u);
}

TEST_F(BleTest, StackFailuresOfConnectAndDiscoveryAreBluetoothErrors) {
    central->add(printer("AA:BB")).connect_error = "Page Timeout";
    EXPECT_EQ(finish(bt->print("AA:BB", bytes(3))).error(), PrintError::bluetooth_error("Page Timeout"));
    // A failed connect is tried once more before the error is reported. The count covers all
    // printers, so it is taken before the second one is added.
    EXPECT_EQ(central->count("connect"), 2u);

    central->add(printer("CC:DD")).discover_error = "Software caused connection abort";
    EXPECT_EQ(finish(bt->print("CC:DD", bytes(3))).error(),
              PrintError::bluetooth_error("Software caused connection abort"));
    // Here the connect succeeded and discovery failed, so there was a link to close.
    EXPECT_FALSE(central->connected("CC:DD"));
}

TEST_F(BleTest, SwitchedOffPrinterIsSearchedTwiceThenNotInRange) {
    central->add(printer("AA:BB")).in_range = false;
    EXPECT_EQ(finish(bt->print("AA:BB", bytes(3))).error(), PrintError::not_in_range());

    // First attempt: the known list, then an 8-second scan. Second, 500 ms later: cleared list, 8 s again.
    const auto starts = central->of("start_scan");
    const auto stops = central->of("stop_scan");
    const auto clears = central->of("clear");
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(stops.size(), 2u);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(ms(starts[0].at), 0);
    EXPECT_EQ(ms(stops[0].at), 8000);
    EXPECT_EQ(ms(clears[0].at), 8500);
    EXPECT_EQ(ms(starts[1].at), 8500);
    EXPECT_EQ(ms(stops[1].at), 16500);
    // Listings at 0, 250 and so on up to 8000 ms make 33 a scan, so two scans give 66, and the
    // look at the known list makes 67.
    EXPECT_EQ(central->count("list"), 2u * 33u + 1u);  // every 250 ms, and the known list first
    EXPECT_EQ(central->count("connect"), 0u);
}

TEST_F(BleTest, ConnectThatNeverFinishesTimesOutAfter10SecondsEachAttempt) {
    central->add(printer("AA:BB")).connect_latency = 1h;
    EXPECT_EQ(finish(bt->print("AA:BB", bytes(3))).error(), PrintError::timeout());
    // The printer is heard after 300 ms of scanning, so the listing at 250 ms misses it and the
    // one at 500 ms finds it. With the 10 s limit and the 500 ms pause, the connects lie 11 s
    // apart.
    const auto connects = central->of("connect");
    ASSERT_EQ(connects.size(), 2u);
    // Between them: the pause, then the fresh scan's listings every 250 ms until the printer is heard.
    EXPECT_EQ(ms(connects[1].at) - ms(connects[0].at), 10'000 + 500 + 500);
    // After the last attempt the error is returned at once, with no further pause.
    EXPECT_EQ(ms(clock->now()) - ms(connects[1].at), 10'000);
}

TEST_F(BleTest, IdGivenInUppercaseFindsALowercaseIdentifier) {
    central->add(printer("6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    EXPECT_TRUE(finish(bt->print("6E400001-B5A3-F393-E0A9-E50E24DCCA9E", bytes(3))).has_value());
    // The print was given the uppercase form, yet the sighting is found under the stack's own
    // spelling.
    EXPECT_TRUE(bt->seen_recently("6e400001-b5a3-f393-e0a9-e50e24dcca9e"));
    // ... and by its hardware address.
    EXPECT_TRUE(finish(bt->print("66:55:44:33:22:11", bytes(3))).has_value());
}

TEST_F(BleTest, LinkIsReusedAndClosed120SecondsAfterItsLastUse) {
    central->add(printer("AA:BB"));
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    // Taken after the first print, so the comparison below shows whether the second one scanned.
    const auto scans = central->count("start_scan");
    run_for(io, *clock, 60s);
    ASSERT_TRUE(finish(bt->print("aa:bb", bytes(3))).has_value());
    // The idle time counts from here and no longer from the first print.
    const auto second_done = clock->now();
    EXPECT_EQ(central->count("start_scan"), scans);  // no scan, no connect: straight to writing
    EXPECT_EQ(central->count("connect"), 1u);

    // The second print takes 520 ms, so the first print's check falls about 59.5 s into this
    // stretch and must leave the link open.
    run_for(io, *clock, 119s);  // the first print's check finds the link too young
    EXPECT_TRUE(central->connected("AA:BB"));
    // Goes from 119 s to 121 s after the second print, past the moment of closing at 120 s.
    run_for(io, *clock, 2s);
    ASSERT_EQ(central->count("disconnect"), 1u);
    EXPECT_EQ(central->of("disconnect")[0].at, second_done + 120s);
    EXPECT_EQ(bt->linked("AA:BB"), nullptr);

    // Closed idle: the next print searches afresh and connects again.
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    // The log was not emptied in this test, so a count of 1 also shows that the first two prints
    // cleared nothing.
    EXPECT_EQ(central->count("clear"), 1u);
    EXPECT_EQ(central->count("connect"), 2u);
}

TEST_F(BleTest, DroppedLinkIsForgottenAndThePrinterSearchedAfresh) {
    central->add(printer("AA:BB"));
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    // Only the fake's link set changes and nobody is notified, so the next print has to find out
    // by asking.
    central->drop_link("AA:BB");
    central->clear_events();
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    std::vector<std::string> steps;
    for (const auto& e : central->events()) {
        // Repeated requests in a row count as one step, which keeps the number of listings out of
        // the comparison.
        if (steps.empty() || steps.back() != e.what) steps.push_back(e.what);
    }
    // The first "connected" is the check that finds the old link dead. No "disconnect" follows, as
    // there is nothing left to close.
    EXPECT_EQ(steps, (std::vector<std::string>{"connected", "clear", "start_scan", "list", "stop_scan", "connected",
                                               "connect", "discover", "characteristics", "write"}));
}

TEST_F(BleTest, PrintsToTwoPrintersTakeTurnsOnTheRadio) {
    // The first printer connects in 1 s and the second in 200 ms, so without turns the second
    // would write first.
    central->add(printer("AA:BB")).connect_latency = 1s;
    auto other = printer("CC:DD");
    // The helper gives every printer the same address, and these two must be told apart.
    other.address = "11:22:33:44:55:66";
    central->add(std::move(other));
    auto first = start(bt->print("AA:BB", bytes(3)));
    auto second = start(bt->print("CC:DD", bytes(3)));
    ASSERT_TRUE(run_until(io, *clock, [&] { return first->has_value() && second->has_value(); }));
    EXPECT_TRUE(first->value().has_value());
    EXPECT_TRUE(second->value().has_value());
    const auto writes = central->of("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].id, "AA:BB");
    // The second print's first radio use comes after the first print's piece pause and settling pause.
    const auto second_start = std::find_if(central->events().begin(), central->events().end(),
                                           [&](const Event& e) { return e.at > writes[0].at && e.what == "list"; });
    ASSERT_NE(second_start, central->events().end());
    // Three bytes are one piece, so the first print holds the radio for one 20 ms pause and 500 ms
    // of settling after its write.
    EXPECT_EQ(ms(second_start->at), ms(writes[0].at) + 20 + 500);
}

// --- Through send: the 30-second floor ---------------------------------------------------------

TEST_F(BleTest, SendGivesBluetoothAtLeast30SecondsAndReleasesTheRadioWhenItGivesUp) {
    central->add(printer("AA:BB"));
    auto busy = start(bt->scan(40s));  // the radio is taken for 40 s
    auto job = start(transport::send(*bt, *transport::Target::parse("bluetooth", "AA:BB"), bytes(3), 3s));
    ASSERT_TRUE(run_until(io, *clock, [&] { return job->has_value(); }));
    EXPECT_EQ(job->value().error(), PrintError::timeout());
    // Both operations start at 0, so the 3 s limit was raised to 30 s, and it ran out while the
    // print was still waiting for the scan to end.
    EXPECT_EQ(ms(clock->now()), 30'000);

    ASSERT_TRUE(run_until(io, *clock, [&] { return busy->has_value(); }));
    // The abandoned print holds nothing: the next one gets the radio at once.
    const auto before = clock->now();
    // Connecting takes 200 ms, the piece pause 20 ms and settling 500 ms, so 2 s leaves ample room
    // unless something still holds the radio.
    ASSERT_TRUE(finish(bt->print("AA:BB", bytes(3))).has_value());
    EXPECT_LT(clock->now() - before, 2s);
}

TEST_F(BleTest, SendKeepsALongerLimitThanTheFloor) {
    central->add(printer("AA:BB"));
    auto busy = start(bt->scan(40s));
    // The radio comes free at 40 s, after the 30 s floor but within this limit, so the print
    // succeeds only if the 45 s are kept.
    auto job = start(transport::send(*bt, *transport::Target::parse("bluetooth", "AA:BB"), bytes(3), 45s));
    ASSERT_TRUE(run_until(io, *clock, [&] { return job->has_value(); }));
    EXPECT_TRUE(job->value().has_value());
    EXPECT_GT(ms(clock->now()), 40'000);
}

}  // namespace
}  // namespace tavlo::devices::bluetooth::testing
