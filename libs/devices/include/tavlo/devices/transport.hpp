#pragma once

// Printer destinations and the delivery of finished documents to them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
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
// How long a network printer has to answer the status request that follows a job (on top of the
// job's own limit). A printer answers it at once, even offline or busy, as long as it still reads.
inline constexpr std::chrono::milliseconds kStatusLimit = std::chrono::seconds(1);

// The real-time status requests sent after every network job: DLE EOT 2 (offline cause) and
// DLE EOT 4 (paper roll). Each is answered by one status byte.
inline constexpr std::uint8_t kStatusRequest[] = {0x10, 0x04, 0x02, 0x10, 0x04, 0x04};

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
        bluetooth_error,
        no_answer,      // took the bytes, never answered the status request
        paper_out,      // answered: no paper
        cover_open,     // answered: cover open
        printer_fault,  // answered: an error (paper jam, cutter, overheating)
    };

    static PrintError invalid_address() { return PrintError(Kind::invalid_address); }
    static PrintError timeout() { return PrintError(Kind::timeout); }
    static PrintError unreachable(std::error_code os_error);
    static PrintError no_bluetooth() { return PrintError(Kind::no_bluetooth); }
    static PrintError not_in_range() { return PrintError(Kind::not_in_range); }
    static PrintError not_a_printer() { return PrintError(Kind::not_a_printer); }
    static PrintError bluetooth_error(std::string text);
    static PrintError no_answer() { return PrintError(Kind::no_answer); }
    static PrintError paper_out() { return PrintError(Kind::paper_out); }
    static PrintError cover_open() { return PrintError(Kind::cover_open); }
    static PrintError printer_fault() { return PrintError(Kind::printer_fault); }

    Kind kind() const noexcept { return kind_; }
    // "invalid_address", "timeout", "unreachable", ...
    std::string_view code() const noexcept;
    // The display form, e.g. "couldn't reach the printer: Connection refused".
    std::string message() const;
    // The operating-system error of `unreachable`; empty otherwise.
    const std::error_code& os_error() const noexcept { return os_error_; }
    // The stack's text of `bluetooth_error`; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    // The Bluetooth stack's own words where the message says it in other words (the radio off,
    // its service not running): for the log, never for staff. Empty otherwise.
    const std::string& stack_text() const noexcept { return stack_text_; }
    PrintError with_stack_text(std::string text) && {
        stack_text_ = std::move(text);
        return std::move(*this);
    }

    bool operator==(const PrintError&) const = default;

private:
    explicit PrintError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::error_code os_error_;
    std::string detail_;
    std::string stack_text_;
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

// What the printer's two status bytes (answers to kStatusRequest, in order) say: nothing when it is
// ready, else paper_out, cover_open or printer_fault (the cover first: an open cover also stops the
// paper sensor). Bytes that are not status bytes are the caller's to skip (see is_status_byte).
std::optional<PrintError> status_problem(std::uint8_t offline_cause, std::uint8_t paper_roll);
// A real-time status byte has bits 1 and 4 set and bits 0 and 7 clear; flow-control bytes do not.
constexpr bool is_status_byte(std::uint8_t b) { return (b & 0x93) == 0x12; }

// Whether a job asks a network printer for its status after the bytes. `none` is for a printer
// known never to answer: its job counts as sent once the bytes are out, unconfirmed.
enum class Confirm { status, none };

// Delivers the bytes once within `limit` (a Bluetooth delivery gets at least kBluetoothFloor) and
// reports the failure, "timeout" when the limit passes first. Bluetooth targets go through the
// process-wide Bluetooth state, or through `ble` in the second form.
// A network job is then asked for the printer's status (unless `confirm` is none) and is
// delivered only once the printer answered that it is ready, within kStatusLimit more.
boost::asio::awaitable<Outcome> send(Target target, Bytes bytes, std::chrono::milliseconds limit,
                                     Confirm confirm = Confirm::status);
boost::asio::awaitable<Outcome> send(bluetooth::Bluetooth& ble, Target target, Bytes bytes,
                                     std::chrono::milliseconds limit, Confirm confirm = Confirm::status);

// True when the printer looks reachable within `limit`; never fails.
boost::asio::awaitable<bool> probe(Target target, std::chrono::milliseconds limit);
boost::asio::awaitable<bool> probe(bluetooth::Bluetooth& ble, Target target, std::chrono::milliseconds limit);

// A printer's state as its status request shows it: reached within `limit` or not, and for a network
// printer that was reached, what its status answer says (no_answer when none came within
// kStatusLimit). Other kinds are only probed. Never fails.
struct Health {
    bool reachable = false;
    std::optional<PrintError> problem;
};
boost::asio::awaitable<Health> check(Target target, std::chrono::milliseconds limit);
boost::asio::awaitable<Health> check(bluetooth::Bluetooth& ble, Target target, std::chrono::milliseconds limit);

}  // namespace tavlo::devices::transport

template <>
struct std::is_error_code_enum<tavlo::devices::transport::Errc> : std::true_type {};
