// The BlueZ backend against python3-dbusmock's BlueZ template on a private bus.

#include <thread>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "private_bus.hpp"
#include "run_util.hpp"
#include "tavlo/devices/ble_bluez.hpp"
#include "tavlo/devices/bluetooth.hpp"

namespace tavlo::devices::bluetooth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Props = std::map<std::string, sdbus::Variant>;

// Each test gets its own bus, which at first has no BlueZ on it; a test calls start_bluez when it
// wants one. `control_` shapes the mock and reads its call log, while `bt_` is the code under test
// and is given only the bus address. Adapters and devices can therefore be added or changed after
// `bt_` exists.
class BluezTest : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = test::start_bus(bus_);
        // Skipping in SetUp also keeps the test body from running, so the tests can rely on
        // `control_` and `bt_` being set.
        if (address_.empty()) GTEST_SKIP() << "cannot start a private D-Bus (dbus-daemon)";
        control_ = sdbus::createSessionBusConnectionWithAddress(address_);
        bt_ = Bluetooth::create(bluez::central(address_), Clock::steady());
    }

    // Starts the BlueZ mock; skips the test when python3-dbusmock is missing.
    void start_bluez() {
        // A failed ASSERT or a GTEST_SKIP in this helper returns only from the helper. Each caller
        // must therefore check IsSkipped and HasFatalFailure right after the call, or it would go
        // on without a mock.
        ASSERT_TRUE(mock_.spawn({test::python(), "-m", "dbusmock", "--session", "--template", "bluez5"},
                                {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
        // A started process has not necessarily claimed its name yet. The bus itself is asked,
        // since it answers whether or not the mock is up.
        auto dbus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        // Up to 100 tries with 100 ms between them, so about 10 s before giving up.
        for (int i = 0; i < 100; ++i) {
            bool owned = false;
            dbus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments("org.bluez")
                .storeResultsTo(owned);
            if (owned) return;
            // A mock that has already exited will never own the name, so the rest of the wait is
            // cut short.
            if (!mock_.running()) break;
            std::this_thread::sleep_for(100ms);
        }
        GTEST_SKIP() << "cannot start python3-dbusmock's BlueZ template";
    }

    // The mock owns the name org.bluez, so its control methods are reached through the same name
    // as the BlueZ objects.
    std::unique_ptr<sdbus::IProxy> object(const std::string& path) {
        return sdbus::createProxy(*control_, "org.bluez", path);
    }
    std::string add_adapter() {
        std::string path;
        object("/")
            ->callMethod("AddAdapter")
            .onInterface("org.bluez.Mock")
            .withArguments("hci0", "hub")
            .storeResultsTo(path);
        return path;
    }
    std::string add_device(const std::string& address, const std::string& name, std::int16_t rssi) {
        std::string path;
        object("/")
            ->callMethod("AddDevice")
            .onInterface("org.bluez.Mock")
            .withArguments("hci0", address, name)
            .storeResultsTo(path);
        // The mock's AddDevice is given no signal strength, so the reading is set afterwards. The
        // Variant must hold a 16-bit integer, the D-Bus type BlueZ uses for RSSI.
        update(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(rssi)}});
        return path;
    }
    // `interface` is the one whose properties change; the call itself goes to the mock's own
    // interface on the same object.
    void update(const std::string& path, const std::string& interface, const Props& props) {
        object(path)
            ->callMethod("UpdateProperties")
            .onInterface("org.freedesktop.DBus.Mock")
            .withArguments(interface, props);
    }
    // Each method entry holds a name, its input signature, its output signature and the code to
    // run. With empty code the mock just records the call and returns nothing.
    void add_object(
        const std::string& path, const std::string& interface, const Props& props,
        const std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>& methods = {}) {
        object("/")
            ->callMethod("AddObject")
            .onInterface("org.freedesktop.DBus.Mock")
            .withArguments(path, interface, props, methods);
    }
    // The method names called on the object, in order.
    using Call = sdbus::Struct<std::uint64_t, std::string, std::vector<sdbus::Variant>>;
    // Each entry holds a timestamp, the method name and the arguments, which is why the name is
    // read with get<1> and the arguments with get<2>.
    std::vector<Call> calls(const std::string& path) {
        std::vector<Call> out;
        object(path)->callMethod("GetCalls").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(out);
        return out;
    }
    std::vector<std::string> call_names(const std::string& path) {
        std::vector<std::string> names;
        for (const auto& c : calls(path))
            names.push_back(std::get<1>(c));
        return names;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return test::run(io_, std::move(op), true);
    }

    // Members are destroyed in reverse order, so `bt_` and `control_` go before the bus they are
    // connected to.
    test::Child bus_;
    test::Child mock_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> control_;
    asio::io_context io_;
    std::shared_ptr<Bluetooth> bt_;
};

TEST_F(BluezTest, NoBluetoothUntilBlueZHasAPoweredAdapterThenFound) {
    // A bus without BlueZ is reported as no Bluetooth, not as a D-Bus failure.
    EXPECT_EQ(run(bt_->adapter()).error(), PrintError::no_bluetooth());  // no BlueZ on the bus
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(run(bt_->scan(100ms)).error(), PrintError::no_bluetooth());  // BlueZ, no adapter
    const auto adapter = add_adapter();
    update(adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(false)}});
    EXPECT_EQ(run(bt_->adapter()).error(), PrintError::no_bluetooth());  // turned off
    update(adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
    // The same `bt_` has failed three times by now, so this also shows that a failure is not kept.
    EXPECT_TRUE(run(bt_->adapter()).has_value());
}

