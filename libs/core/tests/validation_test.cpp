/*
 * Checks the collector that gathers field errors while input is validated, and the JSON forms of
 * one such error. Text checks hand back the cleaned value and record a problem on the side, so a
 * caller can go on to the next field and report the problems together. Calling `finish` ends the
 * collection: it yields either the caller's value or the gathered errors. The exact codes, paths
 * and JSON strings are compared literally, so a change to one of them fails here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/validation.hpp"

using namespace tavlo::core;
using validation::FieldError;
using validation::ValidationErrors;

// Trimming comes before counting, and characters are counted rather than bytes: "  abc \t" is
// seven bytes long yet fits a limit of 3. The text comes back trimmed but never shortened, even
// when it is rejected, as " abcd " with limit 3 gives "abcd" and `too_long`.
TEST(Validation, TextTrimsCountsAndReports) {
    struct Case {
        const char* value;
        std::size_t max;
        const char* want;
        const char* code;  // nullptr: no problem
    };
    // Some literals are split before a "b" because a hex escape takes in every hex digit that
    // follows, so "\x8bb" would be read as one oversized escape.
    const Case cases[] = {
        {" \n\t \r\n", 5, "", "required"},
        {"abc", 3, "abc", nullptr},
        {"  abc \t", 3, "abc", nullptr},
        {"abcd", 3, "abcd", "too_long"},
        {" abcd ", 3, "abcd", "too_long"},
        {"\xc3\xa1\xc3\xa9iou", 5, "\xc3\xa1\xc3\xa9iou", nullptr},  // 5 chars, 7 bytes
        {"\xc2\xa0", 5, "", "required"},                              // no-break space
        {"\xe3\x80\x80x\xe2\x80\xa8", 5, "x", nullptr},               // ideographic space, line separator
        {"\xe2\x80\x8b", 5, "", "required"},                            // nothing visible is no name
        {"\xe2\x80\x8b\xef\xbb\xbf\xc2\xad", 5, "", "required"},          // zero-width space, BOM, soft hyphen
        {"a\xe2\x80\x8b" "b", 3, "a\xe2\x80\x8b" "b", nullptr},            // inside a name it stays (and counts)
        {"Leche\xe2\x80\xae", 9, "Leche\xe2\x80\xae", "bidi_control"},    // right-to-left override
        {"Cocina\xe2\x81\xa9", 9, "Cocina\xe2\x81\xa9", "bidi_control"},  // pop directional isolate
        {"a\xe2\x80\x8f", 9, "a\xe2\x80\x8f", "bidi_control"},           // right-to-left mark
        {"a\xd8\x9c", 9, "a\xd8\x9c", "bidi_control"},                   // Arabic letter mark
        {"\xe2\x80\xae", 9, "", "bidi_control"},                         // only an override: its own error
        {"L\xc3\xadnea\nDos", 9, "L\xc3\xadnea\nDos", "control_character"},
        {"a\tb", 9, "a\tb", "control_character"},
        {"a\x7f", 9, "a\x7f", "control_character"},
        {"a\xc2\x85" "b", 9, "a\xc2\x85" "b", "control_character"},       // C1 next line
        {"\xd9\x85\xd8\xb7\xd8\xb9\xd9\x85", 9, "\xd9\x85\xd8\xb7\xd8\xb9\xd9\x85", nullptr},  // right-to-left letters are text
        {"a b", 3, "a b", nullptr},
    };
    for (const auto& c : cases) {
        // A fresh collector for each case keeps an earlier error from counting towards the next.
        ValidationErrors errs;
        EXPECT_EQ(errs.text("name", c.value, c.max), c.want) << c.value;
        if (c.code) {
            // Must be an ASSERT, since the next line reads element 0. The size of 1 also proves
            // that a value is reported once, so a lone override gives `bidi_control` without
            // `required`.
            ASSERT_EQ(errs.size(), 1u) << c.value;
            EXPECT_EQ(errs.errors()[0], (FieldError{"name", c.code}));
        } else {
            EXPECT_TRUE(errs.empty()) << c.value;
        }
    }
}

// Unlike `text`, which rejects "a\tb", the optional form accepts line breaks and tabs.
TEST(Validation, AnOptionalTextKeepsItsLinesButNoOtherControls) {
    struct Case {
        const char* value;
        const char* code;
    };
    const Case cases[] = {
        {"Sin\ncebolla\r\n\tbien hecho", nullptr},
        {"poco\xe2\x80\x9d\xe2\x80\xae", "bidi_control"},
        {"a\x01", "control_character"},
    };
    for (const auto& c : cases) {
        ValidationErrors errs;
        // The limit of 100 is far above every case, so `too_long` cannot hide the code under test.
        errs.optional_text("note", std::string(c.value), 100);
        if (c.code) {
            ASSERT_EQ(errs.size(), 1u) << c.value;
            EXPECT_EQ(errs.errors()[0], (FieldError{"note", c.code}));
        } else {
            EXPECT_TRUE(errs.empty()) << c.value;
        }
    }
}

TEST(Validation, ListKeepsCheckOrderAndDisplays) {
    ValidationErrors errs;
    EXPECT_EQ(errs.to_string(), "invalid input ()");
    errs.add("customer.name", "too_long");
    // An empty parent adds no leading dot, so the path is just "lines".
    errs.add(validation::path("", "lines"), "required");
    EXPECT_EQ(errs.to_string(), "invalid input (customer.name: too_long, lines: required)");
    EXPECT_EQ(validation::path("taxRates", 1), "taxRates.1");

    // `finish` is called on an rvalue and uses the collector up. With errors present the 42 is
    // dropped and both errors are carried over, not only the first.
    auto failed = std::move(errs).finish(42);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().size(), 2u);

    ValidationErrors none;
    auto ok = std::move(none).finish(std::string("kept"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "kept");
}

TEST(Validation, FieldErrorJsonAndSchema) {
    EXPECT_EQ(json::write_json(FieldError{"a.b", "required"}), R"({"field":"a.b","code":"required"})");
    json::SchemaRegistry reg;
    json::register_schema<FieldError>(reg);
    ASSERT_EQ(reg.entries().size(), 1u);
    // Object keys come out sorted in the dump ("code" before "field"), whereas the "required"
    // array keeps its own order, "field" first.
    EXPECT_EQ(reg.entries()[0].second.dump(),
              R"({"description":"One invalid input field. `code` is stable and translated by the UI.",)"
              R"("properties":{"code":{"description":"e.g. `required`, `too_long`, `invalid`, `duplicate`.",)"
              R"("type":"string"},"field":{"description":"Dotted path, e.g. `taxRates.1.rateBp`.","type":"string"}},)"
              R"("required":["field","code"],"type":"object"})");
}
