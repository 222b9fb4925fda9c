// The BlueZ backend against a stand-in for bluetoothd on a private bus (testing/fake_bluez.py),
// which does what the daemon does where the hub depends on it: devices are heard only while
// discovery runs, their signal readings go when its last client stops, writes take their time and
// a disconnect fails the writes in flight.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "private_bus.hpp"
#include "run_util.hpp"
#include "tavlo/devices/ble_bluez.hpp"
#include "tavlo/devices/bluetooth.hpp"

namespace tavlo::devices::bluetooth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kPrinter = "AA:BB:CC:DD:EE:01";
constexpr const char* kSpeaker = "AA:BB:CC:DD:EE:02";
constexpr const char* kPrinterService = "000018f0-0000-1000-8000-00805f9b34fb";
constexpr const char* kPrinterCharacteristic = "00002af1-0000-1000-8000-00805f9b34fb";

// The radio's timing, ten times faster than the wall clock: a 4-second scan takes 400 ms.
class FastClock final : public Clock {
public:
    static constexpr int kSpeedUp = 10;
    time_point now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * kSpeedUp; }
    asio::awaitable<void> sleep_for(duration d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, d / kSpeedUp);
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    time_point start_ = std::chrono::steady_clock::now();
};

class BluezRoad : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = test::start_bus(bus_);
        if (address_.empty()) GTEST_SKIP() << "cannot start a private D-Bus (dbus-daemon)";
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const bool started = bluez_.spawn({test::python(), TAVLO_FAKE_BLUEZ}, {"DBUS_SESSION_BUS_ADDRESS=" + address_}, fds[1]);
        ::close(fds[1]);
        const std::string ready = started ? test::read_line(fds[0]) : std::string();
        ::close(fds[0]);
        if (ready != "ready") GTEST_SKIP() << "cannot start the BlueZ stand-in (python3-dbus, python3-gi)";
        control_ = sdbus::createSessionBusConnectionWithAddress(address_);
        adapter_ = steer("AddAdapter").get<sdbus::ObjectPath>();
        bt_ = Bluetooth::create(bluez::central(address_), clock_);
    }

    // Calls one of the stand-in's own methods.
    template <class... Args>
    sdbus::Variant steer(const std::string& method, const Args&... args) {
        auto root = sdbus::createProxy(*control_, "org.bluez", "/");
        auto call = root->createMethodCall("org.tavlo.FakeBluez", method);
        if constexpr (sizeof...(Args) > 0) (call << ... << args);
        auto reply = root->callMethod(call);
        sdbus::Variant out;
        if (method == "AddAdapter" || method == "AddDevice") {
            sdbus::ObjectPath path;
            reply >> path;
            out = sdbus::Variant(path);
        }
        return out;
    }
    void add_device(const std::string& address, const std::string& name, std::int16_t rssi,
                    std::vector<std::string> services = {}) {
        steer("AddDevice", address, name, rssi, services);
    }
    // The signal readings BlueZ shows now, by address.
    std::map<std::string, std::optional<std::int16_t>> readings() {
        using Objects = std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;
        Objects objects;
        sdbus::createProxy(*control_, "org.bluez", "/")
            ->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
        std::map<std::string, std::optional<std::int16_t>> out;
        for (const auto& [path, interfaces] : objects) {
            const auto d = interfaces.find("org.bluez.Device1");
            if (d == interfaces.end()) continue;
            const auto rssi = d->second.find("RSSI");
            out[d->second.at("Address").get<std::string>()] =
                rssi == d->second.end() ? std::nullopt : std::optional(rssi->second.get<std::int16_t>());
        }
        return out;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return test::run(io_, std::move(op), true);
    }

    test::Child bus_;
    test::Child bluez_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> control_;
    sdbus::ObjectPath adapter_;
    asio::io_context io_;
    std::shared_ptr<Clock> clock_ = std::make_shared<FastClock>();
    std::shared_ptr<Bluetooth> bt_;
};

