/*
 * Drives Bluetooth LE printers on Linux by calling BlueZ over D-Bus and turning its object tree
 * into the generic central, adapter and peripheral interfaces. Control goes from the central to
 * its powered adapters, from an adapter to the devices it lists, and from a device to its
 * characteristics and the writes made to them. All these objects share one Bus, which runs the
 * blocking D-Bus calls on threads of its own while the calling coroutine waits. Errors thrown
 * there come back as StackError values. A device must be connected and its services resolved
 * before its characteristics are read, because the handle a write needs is the object path found
 * there.
 */
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "async.hpp"
#include "tavlo/devices/ble_bluez.hpp"

namespace tavlo::devices::bluetooth::bluez {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kService = "org.bluez";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kAdapter1 = "org.bluez.Adapter1";
constexpr const char* kDevice1 = "org.bluez.Device1";
constexpr const char* kGattService1 = "org.bluez.GattService1";
constexpr const char* kGattCharacteristic1 = "org.bluez.GattCharacteristic1";
constexpr const char* kConnected = "Connected";
constexpr const char* kServicesResolved = "ServicesResolved";
constexpr auto kCallTimeout = 5s;
constexpr auto kConnectTimeout = 12s;  // past the caller's own 10-second limit
constexpr auto kServicesLimit = 10s;
constexpr auto kServicesPoll = 100ms;

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<sdbus::ObjectPath, Interfaces>;

// Gives nothing both when the property is absent and when it holds another D-Bus type, so get() is
// reached only when it cannot throw over the type. T must therefore match BlueZ's type exactly:
// RSSI is a 16-bit integer, and asking for an int would look the same as no RSSI at all.
template <class T>
std::optional<T> value_of(const Properties& props, const std::string& name) {
    const auto it = props.find(name);
    if (it == props.end() || !it->second.template containsValueOfType<T>()) return std::nullopt;
    return it->second.template get<T>();
}

// The cause is chosen by the D-Bus error name, since the message is free text. An unrecognised
// name leaves the cause as other, and the text is then the message alone, or the name if there is
// no message.
StackError stack_error(const sdbus::Error& e) {
    StackError out{e.getMessage().empty() ? e.getName() : e.getMessage()};
    const std::string& name = e.getName();
    // BlueZ's answer while the adapter is powered off.
    if (name == "org.bluez.Error.NotReady") out.cause = StackError::Cause::radio_off;
    // Nobody owns "org.bluez" (bluetoothd stopped or never started), or it went away mid-call.
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.NoReply") {
        out.cause = StackError::Cause::no_service;
    }
    // For a recognised cause the name is put in front, so a message "Not Ready" reads
    // "org.bluez.Error.NotReady: Not Ready".
    if (out.cause != StackError::Cause::other) out.text = name + ": " + out.text;
    return out;
}

// Everything that touches D-Bus, used only on the worker thread.
class Link {
public:
    explicit Link(std::optional<std::string> address) : address_(std::move(address)) {}

    // Opens the connection on first use, so a bus that cannot be reached shows up as an error of
    // the call being made and not when the Link is built. The proxy only refers to the connection:
    // it must be gone before reset() or the end of the Link, which is why callers keep it within
    // one task.
    std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
        if (!connection_) {
            connection_ =
                address_ ? sdbus::createSessionBusConnectionWithAddress(*address_) : sdbus::createSystemBusConnection();
        }
        return sdbus::createProxy(*connection_, kService, path);
    }

    // Fetches every object BlueZ exports in one round trip. Callers filter this one answer, so
    // what they read about a device, its services and its characteristics belongs together.
    Objects objects() {
        Objects out;
        proxy("/")
            ->callMethod("GetManagedObjects")
            .onInterface(kObjectManager)
            .withTimeout(kCallTimeout)
            .storeResultsTo(out);
        return out;
    }

    // After a failure to reach BlueZ at all: the next call connects anew (the bus may have restarted).
    void reset() { connection_.reset(); }

private:
    // Kept after connecting, because a connection made after reset() must go to the same bus.
    std::optional<std::string> address_;
    // Null until the first proxy() and again after reset().
    std::unique_ptr<sdbus::IConnection> connection_;
};

