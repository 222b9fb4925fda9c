#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::validation {

// One problem of one input field: a dotted path and a stable snake_case code.
struct FieldError {
    std::string field;
    std::string code;
    bool operator==(const FieldError&) const = default;
};

constexpr auto describe(json::Tag<FieldError>) {
    return json::record<FieldError>(
               "FieldError",
               json::field("field", &FieldError::field).description("Dotted path, e.g. `taxRates.1.rateBp`."),
               json::field("code", &FieldError::code)
                   .description("e.g. `required`, `too_long`, `invalid`, `duplicate`."))
        .description("One invalid input field. `code` is stable and translated by the UI.");
}

// Every problem found in one input, in the order the checks added them.
class ValidationErrors {
public:
    void add(std::string field, std::string_view code);

    // Trims White_Space at both ends; adds "bidi_control" or "control_character"
    // for a text that holds one, "required" when nothing visible is left and
    // "too_long" when longer than max characters. Returns the trimmed text.
    std::string text(std::string field, std::string_view value, std::size_t max);

    // An optional text: absent stays absent; otherwise trimmed, blank becomes
    // absent, a direction mark or a control other than a line break or tab adds
    // "bidi_control" / "control_character", more than max characters "too_long".
    std::optional<std::string> optional_text(std::string field, const std::optional<std::string>& value,
                                             std::size_t max);

    // Adds "out_of_range" for a value outside the range.
    void range(std::string field, std::int64_t value, json::Range range) {
        if (!range.holds(value)) add(std::move(field), "out_of_range");
    }

    // The value when nothing was added, otherwise the list (the value is dropped).
    template <class T>
    std::expected<T, ValidationErrors> finish(T value) && {
        if (errors_.empty()) return value;
        return std::unexpected(std::move(*this));
    }

    bool empty() const { return errors_.empty(); }
    std::size_t size() const { return errors_.size(); }
    const std::vector<FieldError>& errors() const { return errors_; }

    // "invalid input (customer.name: too_long, lines: required)"
    std::string to_string() const;

    bool operator==(const ValidationErrors&) const = default;

private:
    std::vector<FieldError> errors_;
};

// Joins a path and a key ("customer" + "name" -> "customer.name") or a list position.
std::string path(std::string_view parent, std::string_view key);
std::string path(std::string_view parent, std::size_t index);

}  // namespace tavlo::core::validation

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_VALIDATION_RECORDS(X) \
    X(tavlo::core::validation::FieldError)
TAVLO_CORE_VALIDATION_RECORDS(TAVLO_JSON_EXTERN)
