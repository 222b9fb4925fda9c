/*
 * Checks how restaurant setup data is validated and cleaned, read from JSON and described by a
 * schema. Two of the validation tests start from good(), an input that passes, change part of it
 * and compare the result with what is expected; setup_errors turns a result into a list of field
 * and code pairs, so the order of faults counts as well as their codes. Reading is tested apart
 * from validation: read_json settles shape and types, while validate judges content. The closing
 * tests pin the JSON text of a Location, the schema components and the time zone lookup.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/setup.hpp"

using namespace tavlo::core;
using setup::Location;
using setup::SetupInput;
using setup::TaxRateInput;
using setup::ValidSetup;
using setup::ValidTaxRate;
using E = validation::FieldError;

namespace {

// This baseline has to pass validation as it stands, or cases that change one field would report
// extra faults. Rate 0 is the default and rate 1 is not, and cases below rely on those positions:
// clearing the flag on 0 leaves no default, setting it on 1 makes two.
SetupInput good() {
    return SetupInput{"La Esquina", "MXN", "America/Mexico_City", "es", true,
                      {TaxRateInput{"IVA", 1600, true}, TaxRateInput{"Exento", 0, false}}, "Rosa", "1234"};
}

// An accepted input gives an empty list, so a table row can state success and failure in the same
// form. error() is read only on the failed branch, because a result that holds a value has no
// error to read.
std::vector<E> setup_errors(const SetupInput& in) {
    auto r = SetupInput::validate(in);
    return r.has_value() ? std::vector<E>{} : r.error().errors();
}

}  // namespace

TEST(SetupInput, CleansAnAcceptedSetup) {
    SetupInput in = good();
    in.restaurant_name = "  La Esquina\t";
    in.currency = " mxn ";
    in.timezone = " America/Mexico_City ";
    in.locale = " es\n";
    // The first three bytes are U+2003, an em space in UTF-8, so trimming has to handle Unicode
    // spaces as well as ASCII ones.
    in.owner_name = "\xe2\x80\x83Rosa ";
    in.tax_rates[0].name = " IVA ";
    auto r = SetupInput::validate(in);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Besides trimming, validation turns `mxn` into `MXN` and fills in 2 currency digits, a value
    // the input has no field for.
    EXPECT_EQ(*r, (ValidSetup{"La Esquina", "MXN", 2, "America/Mexico_City", "es", true,
                              {ValidTaxRate{"IVA", 1600, true}, ValidTaxRate{"Exento", 0, false}}, "Rosa", "1234"}));

    // The other fields keep their padding from above. CLP yields 0 currency digits where MXN gave
    // 2, and an empty rate list passes even though it contains no default.
    in.currency = "clp";
    in.tax_rates.clear();
    auto clp = SetupInput::validate(in);
    ASSERT_TRUE(clp.has_value());
    EXPECT_EQ(clp->currency, "CLP");
    EXPECT_EQ(clp->currency_digits, 0);
    EXPECT_TRUE(clp->tax_rates.empty());
}

TEST(SetupInput, FieldRules) {
    // `change` is a plain function pointer, so the lambdas in the table must not capture anything.
    // An empty `want` means the input is accepted.
    struct Case {
        const char* what;
        void (*change)(SetupInput&);
        std::vector<E> want;
    };
    // Limits are tested on both sides of the edge: 80 and 81 for the restaurant name, 60 and 61
    // for the owner, 40 and 41 for a rate name. The long zones have 8 + 56 = 64 and 8 + 57 = 65
    // characters, and both end as `invalid`. The PIN is not trimmed, so ` 1234` fails on its
    // blank, and an empty PIN gives `required` without a second `length` fault.
    const Case cases[] = {
        {"name 80", [](SetupInput& s) { s.restaurant_name = std::string(80, 'a'); }, {}},
        {"name 81", [](SetupInput& s) { s.restaurant_name = std::string(81, 'a'); }, {{"restaurantName", "too_long"}}},
        {"name blank", [](SetupInput& s) { s.restaurant_name = " \t"; }, {{"restaurantName", "required"}}},
        {"owner 60", [](SetupInput& s) { s.owner_name = std::string(60, 'b'); }, {}},
        {"owner 61", [](SetupInput& s) { s.owner_name = std::string(61, 'b'); }, {{"ownerName", "too_long"}}},
        {"currency EUR", [](SetupInput& s) { s.currency = "eur"; }, {}},
        {"currency BRL", [](SetupInput& s) { s.currency = "BRL"; }, {{"currency", "unsupported"}}},
        {"currency empty", [](SetupInput& s) { s.currency = " "; }, {{"currency", "unsupported"}}},
        {"zone UTC", [](SetupInput& s) { s.timezone = "UTC"; }, {}},
        {"zone with + and digits", [](SetupInput& s) { s.timezone = "Etc/GMT+5"; }, {}},
        {"zone with - and digits", [](SetupInput& s) { s.timezone = "Etc/GMT-14"; }, {}},
        {"zone three levels", [](SetupInput& s) { s.timezone = "America/Argentina/Buenos_Aires"; }, {}},
        {"zone utc", [](SetupInput& s) { s.timezone = "utc"; }, {{"timezone", "invalid"}}},
        {"zone without slash", [](SetupInput& s) { s.timezone = "Mexico"; }, {{"timezone", "invalid"}}},
        {"zone known but without slash", [](SetupInput& s) { s.timezone = "localtime"; }, {{"timezone", "invalid"}}},
        {"zone with space", [](SetupInput& s) { s.timezone = "America/Mexico City"; }, {{"timezone", "invalid"}}},
        {"zone accented", [](SetupInput& s) { s.timezone = "America/Bogot\xc3\xa1"; }, {{"timezone", "invalid"}}},
        {"zone as a path", [](SetupInput& s) { s.timezone = "../zoneinfo/UTC"; }, {{"timezone", "invalid"}}},
        {"zone unknown", [](SetupInput& s) { s.timezone = "America/Mexico_Cty"; }, {{"timezone", "invalid"}}},
        {"zone 64 unknown", [](SetupInput& s) { s.timezone = "America/" + std::string(56, 'x'); }, {{"timezone", "invalid"}}},
        {"zone 65", [](SetupInput& s) { s.timezone = "America/" + std::string(57, 'x'); }, {{"timezone", "invalid"}}},
        {"zone empty", [](SetupInput& s) { s.timezone = ""; }, {{"timezone", "invalid"}}},
        {"locale en", [](SetupInput& s) { s.locale = " en "; }, {}},
        {"locale ES", [](SetupInput& s) { s.locale = "ES"; }, {{"locale", "unsupported"}}},
        {"locale empty", [](SetupInput& s) { s.locale = ""; }, {{"locale", "unsupported"}}},
        {"pin 6", [](SetupInput& s) { s.owner_pin = "123456"; }, {}},
        {"pin 3", [](SetupInput& s) { s.owner_pin = "123"; }, {{"ownerPin", "length"}}},
        {"pin 7", [](SetupInput& s) { s.owner_pin = "1234567"; }, {{"ownerPin", "length"}}},
        {"pin letter", [](SetupInput& s) { s.owner_pin = "12a4"; }, {{"ownerPin", "digits_only"}}},
        {"pin blank first", [](SetupInput& s) { s.owner_pin = " 1234"; }, {{"ownerPin", "digits_only"}}},
        {"pin empty", [](SetupInput& s) { s.owner_pin = ""; }, {{"ownerPin", "required"}}},
        {"rate name 40", [](SetupInput& s) { s.tax_rates[1].name = std::string(40, 'c'); }, {}},
        {"rate name 41", [](SetupInput& s) { s.tax_rates[1].name = std::string(41, 'c'); },
         {{"taxRates.1.name", "too_long"}}},
        {"rate names differ in case", [](SetupInput& s) { s.tax_rates[1].name = " iva"; },
         {{"taxRates.1.name", "duplicate"}}},
        {"rate names differ beyond ASCII case", [](SetupInput& s) {
             // Duplicate names are matched after trimming and with ASCII case folded, so ` iva`
             // clashes with `IVA`. The two accented letters differ in their second byte, 0x89
             // against 0xa9, and are not folded, so these names count as different.
             s.tax_rates[0].name = "\xc3\x89xento";  // Éxento
             s.tax_rates[1].name = "\xc3\xa9xento";  // éxento
         },
         {}},
        {"rate bounds", [](SetupInput& s) { s.tax_rates[0].rate_bp = 10000; }, {}},
        {"rate -1", [](SetupInput& s) { s.tax_rates[1].rate_bp = -1; }, {{"taxRates.1.rateBp", "out_of_range"}}},
        {"rate 10001", [](SetupInput& s) { s.tax_rates[0].rate_bp = 10001; }, {{"taxRates.0.rateBp", "out_of_range"}}},
        {"no default", [](SetupInput& s) { s.tax_rates[0].is_default = false; }, {{"taxRates", "one_default_required"}}},
        {"two defaults", [](SetupInput& s) { s.tax_rates[1].is_default = true; }, {{"taxRates", "one_default_required"}}},
        {"no rates", [](SetupInput& s) { s.tax_rates.clear(); }, {}},
        {"empty names twice", [](SetupInput& s) {
             // The three names are equal once trimmed. The duplicate fault goes to the later
             // entry, so index 0 reports only `required`, while 1 and 2 report `required` first
             // and `duplicate` after it.
             s.tax_rates = {TaxRateInput{" ", 0, true}, TaxRateInput{"", 0, false}, TaxRateInput{"\t", 0, false}};
         },
         {{"taxRates.0.name", "required"},
          {"taxRates.1.name", "required"},
          {"taxRates.1.name", "duplicate"},
          {"taxRates.2.name", "required"},
          {"taxRates.2.name", "duplicate"}}},
    };
    for (const auto& c : cases) {
        // A fresh baseline for each case keeps one change from leaking into the next.
        SetupInput in = good();
        c.change(in);
        EXPECT_EQ(setup_errors(in), c.want) << c.what;
    }
}

TEST(SetupInput, ReportsEveryFaultInRuleOrder) {
    // Validation collects faults instead of stopping at the first. The owner name is reported
    // straight after the restaurant name, not at its place in the struct. Within a rate the name
    // comes before the value, and the rule about a single default, which concerns the whole list,
    // comes last.
    SetupInput in{"", "xx", "utc", "fr", false,
                  {TaxRateInput{"IVA", -5, false}, TaxRateInput{"iva", 20000, false}}, std::string(61, 'o'), "12"};
    EXPECT_EQ(setup_errors(in), (std::vector<E>{{"restaurantName", "required"},
                                             {"ownerName", "too_long"},
                                             {"currency", "unsupported"},
                                             {"timezone", "invalid"},
                                             {"locale", "unsupported"},
                                             {"ownerPin", "length"},
                                             {"taxRates.0.rateBp", "out_of_range"},
                                             {"taxRates.1.name", "duplicate"},
                                             {"taxRates.1.rateBp", "out_of_range"},
                                             {"taxRates", "one_default_required"}}));
}

TEST(SetupInput, Reading) {
    // The first rate is an object and the second an array, so both forms can be mixed in one list.
    // The unknown key `x` is ignored.
    auto in = json::read_json<SetupInput>(
        R"({"restaurantName":"R","currency":"MXN","timezone":"UTC","locale":"en","taxInclusive":false,)"
        R"("taxRates":[{"name":"IVA","rateBp":1600,"isDefault":true},["Cero",0,false]],"ownerName":"O","ownerPin":"0000","x":1})");
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    EXPECT_EQ(in->tax_rates, (std::vector<TaxRateInput>{{"IVA", 1600, true}, {"Cero", 0, false}}));

    // In array form the values are matched by position, so reordering the fields of SetupInput
    // would change what such a body means.
    auto positional = json::read_json<SetupInput>(R"(["R","MXN","UTC","en",true,[],"O","0000"])");
    ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
    EXPECT_TRUE(positional->tax_inclusive);

    struct Case {
        const char* text;
        const char* message;
    };
    // The array form may not leave out trailing fields: 7 of 8 elements is a length error, not a
    // missing field. A repeated key is reported as such even though other required keys are absent
    // from that body too.
    const Case cases[] = {
        {R"({"restaurantName":"R","currency":"MXN","timezone":"UTC","locale":"en","taxInclusive":false,"taxRates":[],"ownerName":"O"})",
         "missing field `ownerPin`"},
        {R"({"restaurantName":"R","restaurantName":"S"})", "duplicate field `restaurantName`"},
        {R"(["R","MXN","UTC","en",true,[],"O"])", "invalid length 7, expected struct SetupInput with 8 elements"},
        {R"(["R","MXN","UTC","en",true,[["IVA",1600]],"O","1234"])",
         "invalid length 2, expected struct TaxRateInput with 3 elements"},
        {R"(["R","MXN","UTC","en",true,[{"name":"IVA","rateBp":1600}],"O","1234"])", "missing field `isDefault`"},
        {R"(["R","MXN","UTC","en",null,[],"O","1234"])", "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = json::read_json<SetupInput>(c.text);
        // Stops here on an unexpected success, since the next line reads error().
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(Location, WriterAndSchemas) {
    const Location loc{"loc-1", "La Esquina", "CLP", 0, "America/Santiago", "es", true, 1700000000000};
    // write_json keeps the declared field order, and the expected text fixes that order.
    EXPECT_EQ(json::write_json(loc),
              R"({"id":"loc-1","name":"La Esquina","currency":"CLP","currencyDigits":0,"timezone":"America/Santiago",)"
              R"("locale":"es","taxInclusive":true,"createdAt":1700000000000})");

    json::SchemaRegistry reg;
    json::register_schema<Location>(reg);
    json::register_schema<SetupInput>(reg);
    // TaxRateInput was not registered by hand; it is present because SetupInput refers to it.
    const auto c = reg.components();
    EXPECT_EQ(c["Location"]["description"], "The configured restaurant (one per hub).");
    // Object keys come out alphabetically in this dump, whereas the `required` arrays below keep
    // the field order.
    EXPECT_EQ(c["Location"]["properties"]["currencyDigits"].dump(), R"({"format":"int32","minimum":0,"type":"integer"})");
    EXPECT_EQ(c["Location"]["required"].dump(),
              R"(["id","name","currency","currencyDigits","timezone","locale","taxInclusive","createdAt"])");
    EXPECT_EQ(c["SetupInput"]["required"].dump(),
              R"(["restaurantName","currency","timezone","locale","taxInclusive","taxRates","ownerName","ownerPin"])");
    EXPECT_EQ(c["SetupInput"]["properties"]["taxRates"].dump(),
              R"({"items":{"$ref":"#/components/schemas/TaxRateInput"},"type":"array"})");
    EXPECT_EQ(c["SetupInput"]["properties"]["locale"]["description"], "`en` or `es`.");
    EXPECT_FALSE(c["SetupInput"].contains("description"));
    // The raw strings are split at arbitrary points, even inside words, and join into one text. A
    // doubled backslash is JSON's escape for a single one in the pattern. The pattern bars the
    // listed control and direction characters everywhere and demands at least one character that
    // is not white space, so a blank name does not match although it satisfies minLength.
    EXPECT_EQ(c["TaxRateInput"].dump(),
              R"({"properties":{"isDefault":{"description":"Applied to new products unless they pick another rate. Ex)"
              R"(actly one rate is the default.","type":"boolean"},"name":{"maxLength":40,"minLength":1,"pattern":"^[)"
              R"(^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u)"
              R"(001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u0)"
              R"(09f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*$","type":"string"},"rateBp":{"description":)"
              R"("Basis points: 1600 = 16%.","format":"int64","maximum":10000,"minimum":0,"type":"integer"}},"require)"
              R"(d":["name","rateBp","isDefault"],"type":"object"})");
}

TEST(FindZone, LooksNamesUpInTheDatabaseOnly) {
    ASSERT_NE(setup::find_zone("UTC"), nullptr);
    EXPECT_EQ(setup::find_zone("America/Mexico_City")->name(), "America/Mexico_City");
    // Lookup is exact, including case, and a path is not followed to a zone file: these names give
    // null, not an exception.
    for (const char* name : {"", "Nowhere/Land", "/usr/share/zoneinfo/UTC", "../../etc/passwd", "america/mexico_city"}) {
        EXPECT_EQ(setup::find_zone(name), nullptr) << name;
    }
}
