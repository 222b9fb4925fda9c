#include "tavlo/core/validation.hpp"

#include "tavlo/core/text.hpp"

namespace tavlo::core::validation {

void ValidationErrors::add(std::string field, std::string_view code) {
    errors_.push_back(FieldError{std::move(field), std::string(code)});
}

std::string ValidationErrors::text(std::string field, std::string_view value, std::size_t max) {
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) {
        add(std::move(field), "required");
        return {};
    }
    if (text::char_count(trimmed) > max) add(std::move(field), "too_long");
    return std::string(trimmed);
}

std::optional<std::string> ValidationErrors::optional_text(std::string field, const std::optional<std::string>& value,
                                                          std::size_t max) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    if (text::char_count(trimmed) > max) add(std::move(field), "too_long");
    return std::string(trimmed);
}

std::string ValidationErrors::to_string() const {
    std::string out = "invalid input (";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
        if (i) out += ", ";
        out += errors_[i].field;
        out += ": ";
        out += errors_[i].code;
    }
    out += ")";
    return out;
}

std::string path(std::string_view parent, std::string_view key) {
    if (parent.empty()) return std::string(key);
    std::string out(parent);
    out += '.';
    out += key;
    return out;
}

std::string path(std::string_view parent, std::size_t index) { return path(parent, std::to_string(index)); }

}  // namespace tavlo::core::validation
