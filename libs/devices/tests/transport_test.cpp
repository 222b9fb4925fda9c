/*
 * Table-driven checks of how a printer's kind and address text become a Target, and of the code
 * and message each PrintError reports. The address rows are handed to a parameterized fixture, so
 * each row runs as a test of its own, and one body serves both accepted and refused input. The
 * error rows are looped over inside a single test. No state passes between tests, so rows can be
 * added or reordered freely.
 */
#include "tavlo/devices/transport.hpp"

#include <gtest/gtest.h>

namespace tavlo::devices::transport {
namespace {

using Network = Target::Network;
using Bluetooth = Target::Bluetooth;
using Device = Target::Device;

struct ParseCase {
    std::string kind;
    std::string address;
    std::optional<Target> expected;  // nothing: invalid_address
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace;
// without it a failing row would be shown as raw bytes. The quotes make blanks around an address
// visible.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.kind << " '" << c.address << "'"; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ParsesOrRefuses) {
    const auto& c = GetParam();
    const auto parsed = Target::parse(c.kind, c.address);
    if (c.expected) {
        // ASSERT ends the test here on a refusal, so the dereference below never touches an empty
        // result. The streamed error() is evaluated only when the check fails, which is when an
        // error exists.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(*parsed, *c.expected);
    } else {
        // Must stop the test on an unexpected success, because error() may not be read from a
        // result that holds a value.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), PrintError::invalid_address());
    }
}

// The longest Bluetooth identifier accepted: these 64 characters parse, and the row that appends
// one more is refused.
const std::string k64(64, 'a');

// A network address without a colon gets port 9100. With one, the port is read as a number: "+80"
// gives 80 and "09100" gives 9100, while 0 and 65536 fall just outside the range. A second colon
// is refused, so IPv6 forms fail even in brackets. Surrounding white space, Unicode blanks
// included, is trimmed before the check for emptiness. The kind is matched with case, and an
// unknown one gives the same error as a bad address.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ParseTest,
    ::testing::Values(
        ParseCase{"network", "  192.168.1.50 ", Target{Network{"192.168.1.50", 9100}}},
        ParseCase{"network", "192.168.1.50:9101", Target{Network{"192.168.1.50", 9101}}},
        ParseCase{"network", "printer-1.local", Target{Network{"printer-1.local", 9100}}},
        ParseCase{"network", "host_a:+80", Target{Network{"host_a", 80}}},
        ParseCase{"network", "host:09100", Target{Network{"host", 9100}}},
        ParseCase{"network", "host:65535", Target{Network{"host", 65535}}},
        ParseCase{"network", "\u00a0\u3000kitchen\t\n", Target{Network{"kitchen", 9100}}},
        ParseCase{"network", "host:", std::nullopt},
        ParseCase{"network", ":9100", std::nullopt},
        ParseCase{"network", "host:0", std::nullopt},
        ParseCase{"network", "host:000", std::nullopt},
        ParseCase{"network", "host:65536", std::nullopt},
        ParseCase{"network", "host:99999999999999999999", std::nullopt},
        ParseCase{"network", "host:91a0", std::nullopt},
        ParseCase{"network", "host:+", std::nullopt},
        ParseCase{"network", "host:-1", std::nullopt},
        ParseCase{"network", "::1", std::nullopt},
        ParseCase{"network", "[::1]:9100", std::nullopt},
        ParseCase{"network", "fe80::1", std::nullopt},
        ParseCase{"network", "a:b:9100", std::nullopt},
        ParseCase{"network", "my printer", std::nullopt},
        ParseCase{"network", "impresora-cocin\u00e1", std::nullopt},
        ParseCase{"network", "host/path", std::nullopt},
        ParseCase{"bluetooth", "AA:bb:CC:dd:EE:0f", Target{Bluetooth{"AA:bb:CC:dd:EE:0f"}}},
        ParseCase{"bluetooth", " 6E400001-B5A3-F393-E0A9-E50E24DCCA9E ",
                  Target{Bluetooth{"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"}}},
        ParseCase{"bluetooth", k64, Target{Bluetooth{k64}}},
        ParseCase{"bluetooth", k64 + "a", std::nullopt},
        ParseCase{"bluetooth", "AA:BB:CC:DD:EE:FG", std::nullopt},
        ParseCase{"bluetooth", "AA BB", std::nullopt},
        ParseCase{"device", " /dev/usb/lp0 ", Target{Device{"/dev/usb/lp0"}}},
        ParseCase{"device", "COM3", Target{Device{"COM3"}}},
        ParseCase{"network", "  \t ", std::nullopt},
        ParseCase{"bluetooth", "", std::nullopt},
        ParseCase{"device", " \u2028 ", std::nullopt},
        ParseCase{"Network", "192.168.1.50", std::nullopt},
        ParseCase{"usb", "/dev/usb/lp0", std::nullopt}));

TEST(PrintErrorTest, CodesAndTexts) {
    struct Case {
        PrintError error;
        std::string_view code;
        std::string message;
    };
    // The three unreachable rows share one code and differ only in the tail, which is the wrapped
    // error code's own message. "Connection refused" is worded by the standard library and
    // platform, the other two by the category behind Errc.
    const Case cases[] = {
        {PrintError::invalid_address(), "invalid_address", "invalid printer address"},
        {PrintError::timeout(), "timeout", "the printer didn't answer in time"},
        {PrintError::unreachable(std::make_error_code(std::errc::connection_refused)), "unreachable",
         "couldn't reach the printer: Connection refused"},
        {PrintError::unreachable(make_error_code(Errc::write_zero)), "unreachable",
         "couldn't reach the printer: write zero"},
        {PrintError::unreachable(make_error_code(Errc::background_task_failed)), "unreachable",
         "couldn't reach the printer: background task failed"},
        {PrintError::no_bluetooth(), "no_bluetooth", "this computer has no Bluetooth (or it's turned off)"},
        {PrintError::not_in_range(), "not_in_range", "the Bluetooth printer isn't in range or is turned off"},
        {PrintError::not_a_printer(), "not_a_printer", "that Bluetooth device doesn't accept print jobs"},
        {PrintError::bluetooth_error("Operation already in progress"), "bluetooth_error",
         "Bluetooth error: Operation already in progress"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

}  // namespace
}  // namespace tavlo::devices::transport
