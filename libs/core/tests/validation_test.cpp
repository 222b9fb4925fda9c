#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/validation.hpp"

using namespace tavlo::core;
using validation::FieldError;
using validation::ValidationErrors;

TEST(Validation, TextTrimsCountsAndReports) {
    struct Case {
        const char* value;
        std::size_t max;
        const char* want;
        const char* code;  // nullptr: no problem
    };
    const Case cases[] = {
        {" \n\t \r\n", 5, "", "required"},
        {"abc", 3, "abc", nullptr},
        {"  abc \t", 3, "abc", nullptr},
        {"abcd", 3, "abcd", "too_long"},
        {" abcd ", 3, "abcd", "too_long"},
        {"\xc3\xa1\xc3\xa9iou", 5, "\xc3\xa1\xc3\xa9iou", nullptr},  // 5 chars, 7 bytes
        {"\xc2\xa0", 5, "", "required"},                              // no-break space
        {"\xe3\x80\x80x\xe2\x80\xa8", 5, "x", nullptr},               // ideographic space, line separator
        {"\xe2\x80\x8b", 5, "\xe2\x80\x8b", nullptr},                 // zero-width space is kept
        {"a b", 3, "a b", nullptr},
    };
    for (const auto& c : cases) {
        ValidationErrors errs;
        EXPECT_EQ(errs.text("name", c.value, c.max), c.want) << c.value;
        if (c.code) {
            ASSERT_EQ(errs.size(), 1u) << c.value;
            EXPECT_EQ(errs.errors()[0], (FieldError{"name", c.code}));
        } else {
            EXPECT_TRUE(errs.empty()) << c.value;
        }
    }
}

TEST(Validation, ListKeepsCheckOrderAndDisplays) {
    ValidationErrors errs;
    EXPECT_EQ(errs.to_string(), "invalid input ()");
    errs.add("customer.name", "too_long");
    errs.add(validation::path("", "lines"), "required");
    EXPECT_EQ(errs.to_string(), "invalid input (customer.name: too_long, lines: required)");
    EXPECT_EQ(validation::path("taxRates", 1), "taxRates.1");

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
    EXPECT_EQ(reg.entries()[0].second.dump(),
              R"({"description":"One invalid input field. `code` is stable and translated by the UI.",)"
              R"("properties":{"code":{"description":"e.g. `required`, `too_long`, `invalid`, `duplicate`.",)"
              R"("type":"string"},"field":{"description":"Dotted path, e.g. `taxRates.1.rateBp`.","type":"string"}},)"
              R"("required":["field","code"],"type":"object"})");
}
