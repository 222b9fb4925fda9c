/*
 * Covers work areas: which one receives an item, and how their records, inputs and patches are
 * read, checked and described. Routing takes the product's area, the category's area and the list
 * of stations, and answers with one of four outcomes: delivered, rerouted, hidden or unrouted. The
 * input tests go from JSON through the reader to validate(), which trims names and collects errors
 * in a fixed order. The tables compare complete results, so a changed order of errors fails as
 * well as a changed code.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/station.hpp"

using namespace tavlo::core;
using station::Hidden;
using station::Rerouted;
using station::Route;
using station::Station;
using station::StationInput;
using station::StationPatch;
using station::To;
using station::Unrouted;
using station::WhenClosed;
using validation::FieldError;

namespace {

// The identifier doubles as the name. The age limits, sort order and printers keep the record's
// defaults, which the JSON test below relies on.
Station area(std::string id, bool fallback = false, bool open = true, WhenClosed closed = WhenClosed::reroute) {
    Station s;
    s.id = id;
    s.name = id;
    s.is_fallback = fallback;
    s.is_open = open;
    s.when_closed = closed;
    return s;
}

using Opt = std::optional<std::string>;

// Success becomes an empty list, so accepted and refused patches can sit in one table and be
// compared in the same way.
std::vector<FieldError> patch_errors(StationPatch p) {
    auto r = StationPatch::validate(std::move(p));
    return r.has_value() ? std::vector<FieldError>{} : r.error().errors();
}

// Either side may be left unset, to test a patch that sends just one of the pair.
StationPatch ages(std::optional<std::int64_t> warn, std::optional<std::int64_t> late) {
    StationPatch p;
    p.warn_minutes = warn;
    p.late_minutes = late;
    return p;
}

}  // namespace

TEST(StationRoute, Rules) {
    // The order matters: "main" comes before "main2" and is closed, "main2" is open, and both are
    // fallbacks. Items without an area must go to "main", so the first fallback listed wins even
    // when an open one follows.
    const std::vector<Station> areas = {
        area("grill"), area("main", true, false), area("bar", false, false, WhenClosed::reroute),
        area("pastry", false, false, WhenClosed::hide), area("main2", true)};
    struct Case {
        Opt product;
        Opt category;
        Route want;
    };
    // Trace of {"bar", "grill"}: the product's area is wanted first, "bar" is found closed with
    // reroute, so the item goes to the fallback "main" and the result keeps both names. The open
    // "grill" of the category is not tried, nor is it for the unknown "gone".
    const Case cases[] = {
        {{}, {}, To{"main"}},                          // nothing wanted: the fallback, though closed
        {"grill", {}, To{"grill"}},                    // open
        {{}, "grill", To{"grill"}},                    // the category's
        {"gone", "grill", To{"main"}},                 // the product's unknown area wins over the category
        {"bar", "grill", Rerouted{"bar", "main"}},     // closed, reroute
        {{}, "pastry", Hidden{"pastry"}},              // closed, hide
        {"main2", {}, To{"main2"}},                    // a second fallback still receives its own items
        {"GRILL", {}, To{"main"}},                     // identifiers compare exactly
    };
    for (const auto& c : cases) {
        EXPECT_EQ(station::route(c.product, c.category, areas), c.want)
            << c.product.value_or("-") << " / " << c.category.value_or("-");
    }
}

TEST(StationRoute, WithoutFallbackNothingRoutes) {
    EXPECT_EQ(station::route("grill", {}, {}), Route(Unrouted{}));
    // Even an item whose own area exists and is open goes nowhere when no station carries the
    // fallback flag, so a list of stations needs one before anything routes.
    EXPECT_EQ(station::route("grill", {}, {area("grill")}), Route(Unrouted{}));
}

TEST(StationRecords, WhenClosedAndStationJson) {
    EXPECT_EQ(json::enum_parse<WhenClosed>("hide"), WhenClosed::hide);
    EXPECT_EQ(json::enum_parse<WhenClosed>("Hide"), std::nullopt);
    EXPECT_EQ(json::enum_parse<WhenClosed>(" hide"), std::nullopt);
    // Shows the defaults a new station gets, among them amber after 8 minutes and late after 15.
    EXPECT_EQ(json::write_json(area("s")),
              R"({"id":"s","name":"s","sort":0,"isFallback":false,"isOpen":true,"whenClosed":"reroute",)"
              R"("printerIds":[],"warnMinutes":8,"lateMinutes":15})");
}

TEST(StationInputs, Readers) {
    // Just the name is needed: an absent whenClosed becomes reroute and absent printers become an
    // empty list. In array form, too, the trailing elements may be left out.
    EXPECT_EQ(*json::read_json<StationInput>(R"({"name":"Bar","other":[1]})"),
              (StationInput{"Bar", WhenClosed::reroute, {}}));
    EXPECT_EQ(*json::read_json<StationInput>(R"(["Bar"])"), (StationInput{"Bar", WhenClosed::reroute, {}}));
    EXPECT_EQ(*json::read_json<StationInput>(R"(["Bar","hide",["p"]])"), (StationInput{"Bar", WhenClosed::hide, {"p"}}));
    // In a patch null means "unchanged" for these fields, so a patch made of nulls equals an empty
    // one.
    EXPECT_EQ(*json::read_json<StationPatch>(R"({"name":null,"sort":null,"x":1})"), StationPatch{});
    EXPECT_EQ(*json::read_json<StationPatch>(R"([null,null,null,null,null,null,null])"), StationPatch{});

    struct Case {
        const char* text;
        const char* message;
    };
    // For a new station null is not the same as absent: whenClosed and printerIds may be omitted,
    // but an explicit null is refused.
    const Case input_refused[] = {
        {R"({"whenClosed":"hide"})", "missing field `name`"},
        {R"({"name":null})", "invalid type: null, expected a string"},
        {R"({"name":"a","whenClosed":null})", "invalid type: null, expected variant identifier"},
        {R"({"name":"a","printerIds":null})", "invalid type: null, expected a sequence"},
        {R"({"name":"a","whenClosed":"Hide"})", "unknown variant `Hide`, expected `reroute` or `hide`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"([])", "invalid length 0, expected struct StationInput with 3 elements"},
    };
    for (const auto& c : input_refused) {
        auto r = json::read_json<StationInput>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    // Unlike the input above, the patch in array form can't be shortened: six elements are
    // refused, though the seventh would merely be null.
    auto short_patch = json::read_json<StationPatch>(R"([null,null,null,null,null,null])");
    ASSERT_FALSE(short_patch.has_value());
    EXPECT_EQ(short_patch.error().message, "invalid length 6, expected struct StationPatch with 7 elements");
    // The path carries the JSON key, not the C++ member name, so a client can match the error to
    // what it sent.
    EXPECT_EQ(json::read_json<StationPatch>(R"({"whenClosed":"x"})").error().path, "whenClosed");
}

TEST(StationInputs, NameRule) {
    const std::string forty(40, 'x');
    // Trimming comes before counting: 44 characters go in, 40 remain, and that is exactly the
    // limit. One more letter, as in the next check, is too long.
    EXPECT_EQ(StationInput::validate({"  " + forty + "  ", WhenClosed::hide, {"p"}}),
              (StationInput{forty, WhenClosed::hide, {"p"}}));
    EXPECT_EQ(StationInput::validate({forty + "x", {}, {}}).error().errors(),
              (std::vector<FieldError>{{"name", "too_long"}}));
    EXPECT_EQ(StationInput::validate({"   ", {}, {}}).error().errors(), (std::vector<FieldError>{{"name", "required"}}));

    StationPatch named;
    named.name = " Bar ";
    EXPECT_EQ(StationPatch::validate(named)->name, "Bar");
    named.name = " ";
    EXPECT_EQ(patch_errors(named), (std::vector<FieldError>{{"name", "required"}}));
}

TEST(StationInputs, PatchRules) {
    EXPECT_EQ(patch_errors(StationPatch{}), std::vector<FieldError>{});
    // The fallback flag can be set but not cleared. Clearing it could leave no fallback at all,
    // and then nothing routes, so the code tells the caller to make another station the fallback
    // instead.
    StationPatch fallback;
    fallback.is_fallback = true;
    EXPECT_EQ(patch_errors(fallback), std::vector<FieldError>{});
    fallback.is_fallback = false;
    EXPECT_EQ(patch_errors(fallback), (std::vector<FieldError>{{"isFallback", "make_another_fallback"}}));

    struct Case {
        std::optional<std::int64_t> warn, late;
        std::vector<FieldError> want;
    };
    // The range checks and the comparison run independently. {0, 0} breaks both ranges and the
    // order, giving three errors; {241, 300} breaks both ranges but 241 < 300, giving two; {240,
    // 240} is in range and fails just the comparison. Sending one limit without the other reports
    // the absent one as required.
    const Case cases[] = {
        {239, 240, {}},
        {1, 2, {}},
        {240, 240, {{"lateMinutes", "must_exceed_warn"}}},
        {8, 8, {{"lateMinutes", "must_exceed_warn"}}},
        {0, 0, {{"warnMinutes", "out_of_range"}, {"lateMinutes", "out_of_range"}, {"lateMinutes", "must_exceed_warn"}}},
        {241, 300, {{"warnMinutes", "out_of_range"}, {"lateMinutes", "out_of_range"}}},
        {10, std::nullopt, {{"lateMinutes", "required"}}},
        {std::nullopt, 10, {{"warnMinutes", "required"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch_errors(ages(c.warn, c.late)), c.want) << c.warn.value_or(-1) << "/" << c.late.value_or(-1);
    }

    // Both ages are within range, so 1 not exceeding 5 is the sole complaint about them. The three
    // errors keep the order name, isFallback, lateMinutes.
    StationPatch all = ages(5, 1);
    all.name = "";
    all.is_fallback = false;
    EXPECT_EQ(patch_errors(all), (std::vector<FieldError>{{"name", "required"},
                                                          {"isFallback", "make_another_fallback"},
                                                          {"lateMinutes", "must_exceed_warn"}}));
}

TEST(StationInputs, Schemas) {
    json::SchemaRegistry reg;
    json::register_schema<StationInput>(reg);
    json::register_schema<StationPatch>(reg);
    json::register_schema<Station>(reg);
    // Just the name is required, which agrees with the reader's defaults for the other two fields.
    EXPECT_EQ(reg.find("StationInput")->dump(),
              R"({"properties":{"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f-\\u009f\\u0)"
              R"(61c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\)"
              R"(u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u)"
              R"(202e\\u2066-\\u2069]*$","type":"string"},"printerIds":{"items":{"type":"string"},"type":"array"},"wh)"
              R"(enClosed":{"$ref":"#/components/schemas/WhenClosed"}},"required":["name"],"type":"object"})");
    // Both age limits publish the same range, 1 to 240. That late must exceed warn is told in the
    // description alone, so a document that fits this schema can still fail validation.
    EXPECT_EQ(reg.find("StationPatch")->dump(),
              R"({"properties":{"isFallback":{"description":"Only `true` is meaningful: makes this the fallback (movi)"
              R"(ng the flag).","type":["boolean","null"]},"lateMinutes":{"format":"int64","maximum":240,"minimum":1,)"
              R"("type":["integer","null"]},"name":{"maxLength":40,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f)"
              R"(-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069]*[^\\s\\u0000-\\u001f\\u007f-\\u009f\\u0)"
              R"(61c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069][^\\u0000-\\u001f\\u007f-\\u009f\\u061c\\u200e\\u200)"
              R"(f\\u202a-\\u202e\\u2066-\\u2069]*$","type":["string","null"]},"printerIds":{"description":"Replaces )"
              R"(the station's printers.","items":{"type":"string"},"type":["array","null"]},"sort":{"format":"int64")"
              R"(,"type":["integer","null"]},"warnMinutes":{"description":"Screen age colors; sent together, warn < l)"
              R"(ate, 1–240 minutes.","format":"int64","maximum":240,"minimum":1,"type":["integer","null"]},"whenCl)"
              R"(osed":{"oneOf":[{"$ref":"#/components/schemas/WhenClosed"},{"type":"null"}]}},"type":"object"})");
    // Found although it was never registered by name: it came in through the records that refer to
    // it.
    EXPECT_EQ(reg.find("WhenClosed")->dump(),
              R"({"description":"What a closed station does with its products.","enum":["reroute","hide"],"type":"string"})");
    const auto& st = *reg.find("Station");
    // Nine is the number of keys a written station has in the JSON test above, so a client can
    // count on finding them in each station.
    EXPECT_EQ(st["required"].size(), 9u);
    EXPECT_EQ(st["properties"]["warnMinutes"]["description"], "On its screen, tickets turn amber after this many minutes…");
    EXPECT_FALSE(st.contains("description"));
}
