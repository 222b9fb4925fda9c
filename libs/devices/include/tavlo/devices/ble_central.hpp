#pragma once

// The Bluetooth LE central as the printing code uses it: adapters, scanning, peripherals and
// their GATT characteristics. Implemented over BlueZ (ble_bluez.hpp) and by an in-process fake
// for tests; every operation is a coroutine that may be cancelled where it waits.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavlo::devices::bluetooth {

// A failure reported by the Bluetooth stack, with its own text.
struct StackError {
    std::string text;
    // What the failure says of the stack itself, beyond the one call.
    enum class Cause {
        other,
        radio_off,   // the adapter is there but turned off
        no_service,  // the Bluetooth service of the computer is not running
    };
    Cause cause = Cause::other;
    bool operator==(const StackError&) const = default;
};
template <class T>
using StackResult = std::expected<T, StackError>;

// A 128-bit UUID; ordered as its 128-bit value.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // The 36-character form with hyphens, either case.
    static std::optional<Uuid> parse(std::string_view text);
    // Lowercase, with hyphens.
    std::string to_string() const;
    auto operator<=>(const Uuid&) const = default;
};

// GATT characteristic property bits.
inline constexpr std::uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kPropWrite = 0x08;

struct Characteristic {
    Uuid service;
    Uuid uuid;
    std::uint8_t properties = 0;
    std::string handle;  // the backend's own reference (a D-Bus object path on BlueZ)
};

enum class WriteType { with_response, without_response };

// What a peripheral advertises.
struct Properties {
    std::optional<std::string> local_name;
    std::optional<std::string> advertised_name;
    std::optional<std::int16_t> rssi;
    std::vector<Uuid> services;
};

class Peripheral {
public:
    virtual ~Peripheral() = default;
    // The platform's identifier text.
    virtual std::string identifier() const = 0;
    // Six two-digit hexadecimal pairs joined by colons; empty when the platform hides it.
    virtual std::string address() const = 0;
    // Nothing when the platform has no properties for it.
    virtual boost::asio::awaitable<StackResult<std::optional<Properties>>> properties() = 0;
    virtual boost::asio::awaitable<StackResult<bool>> is_connected() = 0;
    virtual boost::asio::awaitable<StackResult<void>> connect() = 0;
    virtual boost::asio::awaitable<StackResult<void>> disconnect() = 0;
    virtual boost::asio::awaitable<StackResult<void>> discover_services() = 0;
    // Every characteristic of every discovered service.
    virtual boost::asio::awaitable<StackResult<std::vector<Characteristic>>> characteristics() = 0;
    virtual boost::asio::awaitable<StackResult<void>> write(const Characteristic& characteristic,
                                                            std::vector<std::uint8_t> piece, WriteType type) = 0;
    // After a print was given up mid-way: drops the link and returns once nothing asked of the
    // stack before can still reach the printer. A stack that cannot cancel what it was asked
    // (BlueZ's method calls) is waited for.
    virtual boost::asio::awaitable<void> abort() {
        auto disconnecting = disconnect();
        (void)co_await std::move(disconnecting);
    }
};
using PeripheralHandle = std::shared_ptr<Peripheral>;

class Adapter {
public:
    virtual ~Adapter() = default;
    // Scans without a filter on services.
    virtual boost::asio::awaitable<StackResult<void>> start_scan() = 0;
    virtual boost::asio::awaitable<StackResult<void>> stop_scan() = 0;
    // The peripherals the adapter knows, in the platform's order.
    virtual boost::asio::awaitable<StackResult<std::vector<PeripheralHandle>>> peripherals() = 0;
    // Forgets what earlier scans heard, so that a search only finds what answers now.
    virtual boost::asio::awaitable<StackResult<void>> clear_peripherals() = 0;
};
using AdapterHandle = std::shared_ptr<Adapter>;

class Central {
public:
    virtual ~Central() = default;
    virtual boost::asio::awaitable<StackResult<std::vector<AdapterHandle>>> adapters() = 0;
};

// Monotonic time and waiting, injected so that tests run the radio's timing in virtual time.
class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // Waits on the calling coroutine's executor; a cancelled wait throws like an Asio timer.
    virtual boost::asio::awaitable<void> sleep_for(duration d) = 0;

    static std::shared_ptr<Clock> steady();
};

}  // namespace tavlo::devices::bluetooth
