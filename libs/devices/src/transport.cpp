/*
 * Turns a printer's kind and address into a typed target, then sends bytes to it, probes it or
 * checks its health over TCP, Bluetooth or a device file. Target::parse does the validation, and
 * the later calls branch on the alternative the target holds. The public overloads differ in the
 * Bluetooth radio they hand down: a given one or the shared one. Network and device work is raced
 * against a clock, where an empty optional means that time ran out; expected print failures come
 * back as PrintError values.
 */
#include "tavlo/devices/transport.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "transports.hpp"

namespace tavlo::devices::transport {

namespace asio = boost::asio;

// Keeps the system error so that message() can append its text; code() stays the same whatever the
// cause.
PrintError PrintError::unreachable(std::error_code os_error) {
    PrintError e(Kind::unreachable);
    e.os_error_ = os_error;
    return e;
}

PrintError PrintError::bluetooth_error(std::string text) {
    PrintError e(Kind::bluetooth_error);
    e.detail_ = std::move(text);
    return e;
}

// Fixed identifiers, separate from the wording in message(), so the wording can change without
// affecting code that compares them.
std::string_view PrintError::code() const noexcept {
    switch (kind_) {
        case Kind::invalid_address: return "invalid_address";
        case Kind::timeout: return "timeout";
        case Kind::unreachable: return "unreachable";
        case Kind::no_bluetooth: return "no_bluetooth";
        case Kind::not_in_range: return "not_in_range";
        case Kind::not_a_printer: return "not_a_printer";
        case Kind::bluetooth_error: return "bluetooth_error";
        case Kind::no_answer: return "no_answer";
        case Kind::paper_out: return "paper_out";
        case Kind::cover_open: return "cover_open";
        case Kind::printer_fault: return "printer_fault";
    }
    // Reached just for a value outside the enum; the switch has no default, so compilers can warn
    // about a kind that was added but not handled.
    return "unreachable";
}

std::string PrintError::message() const {
    switch (kind_) {
        case Kind::invalid_address: return "invalid printer address";
        case Kind::timeout: return "the printer didn't answer in time";
        case Kind::unreachable: return "couldn't reach the printer: " + os_error_.message();
        case Kind::no_bluetooth: return "this computer has no Bluetooth (or it's turned off)";
        case Kind::not_in_range: return "the Bluetooth printer isn't in range or is turned off";
        case Kind::not_a_printer: return "that Bluetooth device doesn't accept print jobs";
        case Kind::bluetooth_error: return "Bluetooth error: " + detail_;
        case Kind::no_answer: return "the printer took the job but didn't confirm it (no answer to the status request)";
        case Kind::paper_out: return "the printer is out of paper";
        case Kind::cover_open: return "the printer's cover is open";
        case Kind::printer_fault: return "the printer reports an error (paper jam, cutter or overheating)";
    }
    return {};
}

// Reports one problem even when several bits are set, in the order cover, paper, fault: an
// offline_cause of 0x24 gives cover_open, not paper_out. For paper_roll both bits of 0x60 must be
// set; 0x20 alone isn't treated as out of paper.
std::optional<PrintError> status_problem(std::uint8_t offline_cause, std::uint8_t paper_roll) {
    if (offline_cause & 0x04) return PrintError::cover_open();
    if ((offline_cause & 0x20) || (paper_roll & 0x60) == 0x60) return PrintError::paper_out();
    if (offline_cause & 0x40) return PrintError::printer_fault();
    return std::nullopt;
}

namespace {

// Gives the transport's own failures a std::error_code, so they travel in PrintError::unreachable
// just as system errors do.
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tavlo.transport"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::write_zero: return "write zero";
            case Errc::background_task_failed: return "background task failed";
            case Errc::not_a_character_device: return "not a character device";
        }
        // An error_code can carry any int, so values outside Errc need an answer too.
        return "unknown error";
    }
};

