/*
 * Pins down how printers and receipt settings are read from JSON, validated, written back and
 * described in schemas. Reading fills in defaults and refuses wrong shapes with exact messages;
 * validation then trims or normalises text, checks it and returns either the adjusted value or a
 * list of field errors in a fixed order. Tables drive the rules, with errors_of turning a result
 * into a list that can be compared whole. No test depends on another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/printer.hpp"
#include "errors_of.hpp"
#include "repeat.hpp"

using namespace tavlo::core;
using printer::Printer;
using printer::PrinterInput;
using printer::PrinterKind;
using printer::ReceiptSettings;

namespace {

// The two flags stay false and the paper width defaults to 80, the same values read_json fills in,
// so the reading test can compare a parsed body with this helper's result.
PrinterInput input(std::string name, std::string address, PrinterKind kind = PrinterKind::network,
                   std::int64_t paper = 80) {
    return PrinterInput{std::move(name), kind, std::move(address), paper, false, false};
}

using tavlo::core::test::repeat;

}  // namespace

TEST(PrinterInput, ReadsWithDefaultsAndRefusesBadBodies) {
    auto in = json::read_json<PrinterInput>(R"({"name":"Barra","kind":"network","address":"10.0.0.5"})");
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    EXPECT_EQ(*in, input("Barra", "10.0.0.5"));

    // A JSON array is read by field position. Five of the six elements are enough here because the
    // last field has a default.
    auto positional = json::read_json<PrinterInput>(R"(["Cocina","bluetooth","ab-12",58,true])");
    ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
    EXPECT_EQ(*positional, (PrinterInput{"Cocina", PrinterKind::bluetooth, "ab-12", 58, true, false}));

    struct Case {
        const char* body;
        const char* message;
    };
    // An array may stop early only after the required fields: two elements leave out the address
    // and fail on length, while a seventh is refused as trailing characters. As in the object
    // form, null does not stand for the default.
    const Case cases[] = {
        {R"({"kind":"network","address":"a"})", "missing field `name`"},
        {R"({"name":"n","address":"a"})", "missing field `kind`"},
        {R"({"name":"n","kind":"network"})", "missing field `address`"},
        {R"({"name":"n","kind":"Network","address":"a"})",
         "unknown variant `Network`, expected one of `network`, `device`, `bluetooth`"},
        {R"({"name":"n","kind":"network","address":"a","paperMm":null})", "invalid type: null, expected i64"},
        {R"({"name":"n","name":"m","kind":"network","address":"a"})", "duplicate field `name`"},
        {R"(["n","network"])", "invalid length 2, expected struct PrinterInput with 6 elements"},
        {R"(["n","network","a",80,false,false,1])", "trailing characters"},
        {R"("n")", "invalid type: string \"n\", expected struct PrinterInput"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<PrinterInput>(c.body);
        // Ends the test if a body is accepted, since error() below needs a failed result.
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
    }
}

TEST(PrinterInput, ValidationRules) {
    using E = validation::FieldError;
    struct Case {
        PrinterInput in;
        std::vector<E> want;
    };
    // Limits count characters, not bytes: 40 two-byte letters fit the name. The blank name ends in
    // a Unicode em space, so trimming covers more than ASCII. Paper width is a choice of two
    // values, not a range: 57 and 59 fail around 58. Errors are listed as name, address, paperMm,
    // whatever the number of faults.
    const Case cases[] = {
        {input(repeat("a", 40), repeat("h", 200)), {}},
        {input(repeat("\xc3\xa9", 40), "printer.local:9100"), {}},  // 40 characters in 80 bytes
        {input(repeat("a", 41), repeat("h", 201)), {E{"name", "too_long"}, E{"address", "too_long"}}},
        {input(" \t\xe2\x80\x83", "x"), {E{"name", "required"}}},
        {input("n", "", PrinterKind::bluetooth), {E{"address", "required"}}},
        {input("n", "x", PrinterKind::network, 58), {}},
        {input("n", "x", PrinterKind::network, 57), {E{"paperMm", "invalid"}}},
        {input("n", "x", PrinterKind::network, 59), {E{"paperMm", "invalid"}}},
        {input("n", "x", PrinterKind::network, 0), {E{"paperMm", "invalid"}}},
        {input("n", "x", PrinterKind::network, 81), {E{"paperMm", "invalid"}}},
        {input("", "", PrinterKind::network, 100), {E{"name", "required"}, E{"address", "required"}, E{"paperMm", "invalid"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errors_of(PrinterInput::validate(c.in)), c.want) << c.in.name << " / " << c.in.address;
    }

    // The value returned is the trimmed one, so callers have to keep the result and not the input
    // they passed in.
    auto trimmed = PrinterInput::validate(input("  Barra \n", "\t10.0.0.5:9100 ", PrinterKind::network, 58));
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(*trimmed, input("Barra", "10.0.0.5:9100", PrinterKind::network, 58));
}

TEST(PrinterInput, DevicePrintersNeedAPathUnderDev) {
    using E = validation::FieldError;
    struct Case {
        std::string address;
        bool ok;
        // Used by the rows that give no code of their own; the rows marked ok ignore it.
        const char* code = "invalid";
    };
    // Spaces are trimmed before the path is checked, so the padded path passes. Something must
    // follow /dev/, and a .. part is refused even when the text starts with the right prefix. The
    // NUL row passes its length of 11 because a plain literal would end at the NUL and leave the
    // valid /dev/lp0. That row also shows that the control character is reported instead of the
    // path error, not in addition to it.
    const Case cases[] = {
        {"/dev/usb/lp0", true},
        {" /dev/cu.usbserial-1410 ", true},
        {"/dev/", false},
        {"/dev", false},
        {"dev/usb/lp0", false},
        {"/etc/passwd", false},
        {"/dev/../etc/passwd", false},
        {"/dev/usb/..", false},
        {"./dev/lp0", false},
        {"10.0.0.5:9100", false},
        // a NUL is a control character in any text
        {std::string("/dev/lp0\0/x", 11), false, "control_character"},
    };
    for (const auto& c : cases) {
        auto r = PrinterInput::validate(input("n", c.address, PrinterKind::device));
        const std::vector<E> want = c.ok ? std::vector<E>{} : std::vector<E>{E{"address", c.code}};
        EXPECT_EQ(errors_of(r), want) << c.address;
    }
    // Other kinds keep their addresses unchecked; a blank device address is only "required".
    EXPECT_TRUE(PrinterInput::validate(input("n", "/etc/passwd", PrinterKind::bluetooth)).has_value());
    EXPECT_EQ(errors_of(PrinterInput::validate(input("n", "  ", PrinterKind::device))),
              (std::vector<E>{E{"address", "required"}}));
}

// Matching is exact: a capital letter or a leading space yields nullopt, so callers have to handle
// the empty result.
TEST(PrinterKind, ParsesExactTextsOnly) {
    EXPECT_EQ(json::enum_parse<PrinterKind>("bluetooth"), PrinterKind::bluetooth);
    EXPECT_EQ(json::enum_parse<PrinterKind>("device"), PrinterKind::device);
    EXPECT_EQ(json::enum_parse<PrinterKind>("Network"), std::nullopt);
    EXPECT_EQ(json::enum_parse<PrinterKind>(" network"), std::nullopt);
    EXPECT_EQ(json::enum_parse<PrinterKind>(""), std::nullopt);
}

TEST(Printer, WritesEveryKeyInOrder) {
    // The braces end with the empty station list; answersStatus is not given, yet it is written as
    // true after the stored fields.
    Printer p{"p-1", "Barra", PrinterKind::device, "/dev/usb/lp0", 58, true, false, {}};
    EXPECT_EQ(json::write_json(p),
              R"({"id":"p-1","name":"Barra","kind":"device","address":"/dev/usb/lp0","paperMm":58,)"
              R"("isReceipt":true,"opensDrawer":false,"stationIds":[],"answersStatus":true})");
    p.station_ids = {"s-1", "s-2"};
    EXPECT_EQ(json::to_value(p)["stationIds"].dump(), R"(["s-1","s-2"])");
}

TEST(ReceiptSettings, ReadsDefaultsAndRefusesNull) {
    // Every field has a default, so an empty object is a complete body, and printing automatically
    // is on unless switched off.
    auto empty = json::read_json<ReceiptSettings>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (ReceiptSettings{"", "", true}));
    EXPECT_EQ(json::write_json(*empty), R"({"header":"","footer":"","autoPrint":true})");

    // One element is enough, since the fields after it have defaults too.
    auto positional = json::read_json<ReceiptSettings>(R"(["Calle 1"])");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(*positional, (ReceiptSettings{"Calle 1", "", true}));

    // Covers null for a field that has a default, a wrong type, one element too many and a
    // repeated key. Leaving a field out is the only way to get its default.
    for (const char* bad : {R"({"autoPrint":null})", R"({"header":null})", R"({"footer":1})", R"(["a","b",true,1])",
                            R"({"autoPrint":true,"autoPrint":false})"}) {
        EXPECT_FALSE(json::read_json<ReceiptSettings>(bad).has_value()) << bad;
    }
}

TEST(ReceiptSettings, NormalisesLines) {
    struct Case {
        const char* sent;
        const char* kept;
    };
    // Blank lines and spaces go from both ends of the text, trailing spaces go from each line, and
    // CRLF becomes LF. The indentation of the first line is lost with the outer trim, while that
    // of later lines stays, as the tab before b shows.
    const Case cases[] = {
        {"\n\n  Av. Reforma 1  \r\nTel 555  \n\n", "Av. Reforma 1\nTel 555"},
        {"a\r\n\r\n\tb\n", "a\n\n\tb"},         // inner empty lines and indentation stay
        {"a\rb", "a\rb"},                        // a lone carriage return is not a line break
        {"   \n \r\n\t", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The same text goes into both fields to show that they follow the same rules. auto_print
        // is false, the opposite of its default, so the check below would catch validation
        // resetting it.
        auto r = ReceiptSettings::validate(ReceiptSettings{c.sent, c.sent, false});
        ASSERT_TRUE(r.has_value()) << c.sent;
        EXPECT_EQ(r->header, c.kept) << c.sent;
        EXPECT_EQ(r->footer, c.kept) << c.sent;
        EXPECT_FALSE(r->auto_print);
    }
}

TEST(ReceiptSettings, LengthIsCountedAfterNormalising) {
    using E = validation::FieldError;
    // 400 letters of two bytes each, exactly at the limit. The padded header below has 406
    // characters as sent but passes, because its trailing blanks are removed before counting; one
    // more letter makes 401 and fails.
    const std::string fits = repeat("\xc3\xb1", 400);
    EXPECT_TRUE(ReceiptSettings::validate(ReceiptSettings{fits + "   \n  ", fits, true}).has_value());
    EXPECT_EQ(errors_of(ReceiptSettings::validate(ReceiptSettings{fits + "x", "", true})),
              (std::vector<E>{E{"header", "too_long"}}));
    EXPECT_EQ(errors_of(ReceiptSettings::validate(ReceiptSettings{fits + "x", fits + "y", true})),
              (std::vector<E>{E{"header", "too_long"}, E{"footer", "too_long"}}));
}

TEST(PrinterSchemas, Components) {
    json::SchemaRegistry reg;
    json::register_schema<Printer>(reg);
    json::register_schema<PrinterInput>(reg);
    json::register_schema<ReceiptSettings>(reg);
    const auto c = reg.components();
    // PrinterKind was not registered directly; it arrives with the printer types that refer to it.
    EXPECT_EQ(c["PrinterKind"].dump(), R"({"enum":["network","device","bluetooth"],"type":"string"})");
    // answersStatus is absent from this list, although write_json emits it.
    EXPECT_EQ(c["Printer"]["required"].dump(),
              R"(["id","name","kind","address","paperMm","isReceipt","opensDrawer","stationIds"])");
    EXPECT_EQ(c["Printer"]["properties"]["paperMm"].dump(),
              R"({"description":"58 or 80.","format":"int64","type":"integer"})");
    EXPECT_EQ(c["Printer"]["properties"]["stationIds"].dump(),
              R"({"description":"Work areas whose tickets print here (edited from the station).",)"
              R"("items":{"type":"string"},"type":"array"})");
    // The length limits match the validation rules, but paperMm is a plain integer here: the
    // choice between 58 and 80 is enforced by validate alone. Fields with defaults are not
    // required.
    EXPECT_EQ(c["PrinterInput"].dump(),
              R"({"properties":{"address":{"maxLength":200,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f)"
              R"(\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u20)"
              R"(0e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a)"
              R"(-\\u202e\\u2066-\\u2069]*$","type":"string"},"isReceipt":{"type":"boolean"},"kind":{"$ref":"#/compon)"
              R"(ents/schemas/PrinterKind"},"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f)"
              R"(-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u0)"
              R"(61c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200)"
              R"(f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"opensDrawer":{"type":"boolean"},"paperMm":{"fo)"
              R"(rmat":"int64","type":"integer"}},"required":["name","kind","address"],"type":"object"})");
    const auto& r = c["ReceiptSettings"];
    // With a default for every field, the schema has no required list at all, not an empty one.
    EXPECT_FALSE(r.contains("required"));
    EXPECT_EQ(r["description"], "Text around every receipt, plus printing behavior.");
    const std::string footer = r["properties"]["footer"]["description"];
    // The size is in UTF-8 bytes: 52 characters, of which the inverted exclamation mark takes two
    // bytes and the ellipsis three.
    EXPECT_EQ(footer.size(), 55u);
    EXPECT_EQ(footer, "Lines at the bottom (\"\xc2\xa1Gracias!\", wifi password, \xe2\x80\xa6).");
}