TEST_F(BluezTest, ScanListsHeardDevicesPrintersFirst) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto adapter = add_adapter();
    // The order of adding differs from the expected order: the two printers come first, -50 before
    // -70, and the speaker comes last despite the strongest signal.
    add_device("AA:BB:CC:DD:EE:01", "MTP-II", -70);
    add_device("AA:BB:CC:DD:EE:02", "Speaker", -40);
    add_device("AA:BB:CC:DD:EE:03", "Kitchen Printer", -50);
    // Known from earlier, not heard now: BlueZ gives it no signal reading.
    add_object(adapter + "/dev_AA_BB_CC_DD_EE_04", "org.bluez.Device1",
               {{"Address", sdbus::Variant(std::string("AA:BB:CC:DD:EE:04"))},
                {"Name", sdbus::Variant(std::string("Old Printer"))},
                {"Adapter", sdbus::Variant(sdbus::ObjectPath(adapter))}});

    const auto found = run(bt_->scan(200ms));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    const std::vector<Found> expected{
        {"AA:BB:CC:DD:EE:03", "Kitchen Printer", -50, true},
        {"AA:BB:CC:DD:EE:01", "MTP-II", -70, true},
        {"AA:BB:CC:DD:EE:02", "Speaker", -40, false},
    };
    EXPECT_EQ(*found, expected);
    // The whole call log is compared, so a repeated call or a discovery left running would fail
    // here.
    EXPECT_EQ(call_names(adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
    // The device was added in upper case; presence is looked up whatever the case.
    EXPECT_TRUE(bt_->seen_recently("aa:bb:cc:dd:ee:01"));
}

TEST_F(BluezTest, ClearingKeepsPairedDevices) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    add_adapter();
    add_device("AA:BB:CC:DD:EE:01", "MTP-II", -70);
    add_device("AA:BB:CC:DD:EE:02", "Speaker", -40);
    // Pairing is the only thing that sets this device apart from the speaker when the list is
    // cleared.
    object("/")->callMethod("PairDevice").onInterface("org.bluez.Mock").withArguments("hci0", "AA:BB:CC:DD:EE:01", 0);

    auto adapter = run(bt_->adapter()).value();
    ASSERT_TRUE(run(adapter->clear_peripherals()).has_value());
    const auto left = run(adapter->peripherals()).value();
    // Has to be an ASSERT, since the next line indexes the first element.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->identifier(), "AA:BB:CC:DD:EE:01");
}

TEST_F(BluezTest, PrintWritesPiecesToThePrinterCharacteristic) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto adapter = add_adapter();
    const auto device = add_device("AA:BB:CC:DD:EE:01", "MTP-II", -70);
    // BlueZ sets this property once a device's services are known. Here it is set by hand, before
    // the print connects.
    update(device, "org.bluez.Device1", {{"ServicesResolved", sdbus::Variant(true)}});
    // BlueZ nests object paths, service under device and characteristic under service, and the
    // Device and Service properties below repeat those links.
    const std::string service = device + "/service0001";
    const std::string characteristic = service + "/char0002";
    add_object(service, "org.bluez.GattService1",
               {{"UUID", sdbus::Variant(std::string("000018f0-0000-1000-8000-00805f9b34fb"))},
                {"Device", sdbus::Variant(sdbus::ObjectPath(device))},
                {"Primary", sdbus::Variant(true)}});
    // The only flag is write-without-response, so the print has no other kind of write to choose.
    // WriteValue takes the bytes ("ay") and a dictionary of options ("a{sv}"); its empty code
    // leaves just the call log to examine.
    add_object(characteristic, "org.bluez.GattCharacteristic1",
               {{"UUID", sdbus::Variant(std::string("00002af1-0000-1000-8000-00805f9b34fb"))},
                {"Service", sdbus::Variant(sdbus::ObjectPath(service))},
                {"Flags", sdbus::Variant(std::vector<std::string>{"write-without-response"})}},
               {{"WriteValue", "aya{sv}", "", ""}});

    // The bytes run from 0 to 44 without repeating, so a lost, doubled or misplaced piece would
    // show in the joined result.
    transport::Bytes doc(45);
    for (std::size_t i = 0; i < doc.size(); ++i)
        doc[i] = static_cast<std::uint8_t>(i);
    // The address is in lower case while the device has it in upper case, so the search must
    // ignore case.
    const auto printed = run(bt_->print("aa:bb:cc:dd:ee:01", doc));
    ASSERT_TRUE(printed.has_value()) << printed.error().message();

    // Nothing but Connect was called on the device: it was not paired, and the link was not closed
    // when the print ended.
    EXPECT_EQ(call_names(device), (std::vector<std::string>{"Connect"}));
    transport::Bytes joined;
    std::vector<std::size_t> sizes;
    for (const auto& call : calls(characteristic)) {
        ASSERT_EQ(std::get<1>(call), "WriteValue");
        const auto& args = std::get<2>(call);
        const auto piece = args.at(0).get<std::vector<std::uint8_t>>();
        const auto options = args.at(1).get<std::map<std::string, sdbus::Variant>>();
        // "command" is BlueZ's word for a write without response; an acknowledged write would be
        // "request".
        EXPECT_EQ(options.at("type").get<std::string>(), "command");
        sizes.push_back(piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    // 45 bytes in pieces of at most 20 give 20 + 20 + 5, with the short piece last and no padding.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(joined, doc);
}

}  // namespace
}  // namespace tavlo::devices::bluetooth
