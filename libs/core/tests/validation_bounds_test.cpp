// The bounds of the API document are the ones the validation keeps: for each
// field, a value at the schema's bound passes and one past it is refused with
// the validation's own code.

#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <regex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "errors_of.hpp"
#include "tavlo/core/backup.hpp"
#include "tavlo/core/device.hpp"
#include "tavlo/core/floor.hpp"
#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/core/printer.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/core/service.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/core/shift.hpp"
#include "tavlo/core/staff.hpp"
#include "tavlo/core/station.hpp"

namespace tavlo::core {
namespace {

using validation::errors_of;
using validation::FieldError;
using Errors = std::vector<FieldError>;

// The property schema of a record's field, as the document carries it: the
// value's alternative of a nullable one, the items of a list.
template <class T>
nlohmann::json property(const std::string& name) {
    // The registry lives just for this call, which is why the result is a copy and not a reference
    // into it.
    json::SchemaRegistry reg;
    json::register_schema<T>(reg);
    const nlohmann::json* component = reg.find(json::desc_of<T>.name);
    // A null result has no "maxLength" or "minimum", so a component that isn't found fails the
    // asserts in the loops below with its record and property named.
    if (!component) return {};
    // The name must be the JSON key of an existing property: reading a missing key through a const
    // nlohmann::json is undefined, not an empty result.
    nlohmann::json s = (*component)["properties"][name];
    // The first alternative is taken as the value's own schema and the second as "null", so a
    // record that lists them the other way round would lose its bounds here.
    if (s.contains("oneOf")) s = s["oneOf"][0];
    // For a list of amounts the minimum and maximum sit on the items. The list's own maxItems is
    // lost by this step, so the list test further down reads its schema differently.
    if (s.contains("items")) s = s["items"];
    return s;
}

// Looks for the exact pair and tolerates other errors beside it.
bool names(const Errors& errors, const std::string& field, const std::string& code) {
    return std::find(errors.begin(), errors.end(), FieldError{field, code}) != errors.end();
}
bool silent_on(const Errors& errors, const std::string& field) {
    // Errors on other fields don't count, so a case needs to fill in just what its own field
    // depends on. The names must match exactly: an error on "lines.0.x" is not one on "lines".
    return std::none_of(errors.begin(), errors.end(), [&](const FieldError& e) { return e.field == field; });
}

// A product page of n named sizes, each with a price.
recipe::ProductPageInput page(std::size_t sizes = 1) {
    recipe::ProductPageInput in;
    in.name = "Latte";
    in.category_id = "c";
    // Sizes and prices are parallel lists and must stay equally long, so both grow in the same
    // step. The names s0, s1 and so on keep the sizes distinct.
    for (std::size_t i = 0; i < sizes; ++i) {
        in.sizes.push_back({std::nullopt, "s" + std::to_string(i)});
        in.prices_cents.push_back(4500);
    }
    return in;
}

struct TextCase {
    std::string record;
    std::string property;
    nlohmann::json schema;
    // Differs from the property when the value sits inside a larger input: the property "phone" is
    // reported as "customer.phone".
    std::string field;  // as the validation names it
    // Puts the value into an input and returns the errors of the validation, empty when it passes.
    std::function<Errors(std::string)> check;
    std::string code = "too_long";
    // The character repeated to reach a length. It must be one the field accepts, or the value at
    // the bound would be refused for its content.
    char fill = 'x';
};

// Carries no code of its own, since the loop expects "out_of_range" from each of these fields.
struct RangeCase {
    std::string record;
    std::string property;
    nlohmann::json schema;
    std::string field;
    std::function<Errors(std::int64_t)> check;
};

TEST(Bounds, ATextAtTheSchemasMaxLengthPassesAndOneLongerIsRefused) {
    using namespace menu;
    // To cover another field, add a row: the schema comes from the registered record and the
    // lambda must set the same field, or the bound of one would be tried on the other.
    const std::vector<TextCase> cases = {
        {"CategoryInput", "name", property<CategoryInput>("name"), "name",
         [](std::string v) {
             CategoryInput in;
             in.name = std::move(v);
             return errors_of(CategoryInput::validate(std::move(in)));
         }},
        {"ProductPatch", "sku", property<ProductPatch>("sku"), "sku",
         [](std::string v) {
             ProductPatch p;
             // Must be set explicitly: a missing or cleared value would carry no text to measure.
             p.sku = ThreeState<std::string>::set(std::move(v));
             return errors_of(ProductPatch::validate(std::move(p)));
         }},
        {"ProductInput", "description", property<ProductInput>("description"), "description",
         [](std::string v) {
             ProductInput p;
             p.category_id = "c";
             p.name = "Tea";
             p.description = std::move(v);
             return errors_of(ProductInput::validate(std::move(p)));
         }},
        {"TableInput", "name", property<floor::TableInput>("name"), "name",
         [](std::string v) { return errors_of(floor::TableInput::validate({"a", std::move(v), 2, std::nullopt})); }},
        {"Customer", "phone", property<order::Customer>("phone"), "customer.phone",
         [](std::string v) {
             // The phone is checked through a whole order, since that is where the validation
             // runs; hence the longer field name.
             order::OrderInput in;
             in.type = order::OrderType::takeout;
             in.customer.phone = std::move(v);
             return errors_of(std::move(in).validate());
         }},
        {"RefundInput", "reason", property<payment::RefundInput>("reason"), "reason",
         [](std::string v) {
             payment::RefundInput in;
             in.reason = std::move(v);
             return errors_of(std::move(in).validate());
         }},
        {"CloseShiftInput", "notes", property<shift::CloseShiftInput>("notes"), "notes",
         [](std::string v) {
             shift::CloseShiftInput in;
             in.notes = std::move(v);
             return errors_of(in.validate());
         }},
        {"WasteInput", "reason", property<inventory::WasteInput>("reason"), "reason",
         [](std::string v) {
             inventory::WasteInput in;
             in.reason = std::move(v);
             return errors_of(in.validate());
         }},
        {"PrinterInput", "address", property<printer::PrinterInput>("address"), "address",
         [](std::string v) {
             printer::PrinterInput in;
             in.name = "Bar";
             in.address = std::move(v);
             return errors_of(printer::PrinterInput::validate(std::move(in)));
         }},
        {"PairInput", "name", property<device::PairInput>("name"), "name",
         [](std::string v) {
             device::PairInput in;
             // A well-formed code, so that the name is the one thing that changes between the
             // calls.
             in.code = "123456";
             in.name = std::move(v);
             return errors_of(device::PairInput::validate(std::move(in)));
         }},
        {"ServiceRequestInput", "note", property<service::ServiceRequestInput>("note"), "note",
         [](std::string v) {
             service::ServiceRequestInput in;
             in.note = std::move(v);
             return errors_of(service::ServiceRequestInput::validate(std::move(in)));
         }},
        {"SetupInput", "restaurantName", property<setup::SetupInput>("restaurantName"), "restaurantName",
         [](std::string v) {
             setup::SetupInput in;
             in.restaurant_name = std::move(v);
             return errors_of(setup::SetupInput::validate(std::move(in)));
         }},
        {"NewStaffInput", "pin", property<staff::NewStaffInput>("pin"), "pin",
         [](std::string v) {
             // This row replaces both defaults. Letters would be refused as "digits_only" before
             // their number mattered, so the fill is a digit, and a PIN that is too long reports
             // "length" and not "too_long".
             staff::NewStaffInput in;
             in.name = "Ana";
             in.pin = std::move(v);
             return errors_of(staff::NewStaffInput::validate(std::move(in)));
         },
         "length", '7'},
        {"BackupSettings", "folder", property<backup::BackupSettings>("folder"), "folder",
         [](std::string v) {
             backup::BackupSettings in;
             in.folder = std::move(v);
             return errors_of(backup::BackupSettings::validate(std::move(in)));
         }},
        {"StationPatch", "name", property<station::StationPatch>("name"), "name",
         [](std::string v) {
             station::StationPatch in;
             in.name = std::move(v);
             return errors_of(station::StationPatch::validate(std::move(in)));
         }},
        {"ProductPageInput", "name", property<recipe::ProductPageInput>("name"), "name",
         [](std::string v) {
             // Starts from a complete page and replaces one field; the other page cases do the
             // same.
             auto in = page();
             in.name = std::move(v);
             return errors_of(recipe::ProductPageInput::validate(std::move(in)));
         }},
        {"ProductPageInput", "prepNotes", property<recipe::ProductPageInput>("prepNotes"), "prepNotes",
         [](std::string v) {
             auto in = page();
             in.prep_notes = std::move(v);
             return errors_of(recipe::ProductPageInput::validate(std::move(in)));
         }},
        {"RecipeInput", "name", property<recipe::RecipeInput>("name"), "name",
         [](std::string v) {
             recipe::RecipeInput in;
             in.name = std::move(v);
             // One default size, not an empty list: the outer braces are the list and the inner
             // ones its single element.
             in.sizes = {{}};
             return errors_of(recipe::RecipeInput::validate(std::move(in)));
         }},
    };
    for (const auto& c : cases) {
        // Names the row in failure messages, which would otherwise point at the same lines of the
        // loop for the whole table.
        SCOPED_TRACE(c.record + "." + c.property);
        // Has to stop the test: reading an absent key on the next line would be undefined. It also
        // keeps a field that lost its bound from passing unnoticed.
        ASSERT_TRUE(c.schema.contains("maxLength")) << c.schema.dump();
        // With the PIN's limits of 4 and 6, the loop tries "777777" (silent), "7777777"
        // ("length"), "7777" (silent) and "777" (some error).
        const auto max = c.schema["maxLength"].get<std::size_t>();
        EXPECT_TRUE(silent_on(c.check(std::string(max, c.fill)), c.field));
        EXPECT_TRUE(names(c.check(std::string(max + 1, c.fill)), c.field, c.code));
        if (c.schema.contains("minLength")) {
            const auto min = c.schema["minLength"].get<std::size_t>();
            EXPECT_TRUE(silent_on(c.check(std::string(min, c.fill)), c.field));
            // Accepts any code, since they differ below the minimum: an empty name is "required",
            // a short PIN is "length". A published minLength must be at least 1 here, because min
            // is unsigned and 0 - 1 would wrap to a huge length.
            EXPECT_FALSE(silent_on(c.check(std::string(min - 1, c.fill)), c.field));
        }
    }
}

TEST(Bounds, ThePinsPatternIsExactlyWhatIsAccepted) {
    const nlohmann::json s = property<staff::StaffPatch>("pin");
    EXPECT_EQ(s.value("pattern", ""), "^[0-9]{4,6}$");
    // The PIN is entered through three records, at setup, for new staff and in a patch. Their
    // published rules must agree, or a PIN accepted in one place would be refused in another.
    for (const nlohmann::json& other : {property<setup::SetupInput>("ownerPin"), property<staff::NewStaffInput>("pin")}) {
        EXPECT_EQ(other["pattern"], s["pattern"]);
        EXPECT_EQ(other["minLength"], s["minLength"]);
        EXPECT_EQ(other["maxLength"], s["maxLength"]);
    }
    auto check = [](std::string pin) {
        staff::StaffPatch in;
        in.pin = std::move(pin);
        return errors_of(staff::StaffPatch::validate(std::move(in)));
    };
    // Empty, not just silent on "pin": a patch holding nothing but a good PIN is valid as a whole.
    // Leading zeros count as digits like the rest.
    EXPECT_TRUE(check("0042").empty());
    EXPECT_TRUE(names(check("12a4"), "pin", "digits_only"));
    EXPECT_TRUE(names(check("123"), "pin", "length"));
}

TEST(Bounds, ABackupTimesAndAPairingCodesPatternsAreExactlyWhatIsAccepted) {
    struct PatternCase {
        std::string record;
        std::string property;
        nlohmann::json schema;
        // Tells whether the whole input passes, so the other fields have to be valid or no sample
        // could be accepted.
        std::function<bool(std::string)> accepted;
        std::vector<std::string> samples;
    };
    // The samples carry no expected answer. Each is put to the schema and to the validation, and
    // the two must agree, whichever way they decide; new samples can be added without working out
    // the verdict first.
    const std::vector<PatternCase> cases = {
        {"BackupSettings", "time", property<backup::BackupSettings>("time"),
         [](std::string v) {
             backup::BackupSettings in;
             in.time = std::move(v);
             return backup::BackupSettings::validate(std::move(in)).has_value();
         },
         {"00:00", "23:59", "+9:+5", "09:30", "24:00", "23:60", "9:30", "09:3", "09:300", " 09:30", "09-30", "0a:30",
          "+a:00", ""}},
        {"PairInput", "code", property<device::PairInput>("code"),
         [](std::string v) {
             device::PairInput in;
             in.code = std::move(v);
             // A valid name, so that the code alone decides the outcome.
             in.name = "Caja 2";
             return device::PairInput::validate(std::move(in)).has_value();
         },
         {"123456", "123 456", "12-34-56", " 1a2b3c4d5e6f ", "12345", "1234567", "123 4567", "abcdef", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record + "." + c.property);
        ASSERT_TRUE(c.schema.contains("pattern")) << c.schema.dump();
        // ECMAScript is the dialect JSON Schema patterns are meant for, so the test reads the
        // pattern as a client would.
        const std::regex pattern(c.schema["pattern"].get<std::string>(), std::regex::ECMAScript);
        // Bounds the schema doesn't give fall back to values that let any length through, so a
        // field described by its pattern alone works too.
        const auto min = c.schema.value("minLength", std::size_t{0});
        const auto max = c.schema.value("maxLength", std::string::npos);
        for (const auto& sample : c.samples) {
            // regex_match needs the whole sample to fit, and the lengths count as well, as a
            // schema validator applies the three together. size() counts bytes, which equals
            // characters because the samples are plain ASCII; an accented sample would need
            // another way of counting.
            const bool by_schema =
                std::regex_match(sample, pattern) && sample.size() >= min && sample.size() <= max;
            // The quotes make leading and trailing spaces visible in a failure, and show the empty
            // sample.
            EXPECT_EQ(by_schema, c.accepted(sample)) << '"' << sample << '"';
        }
    }
}

TEST(Bounds, TheTimeZonesMaxLengthHoldsEveryZoneAndRefusesALongerName) {
    const nlohmann::json s = property<setup::SetupInput>("timezone");
    ASSERT_TRUE(s.contains("maxLength")) << s.dump();
    const auto max = s["maxLength"].get<std::size_t>();
    // Walks the time zone database that the date library loads, so the result depends on the data
    // available where the test runs. A zone with a longer name than the limit would be one the
    // schema refuses although it exists.
    for (const auto& zone : date::get_tzdb().zones) EXPECT_LE(zone.name().size(), max) << zone.name();
    auto check = [](std::string v) {
        setup::SetupInput in;
        in.timezone = std::move(v);
        return errors_of(setup::SetupInput::validate(std::move(in)));
    };
    EXPECT_TRUE(silent_on(check("America/Mexico_City"), "timezone"));
    // "America/" has 8 characters, so max - 7 more make max + 1, exactly one too long. The code is
    // "invalid", the same as for the blank name below, not "too_long".
    EXPECT_TRUE(names(check("America/" + std::string(max - 7, 'x')), "timezone", "invalid"));
    EXPECT_TRUE(names(check(" "), "timezone", "invalid"));
}

TEST(Bounds, AnAmountAtTheSchemasMinimumAndMaximumPassesAndOnePastIsRefused) {
    using namespace menu;
    // Fields named with an index, such as "taxRates.0.rateBp", belong to a list's element: the
    // lambda puts the value first in the list, so the index is 0.
    const std::vector<RangeCase> cases = {
        {"ProductInput", "priceCents", property<ProductInput>("priceCents"), "priceCents",
         [](std::int64_t v) {
             ProductInput p;
             p.category_id = "c";
             p.name = "Tea";
             p.price_cents = v;
             return errors_of(ProductInput::validate(std::move(p)));
         }},
        {"TaxRatePatch", "rateBp", property<TaxRatePatch>("rateBp"), "rateBp",
         [](std::int64_t v) {
             TaxRatePatch p;
             p.rate_bp = v;
             return errors_of(TaxRatePatch::validate(std::move(p)));
         }},
        {"TableInput", "seats", property<floor::TableInput>("seats"), "seats",
         [](std::int64_t v) { return errors_of(floor::TableInput::validate({"a", "T1", v, std::nullopt})); }},
        {"OrderInput", "covers", property<order::OrderInput>("covers"), "covers",
         [](std::int64_t v) {
             order::OrderInput in;
             in.covers = v;
             return errors_of(std::move(in).validate());
         }},
        {"PaymentInput", "tipCents", property<payment::PaymentInput>("tipCents"), "tipCents",
         [](std::int64_t v) {
             payment::PaymentInput in;
             in.tip_cents = v;
             return errors_of(std::move(in).validate());
         }},
        {"RefundInput", "amountCents", property<payment::RefundInput>("amountCents"), "amountCents",
         [](std::int64_t v) {
             payment::RefundInput in;
             in.amount_cents = v;
             // A refund is tried with a reason filled in, so the amount is what varies between the
             // calls.
             in.reason = "spilt";
             return errors_of(std::move(in).validate());
         }},
        {"TenderInput", "ways", property<payment::TenderInput>("ways"), "ways",
         [](std::int64_t v) {
             payment::TenderInput in;
             in.ways = v;
             return errors_of(std::move(in).validate());
         }},
        {"CashMovementInput", "amountCents", property<shift::CashMovementInput>("amountCents"), "amountCents",
         [](std::int64_t v) {
             shift::CashMovementInput in;
             in.amount_cents = v;
             in.reason = "change";
             return errors_of(in.validate());
         }},
        {"CountLine", "countedMilli", property<inventory::CountLine>("countedMilli"), "lines.0.countedMilli",
         [](std::int64_t v) {
             // A count line is validated as part of a count, so it is wrapped in one and its error
             // carries the position: "lines.0.countedMilli".
             inventory::CountInput in;
             in.lines = {{"i", v}};
             return errors_of(in.validate());
         }},
        {"ServiceRequestInput", "covers", property<service::ServiceRequestInput>("covers"), "covers",
         [](std::int64_t v) {
             service::ServiceRequestInput in;
             in.kind = service::ServiceKind::order;
             in.covers = v;
             return errors_of(service::ServiceRequestInput::validate(std::move(in)));
         }},
        {"BackupSettings", "keep", property<backup::BackupSettings>("keep"), "keep",
         [](std::int64_t v) {
             backup::BackupSettings in;
             in.keep = v;
             return errors_of(backup::BackupSettings::validate(std::move(in)));
         }},
        {"TaxRateInput", "rateBp", property<setup::TaxRateInput>("rateBp"), "taxRates.0.rateBp",
         [](std::int64_t v) {
             setup::SetupInput in;
             // Appended to the input's own list, so the 0 in the expected field holds as long as a
             // new SetupInput starts without tax rates.
             in.tax_rates.push_back({"IVA", v, true});
             return errors_of(setup::SetupInput::validate(std::move(in)));
         }},
        {"ProductPageInput", "pricesCents", property<recipe::ProductPageInput>("pricesCents"), "pricesCents.0",
         [](std::int64_t v) {
             auto in = page();
             // Exactly one price, to match the single size page() makes by default. The schema
             // used is that of the list's items, because property() steps into them.
             in.prices_cents = {v};
             return errors_of(recipe::ProductPageInput::validate(std::move(in)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record + "." + c.property);
        // Both bounds are needed before either is read. A field that publishes just one of them
        // doesn't belong in this table.
        ASSERT_TRUE(c.schema.contains("minimum") && c.schema.contains("maximum")) << c.schema.dump();
        const auto min = c.schema["minimum"].get<std::int64_t>();
        const auto max = c.schema["maximum"].get<std::int64_t>();
        EXPECT_TRUE(silent_on(c.check(min), c.field));
        EXPECT_TRUE(silent_on(c.check(max), c.field));
        // With bounds of 1 and 240, the four calls would try 1, 240, 0 and 241. The bounds must
        // lie inside the 64-bit range, since stepping past its ends overflows a signed integer.
        EXPECT_TRUE(names(c.check(min - 1), c.field, "out_of_range"));
        EXPECT_TRUE(names(c.check(max + 1), c.field, "out_of_range"));
    }
}

TEST(Bounds, AListAtTheSchemasMaxItemsPassesAndOneLongerIsRefused) {
    struct ListCase {
        std::string record;
        std::string property;
        nlohmann::json schema;  // the list's own, not its items'
        std::function<Errors(std::size_t)> check;
        std::string code;
    };
    // property() would step into the items and lose maxItems, so this reads the list's own schema.
    // The empty Tag argument is there to pass the type, which a call to a generic lambda can't
    // easily name otherwise. It returns a copy, because the registry ends with the call.
    auto list_schema = []<class T>(json::Tag<T>, const std::string& name) {
        json::SchemaRegistry reg;
        json::register_schema<T>(reg);
        return (*reg.find(json::desc_of<T>.name))["properties"][name];
    };
    const std::vector<ListCase> cases = {
        {"ServiceRequestInput", "lines", list_schema(json::Tag<service::ServiceRequestInput>{}, "lines"),
         [](std::size_t n) {
             service::ServiceRequestInput in;
             in.kind = service::ServiceKind::order;
             // Adds n default lines. Should the validation object to their content, those errors
             // name a line and not "lines" itself, so they don't disturb the check of the length.
             in.lines.resize(n);
             return errors_of(service::ServiceRequestInput::validate(std::move(in)));
         },
         "too_long"},
        {"ProductPageInput", "sizes", list_schema(json::Tag<recipe::ProductPageInput>{}, "sizes"),
         [](std::size_t n) { return errors_of(recipe::ProductPageInput::validate(page(n))); }, "too_many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record + "." + c.property);
        ASSERT_TRUE(c.schema.contains("maxItems")) << c.schema.dump();
        const auto max = c.schema["maxItems"].get<std::size_t>();
        // The JSON property serves as the field name too, since the validation reports a list
        // under the same name in both rows.
        EXPECT_TRUE(silent_on(c.check(max), c.property));
        // The codes differ between the records: too many request lines is "too_long", too many
        // sizes is "too_many". page(n) adds a price for each size, so the lists still match at max
        // + 1.
        EXPECT_TRUE(names(c.check(max + 1), c.property, c.code));
    }
}

}  // namespace
}  // namespace tavlo::core
