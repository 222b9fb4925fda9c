#include "tavlo/devices/escpos.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "escpos_reader.hpp"

namespace tavlo::devices::escpos {
namespace {

using testing::hex;

const std::string kStart("\x1b\x40\x1b\x74\x10", 5);

// What the operations append after Doc's own start.
std::string body(Doc doc) {
    std::string bytes = std::move(doc).into_bytes();
    EXPECT_TRUE(bytes.starts_with(kStart));
    return bytes.substr(kStart.size());
}

TEST(Doc, StartsWithInitialiseAndCodePage1252) {
    EXPECT_EQ(hex(Doc(32).into_bytes()), "1B 40 1B 74 10");
    EXPECT_EQ(hex(Doc(48).into_bytes()), "1B 40 1B 74 10");
}

TEST(Doc, CommandBytes) {
    struct Case {
        std::function<void(Doc&)> op;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {[](Doc& d) { d.align(Align::Left); }, "1B 61 00"},
        {[](Doc& d) { d.align(Align::Center); }, "1B 61 01"},
        {[](Doc& d) { d.bold(true); }, "1B 45 01"},
        {[](Doc& d) { d.bold(false); }, "1B 45 00"},
        {[](Doc& d) { d.size(Size::Double); }, "1D 21 11"},
        {[](Doc& d) { d.size(Size::Tall); }, "1D 21 01"},
        {[](Doc& d) { d.size(Size::Normal); }, "1D 21 00"},
        {[](Doc& d) { d.feed(4); }, "1B 64 04"},
        {[](Doc& d) { d.cut(); }, "1D 56 42 00"},
        {[](Doc& d) { d.raw(std::string("\x1b\x70\x00\x19\xfa", 5)); }, "1B 70 00 19 FA"},
    };
    for (const auto& c : cases) {
        Doc d(32);
        c.op(d);
        EXPECT_EQ(hex(body(std::move(d))), c.bytes);
    }
}

TEST(Doc, WidthFollowsTheHorizontalScaleOnly) {
    Doc d(48);
    EXPECT_EQ(d.width(), 48u);
    d.size(Size::Double);
    EXPECT_EQ(d.width(), 24u);
    d.align(Align::Center).bold(true);
    EXPECT_EQ(d.width(), 24u);
    d.size(Size::Tall);
    EXPECT_EQ(d.width(), 48u);
    d.size(Size::Double).size(Size::Normal);
    EXPECT_EQ(d.width(), 48u);
}

TEST(Line, EmptyTextIsAnEmptyLineAndSpacesAreNothing) {
    EXPECT_EQ(body(std::move(Doc(32).line(""))), "\n");
    EXPECT_EQ(body(std::move(Doc(32).line("   "))), "");
}

TEST(Line, IndentCarriesOverToEveryWrappedLine) {
    EXPECT_EQ(body(std::move(Doc(32).line("  Sin cebolla"))), "  Sin cebolla\n");
    // 30 columns after the indent.
    EXPECT_EQ(body(std::move(Doc(32).line("  Salsa verde de la casa con cilantro y lim\xc3\xb3n"))),
              "  Salsa verde de la casa con\n"
              "  cilantro y lim\xf3n\n");
    // A word wider than the room left by the indent is split at that room.
    EXPECT_EQ(body(std::move(Doc(8).line("   abcdefgh"))), "   abcde\n   fgh\n");
    // An indent of the whole width still leaves one column.
    EXPECT_EQ(body(std::move(Doc(4).line("    ab"))), "    a\n    b\n");
}

TEST(Line, DoubleWidthHalvesTheWidth) {
    Doc d(48);
    d.size(Size::Double).line("abcdefghijklmnopqrstuvwxyz0123");
    EXPECT_EQ(body(std::move(d)), "\x1d\x21\x11" "abcdefghijklmnopqrstuvwx\nyz0123\n");
}

TEST(Line, TextCannotCarryCommands) {
    EXPECT_EQ(body(std::move(Doc(32).line("Taco\x1b" "d\x09\x1d" "V" "B"))), "Taco?d ?VB\n");
}

TEST(Rule, SpansTheWidthAtTheCurrentSize) {
    Doc d(32);
    d.rule('-').size(Size::Double).rule('-').size(Size::Tall).rule('=');
    EXPECT_EQ(body(std::move(d)), std::string(32, '-') + "\n" + "\x1d\x21\x11" + std::string(16, '-') + "\n" +
                                      "\x1d\x21\x01" + std::string(32, '=') + "\n");
    EXPECT_EQ(body(std::move(Doc(48).rule(U'\u2014'))), std::string(48, '\x97') + "\n");
}

struct PairCase {
    unsigned cols;
    std::string left;
    std::string right;
    std::string printed;
};

TEST(Pair, RightTextEndsTheLastLeftLineOrStandsAlone) {
    const std::vector<PairCase> cases = {
        {32, "TOTAL", "$10.00", "TOTAL" + std::string(21, ' ') + "$10.00\n"},
        // Exactly one space between them still fits.
        {32, std::string(25, 'a'), "$10.00", std::string(25, 'a') + " $10.00\n"},
        // No room for the space: the right text goes to its own line, at the right edge.
        {32, std::string(26, 'a'), "$10.00", std::string(26, 'a') + "\n" + std::string(26, ' ') + "$10.00\n"},
        // A left text that wraps: the right text ends its last line.
        {32, "2 Hamburguesa doble con queso y tocino", "$250.00",
         "2 Hamburguesa doble con queso y\ntocino" + std::string(19, ' ') + "$250.00\n"},
        // The indent counts, and continues on wrapped lines.
        {32, "  Descuento", "-$1.00", "  Descuento" + std::string(15, ' ') + "-$1.00\n"},
        {16, "  Propina de la casa", "$1.00", "  Propina de la\n  casa" + std::string(5, ' ') + "$1.00\n"},
        // An empty left text right-aligns the right text.
        {32, "", "$5.00", std::string(27, ' ') + "$5.00\n"},
        // A right text of the width or more is never cut: an empty line, one space, the text.
        {16, "", std::string(16, 'x'), "\n " + std::string(16, 'x') + "\n"},
        {16, "Total", std::string(20, 'x'), "Total\n " + std::string(20, 'x') + "\n"},
        // Spaces only: no left line, the right text alone.
        {16, "   ", "$1", std::string(14, ' ') + "$1\n"},
        // Lengths are characters: "Año" is 3 columns.
        {16, "A\xc3\xb1o", "\xe2\x82\xac" "1,00", "A\xf1o" + std::string(8, ' ') + "\x80" "1,00\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body(std::move(Doc(c.cols).pair(c.left, c.right))), c.printed) << c.left << " | " << c.right;
    }
}

TEST(Pair, LaysOutAtHalfWidthInDoubleSize) {
    Doc d(48);
    d.size(Size::Double).pair("TOTAL", "$1.00");
    EXPECT_EQ(body(std::move(d)), "\x1d\x21\x11" "TOTAL" + std::string(14, ' ') + "$1.00\n");
}

TEST(Pair, NeitherTextCanCarryCommands) {
    EXPECT_EQ(body(std::move(Doc(16).pair("a\x1b" "E", "\n\x1d!"))), "a?E" + std::string(10, ' ') + "?" "?!\n");
}

}  // namespace
}  // namespace tavlo::devices::escpos