// The worker and what runs on it. Tasks hold only the Link, never the Bus, so the worker thread is
// always joined from outside it. Calls are synchronous and cannot be taken back once made; the
// urgent worker, with a connection of its own, is for the call that ends one that hangs.
class Bus {
public:
    // The address is copied for the first Link and moved into the second. That is sound only
    // because link_ is declared before urgent_link_, as members are initialised in declaration
    // order.
    explicit Bus(std::optional<std::string> address)
        : link_(std::make_shared<Link>(address)), urgent_link_(std::make_shared<Link>(std::move(address))) {}
    // Both pools are told to stop before either is joined, so tasks still queued are not started
    // while the other pool is waited for. A call already running cannot be interrupted, so a join
    // may last until that call returns or times out.
    ~Bus() {
        worker_.stop();
        urgent_.stop();
        worker_.join();
        urgent_.join();
    }

    // Runs fn(link) on the worker; D-Bus failures become the stack's errors.
    template <class F>
    auto run(F fn) -> asio::awaitable<StackResult<std::invoke_result_t<F&, Link&>>> {
        // Nothing is queued until the returned awaitable is awaited. It refers to the pool inside
        // this Bus, so the Bus must still exist at that point.
        return run_on(worker_, link_, std::move(fn));
    }
    template <class F>
    auto run_urgent(F fn) -> asio::awaitable<StackResult<std::invoke_result_t<F&, Link&>>> {
        return run_on(urgent_, urgent_link_, std::move(fn));
    }
    // Returns once every call given to the worker before has ended.
    asio::awaitable<void> drain() {
        // The task does nothing; its place in the queue is what counts. With a single worker
        // thread it can start only after every earlier task has finished.
        auto nothing = [] { return true; };
        auto done = detail::offload(worker_, std::move(nothing));
        (void)co_await std::move(done);
    }

private:
    template <class F>
    static auto run_on(asio::thread_pool& pool, std::shared_ptr<Link> link, F fn)
        -> asio::awaitable<StackResult<std::invoke_result_t<F&, Link&>>> {
        using R = std::invoke_result_t<F&, Link&>;
        // A named task, never a temporary inside the co_await (see network.cpp).
        auto task = [link = std::move(link), call = std::move(fn)]() mutable -> StackResult<R> {
            // Errors are caught on the worker thread and returned as values. sdbus::Error is
            // itself a std::exception, so it must be caught first or the error name, and with it
            // the cause, would be lost.
            try {
                if constexpr (std::is_void_v<R>) {
                    call(*link);
                    return {};
                } else {
                    return call(*link);
                }
            } catch (const sdbus::Error& e) {
                return std::unexpected(stack_error(e));
            } catch (const std::exception& e) {
                return std::unexpected(StackError{e.what()});
            }
        };
        auto result = co_await detail::offload(pool, std::move(task));
        // The outer result tells whether the task ran at all, the inner one how the call went.
        if (!result) co_return std::unexpected(StackError{"the Bluetooth worker stopped"});
        co_return std::move(*result);
    }

    std::shared_ptr<Link> link_;
    std::shared_ptr<Link> urgent_link_;
    // Exactly one thread: Link has no lock of its own, and drain() depends on tasks running one
    // after another.
    asio::thread_pool worker_{1};
    asio::thread_pool urgent_{1};
};

// Builds the property byte of the GATT standard from BlueZ's flag names: "write" and
// "write-without-response" give 0x08 | 0x04 = 0x0c. Names not in the table add nothing, and a
// repeated name changes nothing.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
    static const std::map<std::string, std::uint8_t> kBits = {
        {"broadcast", 0x01}, {"read", 0x02},     {"write-without-response", 0x04},      {"write", 0x08},
        {"notify", 0x10},    {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80},
    };
    std::uint8_t bits = 0;
    for (const auto& flag : flags) {
        if (const auto it = kBits.find(flag); it != kBits.end()) bits |= it->second;
    }
    return bits;
}

