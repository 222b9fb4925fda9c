#pragma once

// Printer destinations and the delivery of finished documents to them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavlo::devices::bluetooth {
class Bluetooth;
}

namespace tavlo::devices::transport {

// A finished document, as it goes to the printer.
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDefaultPort = 9100;
inline constexpr std::size_t kBluetoothIdLimit = 64;
// A Bluetooth delivery waits for the radio, may scan and connect twice: it never gets less than this.
inline constexpr std::chrono::milliseconds kBluetoothFloor = std::chrono::seconds(30);

// The one failure of a delivery: a stable code for the interface, an English text for logs.
class PrintError {
public:
    // In declaration order; `code()` gives their texts.
    enum class Kind {
        invalid_address,
        timeout,
        unreachable,
        no_bluetooth,
        not_in_range,
        not_a_printer,
        bluetooth_error
    };

    static PrintError invalid_address() { return PrintError(Kind::invalid_address); }
    static PrintError timeout() { return PrintError(Kind::timeout); }
    static PrintError unreachable(std::error_code os_error);
    static PrintError no_bluetooth() { return PrintError(Kind::no_bluetooth); }
    static PrintError not_in_range() { return PrintError(Kind::not_in_range); }
    static PrintError not_a_printer() { return PrintError(Kind::not_a_printer); }
    static PrintError bluetooth_error(std::string text);

    Kind kind() const noexcept { return kind_; }
    // "invalid_address", "timeout", "unreachable", ...
    std::string_view code() const noexcept;
    // The display form, e.g. "couldn't reach the printer: Connection refused".
    std::string message() const;
    // The operating-system error of `unreachable`; empty otherwise.
    const std::error_code& os_error() const noexcept { return os_error_; }
    // The stack's text of `bluetooth_error`; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }

    bool operator==(const PrintError&) const = default;

private:
    explicit PrintError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::error_code os_error_;
    std::string detail_;
};

// Failures of our own that travel inside `PrintError::unreachable`.
enum class Errc {
    write_zero = 1,          // the printer accepted no bytes while bytes remained
    background_task_failed,  // the blocking pool did not run the step
    not_a_character_device,  // a device path that is a regular file, a directory, a pipe, ...
};
const std::error_category& error_category() noexcept;
inline std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), error_category()}; }

// Where one printer's bytes go, parsed from the printer's kind and address.
struct Target {
    struct Network {
        std::string host;
        std::uint16_t port = kDefaultPort;
        bool operator==(const Network&) const = default;
    };
    struct Bluetooth {
        std::string id;  // as entered; compared without regard to ASCII case where it is used
        bool operator==(const Bluetooth&) const = default;
    };
    struct Device {
        std::string path;
        bool operator==(const Device&) const = default;
    };

    std::variant<Network, Bluetooth, Device> value;

    // kind is "network", "bluetooth" or "device", compared exactly. The only error is invalid_address.
    static std::expected<Target, PrintError> parse(std::string_view kind, std::string_view address);

    const Bluetooth* bluetooth() const noexcept { return std::get_if<Bluetooth>(&value); }
    bool operator==(const Target&) const = default;
};

using Outcome = std::expected<void, PrintError>;

// Delivers the bytes once within `limit` (a Bluetooth delivery gets at least kBluetoothFloor) and
// reports the failure, "timeout" when the limit passes first. Bluetooth targets go through the
// process-wide Bluetooth state, or through `ble` in the second form.
boost::asio::awaitable<Outcome> send(Target target, Bytes bytes, std::chrono::milliseconds limit);
boost::asio::awaitable<Outcome> send(bluetooth::Bluetooth& ble, Target target, Bytes bytes,
                                     std::chrono::milliseconds limit);

// True when the printer looks reachable within `limit`; never fails.
boost::asio::awaitable<bool> probe(Target target, std::chrono::milliseconds limit);
boost::asio::awaitable<bool> probe(bluetooth::Bluetooth& ble, Target target, std::chrono::milliseconds limit);

}  // namespace tavlo::devices::transport

template <>
struct std::is_error_code_enum<tavlo::devices::transport::Errc> : std::true_type {};
