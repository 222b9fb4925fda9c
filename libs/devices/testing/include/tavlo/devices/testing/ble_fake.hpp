#pragma once

// An in-process Bluetooth LE central with scripted peripherals, and a virtual clock, for tests of
// everything above the platform: the radio lock, scanning, presence, printing and idle links.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tavlo/devices/ble_central.hpp"

namespace tavlo::devices::bluetooth::testing {

// Virtual monotonic time: sleepers wake only when the test moves time on.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
public:
    time_point now() const override { return now_; }
    boost::asio::awaitable<void> sleep_for(duration d) override;

    // Moves to the earliest sleeper's time and wakes every sleeper due then; false when none sleeps.
    bool advance_to_next();
    // Moves to `t`, waking sleepers in time order on the way.
    void advance_to(time_point t);
    std::size_t sleepers() const { return sleepers_.size(); }
    // When the earliest sleeper wakes.
    std::optional<time_point> next_wake() const;

private:
    struct Sleeper;
    time_point now_{};
    std::uint64_t next_ = 0;
    std::map<std::pair<time_point, std::uint64_t>, Sleeper*> sleepers_;
};

// Runs the handlers that are ready; when none is and `done` is false, moves virtual time on to the
// next sleeper. True once `done` holds; false when nothing is left to run.
bool run_until(boost::asio::io_context& io, ManualClock& clock, const std::function<bool()>& done);
// Runs for `d` of virtual time.
void run_for(boost::asio::io_context& io, ManualClock& clock, Clock::duration d);

struct FakeCharacteristic {
    std::string service;
    std::string uuid;
    std::uint8_t properties = 0;
};

// A scripted peripheral. Times are virtual.
struct FakePeripheral {
    std::string identifier;
    std::string address;
    std::optional<std::string> local_name;
    std::optional<std::string> advertised_name;
    std::optional<std::int16_t> rssi = -60;
    std::vector<std::string> services;
    std::vector<FakeCharacteristic> characteristics;
    bool in_range = true;                                          // heard by scans; connects
    Clock::duration heard_after = std::chrono::milliseconds(300);  // scanning needed before it is listed
    Clock::duration connect_latency = std::chrono::milliseconds(200);
    std::optional<std::string> connect_error;
    std::optional<std::string> discover_error;
    bool no_properties = false;
    Clock::duration write_latency{};
    std::optional<std::size_t> fail_write_at;  // the index of the piece whose write fails
};

// What the central was asked to do, with the virtual time it was asked.
struct Event {
    Clock::time_point at;
    std::string what;  // "adapters", "start_scan", "stop_scan", "list", "clear", "connect", "connected",
                       // "disconnect", "discover", "characteristics", "write"
    std::string id;
    std::vector<std::uint8_t> bytes;
    WriteType type = WriteType::with_response;
    std::string characteristic;
};

class FakeCentral final : public Central, public std::enable_shared_from_this<FakeCentral> {
public:
    explicit FakeCentral(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    // Without an adapter the central lists none.
    void set_adapter(bool present) { adapter_present_ = present; }
    void fail_scans(std::optional<std::string> text) { scan_error_ = std::move(text); }
    void fail_listing(std::optional<std::string> text) { list_error_ = std::move(text); }
    // As BlueZ, a device has a signal reading only once the running scan heard it, and loses it when
    // the scan stops. With `keeps` it always has one (a stack that leaves the last reading in place).
    void keep_rssi(bool keeps) { keeps_rssi_ = keeps; }

    FakePeripheral& add(FakePeripheral peripheral);
    FakePeripheral& peripheral(const std::string& identifier);
    // The printer dropped the link (switched off and on).
    void drop_link(const std::string& identifier) { connected_.erase(identifier); }
    bool connected(const std::string& identifier) const { return connected_.contains(identifier); }
    bool scanning() const { return scanning_; }
    // Identifiers the adapter knows, in the order it heard them.
    const std::vector<std::string>& known() const { return known_; }

    const std::vector<Event>& events() const { return events_; }
    std::size_t count(const std::string& what, const std::string& id = {}) const;
    std::vector<Event> of(const std::string& what) const;
    void clear_events() { events_.clear(); }

    boost::asio::awaitable<StackResult<std::vector<AdapterHandle>>> adapters() override;
    Clock& clock() { return *clock_; }

private:
    friend class FakeAdapter;
    friend class FakeHandle;
    void record(std::string what, std::string id = {}, std::vector<std::uint8_t> bytes = {},
                WriteType type = WriteType::with_response, std::string characteristic = {});
    void hear();  // adds what the running scan has heard by now to the known list

    std::shared_ptr<Clock> clock_;
    bool adapter_present_ = true;
    std::optional<std::string> scan_error_;
    std::optional<std::string> list_error_;
    std::deque<FakePeripheral> peripherals_;
    std::vector<std::string> known_;
    std::set<std::string> heard_now_;  // heard by the running scan
    bool keeps_rssi_ = false;
    std::set<std::string> connected_;
    bool scanning_ = false;
    Clock::time_point scan_since_{};
    std::vector<Event> events_;
};

}  // namespace tavlo::devices::bluetooth::testing