TEST_F(BluezRoad, TheScanListsWhatDiscoveryHeardThoughTheStopDropsEveryReading) {
    add_device(kSpeaker, "Speaker", -60);
    add_device(kPrinter, "MTP-II", -48);
    const auto found = run(bt_->scan(5s));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, (std::vector<Found>{{kPrinter, "MTP-II", -48, true}, {kSpeaker, "Speaker", -60, false}}));
    // As bluetoothd: nothing keeps a reading once the hub's discovery, the only one, stopped.
    EXPECT_EQ(readings(), (std::map<std::string, std::optional<std::int16_t>>{{kPrinter, std::nullopt},
                                                                              {kSpeaker, std::nullopt}}));
    EXPECT_TRUE(bt_->seen_recently(kPrinter));

    // The next scan hears them again.
    const auto again = run(bt_->scan(5s));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->size(), 2u);
}

TEST_F(BluezRoad, AReadingStaysWhileAnotherClientKeepsDiscovering) {
    add_device(kPrinter, "MTP-II", -48);
    sdbus::createProxy(*control_, "org.bluez", adapter_)->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
    const auto found = run(bt_->scan(2s));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found, (std::vector<Found>{{kPrinter, "MTP-II", -48, true}}));
    EXPECT_EQ(readings().at(kPrinter), std::optional<std::int16_t>(-48));
}

TEST_F(BluezRoad, AnIdlePrinterInRangeIsPresentFromTheBackgroundScan) {
    add_device(kPrinter, "MTP-II", -48);
    add_device(kSpeaker, "Speaker", -60);
    const auto executor = io_.get_executor();
    // Nothing heard yet: not present, and a background scan starts.
    EXPECT_FALSE(bt_->seen_recently(kPrinter, executor));
    const auto scanned = [&] { return bt_->with_seen([](const Bluetooth::SeenState& s) { return !s.seen.empty(); }); };
    for (int i = 0; i < 100 && !scanned(); ++i) {
        io_.restart();
        io_.run_for(50ms);
    }
    io_.restart();
    io_.run();
    EXPECT_TRUE(bt_->seen_recently(kPrinter));
    EXPECT_TRUE(bt_->seen_recently("aa:bb:cc:dd:ee:02"));
    EXPECT_FALSE(bt_->seen_recently("AA:BB:CC:DD:EE:03"));
}

TEST_F(BluezRoad, AnAdapterTurnedOffOrBlueZGoneIsSaidInWordsStaffCanActOn) {
    add_device(kPrinter, "MTP-II", -48);
    ASSERT_TRUE(run(bt_->scan(1s)).has_value());

    // Turned off after the hub found it: the same as no Bluetooth at all.
    steer("SetPowered", false);
    const auto off = run(bt_->scan(1s));
    ASSERT_FALSE(off.has_value());
    EXPECT_EQ(off.error().code(), "no_bluetooth");
    EXPECT_EQ(off.error().message(), "this computer has no Bluetooth (or it's turned off)");
    EXPECT_NE(off.error().stack_text().find("Resource Not Ready"), std::string::npos);  // for the log
    const auto print_off = run(bt_->print(kPrinter, {0x1b, 0x40}));
    ASSERT_FALSE(print_off.has_value());
    EXPECT_EQ(print_off.error().code(), "no_bluetooth");
    steer("SetPowered", true);
    EXPECT_TRUE(run(bt_->scan(1s)).has_value());

    // bluetoothd gone: its service is not running, in those words; the D-Bus text for the log.
    bluez_.stop();
    const auto gone = run(bt_->scan(1s));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code(), "bluetooth_error");
    EXPECT_EQ(gone.error().message(), "Bluetooth error: the computer's Bluetooth service is not running");
    EXPECT_NE(gone.error().stack_text().find("org.bluez"), std::string::npos);
}