// Whatever BlueZ does not report stays empty, and a service UUID that does not parse is left out
// without failing the whole device.
bluetooth::Properties snapshot(const Properties& device) {
    bluetooth::Properties out;
    out.local_name = value_of<std::string>(device, "Name");
    out.rssi = value_of<std::int16_t>(device, "RSSI");  // only while the device is being heard
    for (const auto& text : value_of<std::vector<std::string>>(device, "UUIDs").value_or(std::vector<std::string>{})) {
        if (auto u = Uuid::parse(text)) out.services.push_back(*u);
    }
    return out;
}

// One device as an adapter listed it. Name, signal and services are frozen at that moment, while
// the connection and service flags are asked of BlueZ at each call.
class BluezPeripheral final : public Peripheral {
public:
    BluezPeripheral(std::shared_ptr<Bus> bus, std::string path, std::string address, bluetooth::Properties props)
        : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)), props_(std::move(props)) {}

    // BlueZ names a device by its hardware address.
    std::string identifier() const override { return address_; }
    std::string address() const override { return address_; }

    asio::awaitable<StackResult<std::optional<bluetooth::Properties>>> properties() override {
        co_return std::optional<bluetooth::Properties>(props_);
    }

    asio::awaitable<StackResult<bool>> is_connected() override { return device_flag(kConnected); }

    // A caller that stops waiting does not stop the call. The worker stays busy until BlueZ
    // answers or the timeout passes, and later calls queue behind it.
    asio::awaitable<StackResult<void>> connect() override {
        return bus_->run([path = path_](Link& link) {
            link.proxy(path)->callMethod("Connect").onInterface(kDevice1).withTimeout(kConnectTimeout);
        });
    }

    // Takes its turn on the ordinary worker, so writes queued earlier are finished first. abort()
    // is the way past a call that hangs.
    asio::awaitable<StackResult<void>> disconnect() override {
        return bus_->run([path = path_](Link& link) {
            link.proxy(path)->callMethod("Disconnect").onInterface(kDevice1).withTimeout(kCallTimeout);
        });
    }

    // A write given up by its caller still runs on the worker, and BlueZ would deliver it: the
    // disconnect, made beside it, fails it, and the worker is then waited for.
    asio::awaitable<void> abort() override {
        // Named locals, never temporaries inside a co_await (see network.cpp).
        auto call = [path = path_](Link& link) {
            link.proxy(path)->callMethod("Disconnect").onInterface(kDevice1).withTimeout(kCallTimeout);
        };
        // On the ordinary worker this would wait behind the very write it is meant to end. Its
        // result is ignored, so the worker is drained even if the disconnect fails.
        auto disconnecting = bus_->run_urgent(std::move(call));
        (void)co_await std::move(disconnecting);
        // Must follow the disconnect: drained first, the worker could hold this up until the
        // hanging call timed out.
        auto drained = bus_->drain();
        co_await std::move(drained);
    }

    // BlueZ discovers the services by itself after connecting; this waits until it has.
    asio::awaitable<StackResult<void>> discover_services() override {
        const auto deadline = std::chrono::steady_clock::now() + kServicesLimit;
        // The flag is read before the deadline is checked, so services that are already resolved
        // cost no pause and a last-moment success still counts. A failed read ends the wait at
        // once.
        for (;;) {
            auto resolved = co_await device_flag(kServicesResolved);
            if (!resolved) co_return std::unexpected(resolved.error());
            if (*resolved) co_return StackResult<void>{};
            if (std::chrono::steady_clock::now() >= deadline) {
                co_return std::unexpected(StackError{"the printer's services were not discovered in time"});
            }
            // Waits on the coroutine's own executor, which leaves both that thread and the D-Bus
            // worker free between polls.
            asio::steady_timer timer(co_await asio::this_coro::executor, kServicesPoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<StackResult<std::vector<Characteristic>>> characteristics() override {
        // The trailing slash limits the match to objects below this device, leaving out any path
        // that merely begins with the same characters.
        return bus_->run([prefix = path_ + "/"](Link& link) {
            const Objects objects = link.objects();
            std::vector<Characteristic> out;
            for (const auto& [path, interfaces] : objects) {
                if (!path.starts_with(prefix)) continue;
                const auto ch = interfaces.find(kGattCharacteristic1);
                if (ch == interfaces.end()) continue;
                const auto uuid = Uuid::parse(value_of<std::string>(ch->second, "UUID").value_or(""));
                const auto service_path = value_of<sdbus::ObjectPath>(ch->second, "Service");
                if (!uuid || !service_path) continue;
                // A characteristic names its service by object path, so the service's UUID is
                // looked up in the same answer. An entry whose service is missing there is
                // skipped.
                const auto owner = objects.find(*service_path);
                if (owner == objects.end()) continue;
                const auto service = owner->second.find(kGattService1);
                if (service == owner->second.end()) continue;
                const auto service_uuid = Uuid::parse(value_of<std::string>(service->second, "UUID").value_or(""));
                if (!service_uuid) continue;
                const auto flags =
                    value_of<std::vector<std::string>>(ch->second, "Flags").value_or(std::vector<std::string>{});
                // The object path becomes the handle that write() later calls, so it is good only
                // while BlueZ keeps that object.
                out.push_back({*service_uuid, *uuid, property_bits(flags), path});
            }
            return out;
        });
    }

    asio::awaitable<StackResult<void>> write(const Characteristic& characteristic, std::vector<std::uint8_t> piece,
                                             WriteType type) override {
        // A "request" is answered by the device. A "command" is not, so its success means only
        // that BlueZ accepted the bytes.
        const std::string mode = type == WriteType::with_response ? "request" : "command";
        return bus_->run([path = characteristic.handle, piece = std::move(piece), mode](Link& link) {
            const std::map<std::string, sdbus::Variant> options{{"type", sdbus::Variant(mode)}};
            link.proxy(path)
                ->callMethod("WriteValue")
                .onInterface(kGattCharacteristic1)
                .withTimeout(kCallTimeout)
                .withArguments(piece, options);
        });
    }

private:
    // The name is captured as a bare pointer and read later on the worker thread, so it must be a
    // string that outlives the call, as the constants passed here do.
    asio::awaitable<StackResult<bool>> device_flag(const char* name) {
        return bus_->run([path = path_, name](Link& link) {
            return link.proxy(path)->getProperty(name).onInterface(kDevice1).get<bool>();
        });
    }

    // Shared with the adapter and the central, so the workers live as long as any of these objects
    // does.
    std::shared_ptr<Bus> bus_;
    std::string path_;
    std::string address_;
    bluetooth::Properties props_;  // as listed
};

// Plain data for carrying a device out of a worker task. Peripherals are built from it afterwards
// in the coroutine, since they hold the Bus, which a task must never do.
struct Listed {
    std::string path;
    std::string address;
    bluetooth::Properties props;
    bool paired = false;
    bool connected = false;
};

// Lists the devices belonging to one adapter, in path order. A device without an address is left
// out because it could not be identified, and a missing Paired or Connected flag counts as false.
std::vector<Listed> devices_of(const Objects& objects, const std::string& adapter) {
    std::vector<Listed> out;
    for (const auto& [path, interfaces] : objects) {
        const auto device = interfaces.find(kDevice1);
        if (device == interfaces.end()) continue;
        const auto& props = device->second;
        if (value_of<sdbus::ObjectPath>(props, "Adapter").value_or(sdbus::ObjectPath()) != adapter) continue;
        auto address = value_of<std::string>(props, "Address");
        if (!address) continue;
        out.push_back({path, std::move(*address), snapshot(props), value_of<bool>(props, "Paired").value_or(false),
                       value_of<bool>(props, "Connected").value_or(false)});
    }
    return out;
}

class BluezAdapter final : public Adapter {
public:
    BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

    asio::awaitable<StackResult<void>> start_scan() override {
        return bus_->run([path = path_](Link& link) {
            auto adapter = link.proxy(path);
            // Printers are LE devices; the transport filter is not a filter on services.
            const std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))}};
            try {
                adapter->callMethod("SetDiscoveryFilter")
                    .onInterface(kAdapter1)
                    .withTimeout(kCallTimeout)
                    .withArguments(filter);
            } catch (const sdbus::Error&) {
                // Older stacks lack the filter; scanning everything still finds the printer.
            }
            // BlueZ ties a discovery to the D-Bus client that began it, so starting and stopping
            // both go through the ordinary worker's connection. Other errors are rethrown and
            // reach the caller as a StackError.
            try {
                adapter->callMethod("StartDiscovery").onInterface(kAdapter1).withTimeout(kCallTimeout);
            } catch (const sdbus::Error& e) {
                // Still scanning from a search that was abandoned mid-way: that scan serves as well.
                if (e.getName() != "org.bluez.Error.InProgress") throw;
            }
        });
    }

    asio::awaitable<StackResult<void>> stop_scan() override {
        return bus_->run([path = path_](Link& link) {
            link.proxy(path)->callMethod("StopDiscovery").onInterface(kAdapter1).withTimeout(kCallTimeout);
        });
    }

    // Each call builds new peripheral objects, so the same device must be recognised by its
    // identifier and not by comparing handles.
    asio::awaitable<StackResult<std::vector<PeripheralHandle>>> peripherals() override {
        auto list = [path = path_](Link& link) { return devices_of(link.objects(), path); };
        auto listed = co_await bus_->run(std::move(list));
        if (!listed) co_return std::unexpected(listed.error());
        std::vector<PeripheralHandle> out;
        for (auto& d : *listed) {
            out.push_back(
                std::make_shared<BluezPeripheral>(bus_, std::move(d.path), std::move(d.address), std::move(d.props)));
        }
        co_return out;
    }

    // Drops the devices that BlueZ only remembers from scans. Paired or connected devices stay:
    // removing them would undo a pairing the user made.
    asio::awaitable<StackResult<void>> clear_peripherals() override {
        return bus_->run([path = path_](Link& link) {
            auto adapter = link.proxy(path);
            // A failure to list the devices is reported to the caller, whereas a failed removal is
            // swallowed below so that the remaining devices are still tried.
            for (const auto& d : devices_of(link.objects(), path)) {
                if (d.paired || d.connected) continue;
                try {
                    adapter->callMethod("RemoveDevice")
                        .onInterface(kAdapter1)
                        .withTimeout(kCallTimeout)
                        .withArguments(sdbus::ObjectPath(d.path));
                } catch (const sdbus::Error&) {
                    // Gone already, or busy: it is simply heard again.
                }
            }
        });
    }

