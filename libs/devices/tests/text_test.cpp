#include "tavlo/devices/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escpos_reader.hpp"

namespace tavlo::devices::text {
namespace {

using testing::hex;

struct EncodeCase {
    std::string text;
    std::string bytes;  // as hex
};

TEST(Encode, MapsEachCharacterToOneByteOfCodePage1252) {
    const std::vector<EncodeCase> cases = {
        {"A\xc3\xb1o 5\xe2\x82\xac", "41 F1 6F 20 35 80"},                    // Año 5€
        {" ~", "20 7E"},                                                         // ends of printable ASCII
        {"\xc2\xa0\xc2\xbf\xc2\xa1\xc2\xb0\xc3\xbf", "A0 BF A1 B0 FF"},          // no-break space ¿ ¡ ° ÿ
        {"\xe2\x80\x93\xe2\x80\x94\xe2\x80\x98\xe2\x80\x99\xe2\x80\x9c\xe2\x80\x9d\xe2\x80\xa2\xe2\x80\xa6\xe2\x82\xac",
         "96 97 91 92 93 94 95 85 80"},                                          // – — ‘ ’ “ ” • … €
        {"\xe2\x98\x95", "3F"},                                                  // ☕
        {"\xf0\x9f\x98\x80", "3F"},                                              // an emoji is one character
        {"\xc5\x92\xc5\xa0\xc6\x92\xe2\x84\xa2", "3F 3F 3F 3F"},                 // Œ Š ƒ ™: in 1252, not in the table
        {"\xc2\x80\xc2\x9b\xc2\x9f", "3F 3F 3F"},                                // C1 controls (9B is CSI)
        {"\x7f", "3F"},                                                          // DEL
        {"Taco\x1b@\x1d" "V" "\x42", "54 61 63 6F 3F 40 3F 56 42"},              // ESC @, GS V inside a name
        {"a\tb\rc\nd", "61 3F 62 3F 63 3F 64"},                                  // white space controls too
        {"\xff\xc3 \xe2\x82", "3F 3F 20 3F 3F"},                                 // bytes that are not UTF-8
        {"\xc0\xaf\xed\xa0\x80", "3F 3F 3F 3F 3F"},                              // overlong, surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode(c.text)), c.bytes) << c.text;
}

TEST(Encode, NoControlCharacterSurvives) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    EXPECT_EQ(encode(controls), std::string(0x20, '?'));
}

struct WrapCase {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
};

TEST(Wrap, BreaksAtWhiteSpaceAndSplitsLongWords) {
    const std::vector<WrapCase> cases = {
        {"", 10, {}},
        {"   \n\t ", 10, {}},
        {"abcdefghij klm", 4, {"abcd", "efgh", "ij", "klm"}},
        {"a  b\nc", 10, {"a b c"}},
        {"ab c", 0, {"a", "b", "c"}},  // width 0 works as 1
        {"aaa bbb", 7, {"aaa bbb"}},   // exact fit
        {"aaa bbb", 6, {"aaa", "bbb"}},
        {"ab cdefghijk", 4, {"ab", "cdef", "ghij", "k"}},  // a long word starts its own line
        {"abcdef g", 4, {"abcd", "ef g"}},                  // its rest takes the next word
        {"  Sin   cebolla  ", 32, {"Sin cebolla"}},
        // Unicode white space separates words: no-break space, em space, ideographic space, NEL.
        {"a\xc2\xa0" "b\xe2\x80\x83" "c\xe3\x80\x80" "d\xc2\x85" "e", 20, {"a b c d e"}},
        {"a\xe2\x80\x8b" "b", 20, {"a\xe2\x80\x8b" "b"}},  // zero width space is not white space
        {"a\x1b" "b c", 3, {"a\x1b" "b", "c"}},             // nor is ESC: it stays in the word
        // Lengths are characters, not bytes.
        {"\xc3\xb1" "a\xc3\xb1" "a\xc3\xb1" "a \xc3\xb1" "u", 6, {"\xc3\xb1" "a\xc3\xb1" "a\xc3\xb1" "a", "\xc3\xb1" "u"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(Wrap, EveryUnicodeWhiteSpaceSeparates) {
    const std::vector<std::string> spaces = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x8a",
        "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const auto& s : spaces) EXPECT_EQ(wrap("x" + s + "y", 1), (std::vector<std::string>{"x", "y"})) << hex(s);
}

TEST(Case, MapsFullUnicodeCaseWhateverTheMachineLocale) {
    EXPECT_EQ(upper("Cocina fr\xc3\xad" "a"), "COCINA FR\xc3\x8d" "A");
    EXPECT_EQ(upper("Stra\xc3\x9f" "e"), "STRASSE");
    EXPECT_EQ(upper("pi\xc3\xb1" "a colada"), "PI\xc3\x91" "A COLADA");
    EXPECT_EQ(upper("barra i"), "BARRA I");  // no Turkish dotted I
    EXPECT_EQ(lower("CEBOLLA Morada"), "cebolla morada");
    EXPECT_EQ(lower("\xc3\x91" "AME \xc3\x89" "LITE"), "\xc3\xb1" "ame \xc3\xa9" "lite");
    EXPECT_EQ(lower("QUESO\x1b"), "queso\x1b");  // controls pass; encode turns them into '?'
}

}  // namespace
}  // namespace tavlo::devices::text