// Leaves out ':', '/' and white space, so a URL or an IPv6 literal fails as a host.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An optional '+', then one or more decimal digits, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars would accept digits followed by junk, so the whole text is checked first. This
    // also refuses a second sign, as in "++80".
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // For all zeros the search finds nothing, and min turns that into an empty text, which leaves
    // value at 0 and is refused below. "0080" becomes "80".
    text = text.substr(std::min(text.find_first_not_of('0'), text.size()));  // leading zeros allowed
    // Checked after the zeros are gone. Five digits can't overflow the unsigned value, so the
    // from_chars result needs no check.
    if (text.size() > 5) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "printer.lan:9101" gives that host and port 9101; without a colon the port is kDefaultPort.
std::expected<Target, PrintError> parse_network(std::string_view address) {
    std::string_view host = address;
    std::uint16_t port = kDefaultPort;
    if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
        // A second colon (every IPv6 literal) leaves the whole text as the host, which then fails.
        if (address.substr(0, colon).find(':') == std::string_view::npos) {
            host = address.substr(0, colon);
            const auto parsed = parse_port(address.substr(colon + 1));
            // A colon promises a port: "printer.lan:" is refused rather than given the default.
            if (!parsed) return std::unexpected(PrintError::invalid_address());
            port = *parsed;
        }
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
        return std::unexpected(PrintError::invalid_address());
    }
    return Target{Target::Network{std::string(host), port}};
}

}  // namespace

// Error categories are compared by address, so there has to be a single object; the local static
// also makes its first use thread-safe.
const std::error_category& error_category() noexcept {
    static const Category category;
    return category;
}

// The address is trimmed before the checks, so surrounding white space neither fails it nor ends
// up in the target. An unknown kind gets the same invalid_address as a malformed address.
std::expected<Target, PrintError> Target::parse(std::string_view kind, std::string_view address) {
    address = core::text::trim(address);
    if (address.empty()) return std::unexpected(PrintError::invalid_address());
    if (kind == "network") return parse_network(address);
    if (kind == "bluetooth") {
        // Checks the length and the character set, not the grouping, so different notations for an
        // id pass.
        const bool ok = address.size() <= kBluetoothIdLimit && std::all_of(address.begin(), address.end(), [](char c) {
                            return is_hex(c) || c == '-' || c == ':';
                        });
        if (!ok) return std::unexpected(PrintError::invalid_address());
        return Target{Bluetooth{std::string(address)}};
    }
    // Any non-empty path is accepted here; whether it can be used shows when it is opened.
    if (kind == "device") return Target{Device{std::string(address)}};
    return std::unexpected(PrintError::invalid_address());
}