private:
    std::shared_ptr<Bus> bus_;
    std::string path_;
};

class BluezCentral final : public Central {
public:
    // No D-Bus traffic yet: the connection is opened by the first call.
    explicit BluezCentral(std::optional<std::string> address) : bus_(std::make_shared<Bus>(std::move(address))) {}

    // Powered adapters only, in path order: one that is turned off cannot scan and counts as none.
    asio::awaitable<StackResult<std::vector<AdapterHandle>>> adapters() override {
        auto list = [](Link& link) {
            try {
                std::vector<std::string> out;
                for (const auto& [path, interfaces] : link.objects()) {
                    const auto adapter = interfaces.find(kAdapter1);
                    if (adapter != interfaces.end() && value_of<bool>(adapter->second, "Powered").value_or(false)) {
                        out.push_back(path);
                    }
                }
                return out;
            } catch (...) {
                // Unwinding has already destroyed the proxies made in the try block, so none still
                // refers to the connection dropped here. The error is passed on, and it is the
                // next call that reconnects.
                link.reset();
                throw;
            }
        };
        auto paths = co_await bus_->run(std::move(list));
        if (!paths) co_return std::unexpected(paths.error());
        std::vector<AdapterHandle> out;
        for (auto& path : *paths)
            out.push_back(std::make_shared<BluezAdapter>(bus_, std::move(path)));
        // With no powered adapter this is an empty list and not an error, so callers must check
        // for it.
        co_return out;
    }

private:
    std::shared_ptr<Bus> bus_;
};

}  // namespace

// Without an address the system bus is used, where bluetoothd normally lives; an address selects
// another bus.
std::shared_ptr<Central> central(std::optional<std::string> bus_address) {
    return std::make_shared<BluezCentral>(std::move(bus_address));
}

}  // namespace tavlo::devices::bluetooth::bluez
