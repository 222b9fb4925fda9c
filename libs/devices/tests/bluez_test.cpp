// The BlueZ backend against python3-dbusmock's BlueZ template on a private bus.

#include <fcntl.h>
#include <poll.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "run_util.hpp"
#include "tavlo/devices/ble_bluez.hpp"
#include "tavlo/devices/bluetooth.hpp"

extern char** environ;

namespace tavlo::devices::bluetooth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Props = std::map<std::string, sdbus::Variant>;

// A child process of the test, ended by its own pid.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int stdout_fd = -1) {
        std::vector<std::string> env(extra_env);
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        auto pointers = [](std::vector<std::string>& v) {
            std::vector<char*> out;
            for (auto& s : v)
                out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto args = pointers(argv);
        auto envp = pointers(env);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
        return pid_ > 0;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class BluezTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const bool started =
            bus_.spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, fds[1]);
        ::close(fds[1]);
        address_ = read_line(fds[0]);
        ::close(fds[0]);
        if (!started || address_.empty()) GTEST_SKIP() << "cannot start a private D-Bus (dbus-daemon)";
        control_ = sdbus::createSessionBusConnectionWithAddress(address_);
        bt_ = Bluetooth::create(bluez::central(address_), Clock::steady());
    }

    // Starts the BlueZ mock; skips the test when python3-dbusmock is missing.
    void start_bluez() {
        ASSERT_TRUE(mock_.spawn({python(), "-m", "dbusmock", "--session", "--template", "bluez5"},
                                {"DBUS_SESSION_BUS_ADDRESS=" + address_}));
        auto dbus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        for (int i = 0; i < 100; ++i) {
            bool owned = false;
            dbus->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments("org.bluez")
                .storeResultsTo(owned);
            if (owned) return;
            if (!mock_.running()) break;
            std::this_thread::sleep_for(100ms);
        }
        GTEST_SKIP() << "cannot start python3-dbusmock's BlueZ template";
    }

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
        update(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(rssi)}});
        return path;
    }
    void update(const std::string& path, const std::string& interface, const Props& props) {
        object(path)
            ->callMethod("UpdateProperties")
            .onInterface("org.freedesktop.DBus.Mock")
            .withArguments(interface, props);
    }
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

    static std::string read_line(int fd) {
        std::string line;
        char c;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    Child bus_;
    Child mock_;
    std::string address_;
    std::unique_ptr<sdbus::IConnection> control_;
    asio::io_context io_;
    std::shared_ptr<Bluetooth> bt_;
};

TEST_F(BluezTest, NoBluetoothUntilBlueZHasAPoweredAdapterThenFound) {
    EXPECT_EQ(run(bt_->adapter()).error(), PrintError::no_bluetooth());  // no BlueZ on the bus
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(run(bt_->scan(100ms)).error(), PrintError::no_bluetooth());  // BlueZ, no adapter
    const auto adapter = add_adapter();
    update(adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(false)}});
    EXPECT_EQ(run(bt_->adapter()).error(), PrintError::no_bluetooth());  // turned off
    update(adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
    EXPECT_TRUE(run(bt_->adapter()).has_value());
}

TEST_F(BluezTest, ScanListsHeardDevicesPrintersFirst) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto adapter = add_adapter();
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
    EXPECT_EQ(call_names(adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
    EXPECT_TRUE(bt_->seen_recently("aa:bb:cc:dd:ee:01"));
}

TEST_F(BluezTest, ClearingKeepsPairedDevices) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    add_adapter();
    add_device("AA:BB:CC:DD:EE:01", "MTP-II", -70);
    add_device("AA:BB:CC:DD:EE:02", "Speaker", -40);
    object("/")->callMethod("PairDevice").onInterface("org.bluez.Mock").withArguments("hci0", "AA:BB:CC:DD:EE:01", 0);

    auto adapter = run(bt_->adapter()).value();
    ASSERT_TRUE(run(adapter->clear_peripherals()).has_value());
    const auto left = run(adapter->peripherals()).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->identifier(), "AA:BB:CC:DD:EE:01");
}

TEST_F(BluezTest, PrintWritesPiecesToThePrinterCharacteristic) {
    start_bluez();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto adapter = add_adapter();
    const auto device = add_device("AA:BB:CC:DD:EE:01", "MTP-II", -70);
    update(device, "org.bluez.Device1", {{"ServicesResolved", sdbus::Variant(true)}});
    const std::string service = device + "/service0001";
    const std::string characteristic = service + "/char0002";
    add_object(service, "org.bluez.GattService1",
               {{"UUID", sdbus::Variant(std::string("000018f0-0000-1000-8000-00805f9b34fb"))},
                {"Device", sdbus::Variant(sdbus::ObjectPath(device))},
                {"Primary", sdbus::Variant(true)}});
    add_object(characteristic, "org.bluez.GattCharacteristic1",
               {{"UUID", sdbus::Variant(std::string("00002af1-0000-1000-8000-00805f9b34fb"))},
                {"Service", sdbus::Variant(sdbus::ObjectPath(service))},
                {"Flags", sdbus::Variant(std::vector<std::string>{"write-without-response"})}},
               {{"WriteValue", "aya{sv}", "", ""}});

    transport::Bytes doc(45);
    for (std::size_t i = 0; i < doc.size(); ++i)
        doc[i] = static_cast<std::uint8_t>(i);
    const auto printed = run(bt_->print("aa:bb:cc:dd:ee:01", doc));
    ASSERT_TRUE(printed.has_value()) << printed.error().message();

    EXPECT_EQ(call_names(device), (std::vector<std::string>{"Connect"}));
    transport::Bytes joined;
    std::vector<std::size_t> sizes;
    for (const auto& call : calls(characteristic)) {
        ASSERT_EQ(std::get<1>(call), "WriteValue");
        const auto& args = std::get<2>(call);
        const auto piece = args.at(0).get<std::vector<std::uint8_t>>();
        const auto options = args.at(1).get<std::map<std::string, sdbus::Variant>>();
        EXPECT_EQ(options.at("type").get<std::string>(), "command");
        sizes.push_back(piece.size());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(joined, doc);
}

}  // namespace
}  // namespace tavlo::devices::bluetooth