// A printer in range whose print data goes to the first known pair, written with response.
class BluezPrinter : public BluezRoad {
protected:
    void SetUp() override {
        BluezRoad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        add_device(kPrinter, "MTP-II", -48);
        steer("AddCharacteristic", std::string(kPrinter), std::string(kPrinterService),
              std::string(kPrinterCharacteristic), std::vector<std::string>{"write"});
    }
    // The pieces that reached the printer, in order.
    std::vector<transport::Bytes> landed() {
        std::vector<sdbus::Struct<sdbus::ObjectPath, std::vector<std::uint8_t>, std::string>> rows;
        sdbus::createProxy(*control_, "org.bluez", "/")
            ->callMethod("Landed")
            .onInterface("org.tavlo.FakeBluez")
            .storeResultsTo(rows);
        std::vector<transport::Bytes> out;
        for (const auto& r : rows)
            out.push_back(std::get<1>(r));
        return out;
    }
    static transport::Bytes document(std::size_t n) {
        transport::Bytes doc(n);
        for (std::size_t i = 0; i < n; ++i)
            doc[i] = static_cast<std::uint8_t>(i);
        return doc;
    }
    static transport::Bytes joined(const std::vector<transport::Bytes>& pieces) {
        transport::Bytes out;
        for (const auto& p : pieces)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

TEST_F(BluezPrinter, ATicketArrivesWholeInPiecesOfTwenty) {
    const auto doc = document(45);
    const auto printed = run(bt_->print(kPrinter, doc));
    ASSERT_TRUE(printed.has_value()) << printed.error().message();
    const auto pieces = landed();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].size(), 5u);
    EXPECT_EQ(joined(pieces), doc);
}

TEST_F(BluezPrinter, AJobGivenUpAtItsLimitWritesNothingAfterItsAnswer) {
    // Each write takes 400 ms: 10 pieces would take 4 s, the limit (30 s of the radio's time) is 3 s.
    steer("SetWriteDelay", std::uint32_t{400});
    const auto doc = document(200);
    const auto started = std::chrono::steady_clock::now();
    const auto printed = run(bt_->print(kPrinter, doc, 30s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(), PrintError::timeout());
    // The piece on its way was cut off by the disconnect, not waited out.
    EXPECT_LT(took, 3s + 300ms);
    const auto at_answer = landed();
    EXPECT_GE(at_answer.size(), 5u);
    EXPECT_LT(at_answer.size(), 10u);
    std::this_thread::sleep_for(1s);
    const auto later = landed();
    EXPECT_EQ(later.size(), at_answer.size());
    // What did print is the start of the ticket, nothing out of order.
    const auto got = joined(later);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), doc.begin()));

    // The next job connects anew and prints whole.
    steer("SetWriteDelay", std::uint32_t{0});
    const auto again = run(bt_->print(kPrinter, document(30)));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    const auto all = landed();
    EXPECT_EQ(joined({all.end() - 2, all.end()}), document(30));
}

TEST_F(BluezPrinter, ALinkDroppedMidJobFailsItAndTheNextJobConnectsAgain) {
    steer("SetWriteDelay", std::uint32_t{100});
    asio::co_spawn(io_, bt_->print(kPrinter, document(400)), [&](std::exception_ptr, Result<void> r) {
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(r.error().code(), "bluetooth_error");
        }
        io_.stop();
    });
    std::thread drop([&] {
        std::this_thread::sleep_for(800ms);
        auto other = sdbus::createSessionBusConnectionWithAddress(address_);
        sdbus::createProxy(*other, "org.bluez", "/")
            ->callMethod("DropLink")
            .onInterface("org.tavlo.FakeBluez")
            .withArguments(std::string(kPrinter));
    });
    io_.run();
    drop.join();
    EXPECT_LT(landed().size(), 20u);
    steer("SetWriteDelay", std::uint32_t{0});
    const auto before = landed().size();
    ASSERT_TRUE(run(bt_->print(kPrinter, document(40))).has_value());
    EXPECT_EQ(landed().size(), before + 2);
}

}  // namespace
}  // namespace tavlo::devices::bluetooth