namespace {

// The clock side of first_or_timeout: it does nothing but finish after the limit.
asio::awaitable<void> sleep(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

namespace {

asio::awaitable<Outcome> send_to(bluetooth::Bluetooth* ble, Target target, Bytes bytes,
                                 std::chrono::milliseconds limit, Confirm confirm) {
    // bt, and net below, point into target. It is a by-value parameter, so it lives in the
    // coroutine frame and stays valid across the awaits.
    if (const auto* bt = target.bluetooth()) {
        auto& radio = ble ? *ble : bluetooth::Bluetooth::shared();
        // The floor also covers the wait for the radio behind other Bluetooth work.
        const auto floor = std::max<bluetooth::Clock::duration>(limit, kBluetoothFloor);
        // The print keeps its own limit: given up, it still has to end what it had started.
        auto print = radio.print(bt->id, std::move(bytes), floor);
        co_return co_await std::move(print);
    }
    // Stays empty if the clock wins the race; a failed delivery is a filled optional that holds an
    // error.
    std::optional<Outcome> done;
    if (const auto* net = std::get_if<Target::Network>(&target.value)) {
        // Confirm matters for network printers alone; the Bluetooth and device branches don't look
        // at it.
        const bool ask = confirm == Confirm::status;
        // The status wait has a clock of its own inside the delivery; the limit leaves room for it.
        auto deliver = detail::deliver_tcp(net->host, net->port, std::move(bytes), ask, limit);
        // deliver_tcp applies limit to connecting and writing, then up to kStatusLimit to the
        // answer. An outer clock of just limit could cut off a status wait that is still within
        // its time.
        done = co_await detail::first_or_timeout(std::move(deliver), sleep(ask ? limit + kStatusLimit : limit));
    } else {
        const auto& dev = std::get<Target::Device>(target.value);
        auto deliver = detail::deliver_device(dev.path, std::move(bytes), limit);
        done = co_await detail::first_or_timeout(std::move(deliver), sleep(limit));
    }
    // Passes on the delivery's own result, success or error, and reports a timeout when there is
    // none.
    co_return done ? *done : std::unexpected(PrintError::timeout());
}

asio::awaitable<bool> probe_at(bluetooth::Bluetooth* ble, Target target, std::chrono::milliseconds limit) {
    if (const auto* bt = target.bluetooth()) {
        auto& radio = ble ? *ble : bluetooth::Bluetooth::shared();
        // Answers from what the radio has seen lately, without a connection; limit plays no part
        // here.
        co_return radio.seen_recently(bt->id, co_await asio::this_coro::executor);
    }
    std::optional<bool> reached;
    // Network and device targets are tried for real: a TCP connection that is closed again, or
    // probe_device on the path.
    if (const auto* net = std::get_if<Target::Network>(&target.value)) {
        auto check = detail::probe_tcp(net->host, net->port);
        reached = co_await detail::first_or_timeout(std::move(check), sleep(limit));
    } else {
        auto check = detail::probe_device(std::get<Target::Device>(target.value).path);
        reached = co_await detail::first_or_timeout(std::move(check), sleep(limit));
    }
    // Running out of time counts as not reached; the caller can't tell the two apart.
    co_return reached.value_or(false);
}

}  // namespace

// Not a coroutine itself: it moves its arguments into send_to, whose frame then owns them. The
// null pointer selects the shared radio.
asio::awaitable<Outcome> send(Target target, Bytes bytes, std::chrono::milliseconds limit, Confirm confirm) {
    return send_to(nullptr, std::move(target), std::move(bytes), limit, confirm);
}

// Just the radio's address is passed on, so ble must outlive the returned awaitable.
asio::awaitable<Outcome> send(bluetooth::Bluetooth& ble, Target target, Bytes bytes, std::chrono::milliseconds limit,
                              Confirm confirm) {
    return send_to(&ble, std::move(target), std::move(bytes), limit, confirm);
}

asio::awaitable<bool> probe(Target target, std::chrono::milliseconds limit) {
    return probe_at(nullptr, std::move(target), limit);
}

// As with send, ble is held by address until the awaitable finishes.
asio::awaitable<bool> probe(bluetooth::Bluetooth& ble, Target target, std::chrono::milliseconds limit) {
    return probe_at(&ble, std::move(target), limit);
}

namespace {

asio::awaitable<Health> check_at(bluetooth::Bluetooth* ble, Target target, std::chrono::milliseconds limit) {
    const auto* net = std::get_if<Target::Network>(&target.value);
    // Just network printers are asked for their status; others report whether they were reached,
    // with no problem given. Moving target is fine here because net is null and points at nothing.
    if (!net) co_return Health{co_await probe_at(ble, std::move(target), limit), std::nullopt};
    auto asking = detail::check_tcp(net->host, net->port, limit);
    // check_tcp limits connecting and the status wait separately. This sum also bounds the write
    // of the request between them, which has no clock of its own.
    auto health = co_await detail::first_or_timeout(std::move(asking), sleep(limit + kStatusLimit));
    // If the outer clock wins, the answer is the default Health, the same one check_tcp gives when
    // it can't connect.
    co_return health.value_or(Health{});
}

}  // namespace

asio::awaitable<Health> check(Target target, std::chrono::milliseconds limit) {
    return check_at(nullptr, std::move(target), limit);
}

// The radio is used just when the target isn't a network one, but it must live until the check
// ends.
asio::awaitable<Health> check(bluetooth::Bluetooth& ble, Target target, std::chrono::milliseconds limit) {
    return check_at(&ble, std::move(target), limit);
}

}  // namespace tavlo::devices::transport
