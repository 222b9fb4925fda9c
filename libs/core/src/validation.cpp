/*
 * Collects field errors while input is being cleaned, so one pass can report several problems. The
 * text checks trim first, then look for misleading characters, and measure length last, adding at
 * most one error per field. They return a string even after recording an error, so callers must
 * look at the collected errors before using the value.
 */
#include "tavlo/core/validation.hpp"

#include "tavlo/core/text.hpp"

namespace tavlo::core::validation {

void ValidationErrors::add(std::string field, std::string_view code) {
    errors_.push_back(FieldError{std::move(field), std::string(code)});
}

namespace {

// A stored text spells what it says: no mark that turns the text around it,
// no control character (a note's line breaks and tabs aside).
bool spelled(ValidationErrors& errors, std::string& field, std::string_view s, bool lines) {
    // The field name is moved away only when an error is added. After a false result the caller
    // must not use it again.
    switch (text::flaw(s, lines)) {
        case text::Flaw::bidi_control: errors.add(std::move(field), "bidi_control"); return false;
        case text::Flaw::control: errors.add(std::move(field), "control_character"); return false;
        case text::Flaw::none: return true;
    }
    return true;
}

}  // namespace

std::string ValidationErrors::text(std::string field, std::string_view value, std::size_t max) {
    const std::string_view trimmed = text::trim(value);
    // nothing left once what is drawn as nothing goes: there is no name
    if (trimmed.empty() || text::trim(text::visible(trimmed)).empty()) {
        // Text with nothing visible is normally "required", but a direction mark or control
        // character in it is reported instead. A lone 0x200b gives required, a lone 0x200f gives
        // bidi_control.
        if (trimmed.empty() || spelled(*this, field, trimmed, false)) add(std::move(field), "required");
        return {};
    }
    if (!spelled(*this, field, trimmed, false)) return std::string(trimmed);
    // Length is counted in code points after trimming, and exactly max is accepted.
    if (text::char_count(trimmed) > max) add(std::move(field), "too_long");
    return std::string(trimmed);
}

std::optional<std::string> ValidationErrors::optional_text(std::string field, const std::optional<std::string>& value,
                                                          std::size_t max) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    // Blank means absent here, not an error as in text().
    if (trimmed.empty()) return std::nullopt;
    // Line breaks and tabs are allowed, unlike in text().
    if (!spelled(*this, field, trimmed, true)) return std::string(trimmed);
    if (text::char_count(trimmed) > max) add(std::move(field), "too_long");
    return std::string(trimmed);
}

// Two errors read as "invalid input (name: required, time: invalid)".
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
    // A top-level key gets no leading dot.
    if (parent.empty()) return std::string(key);
    std::string out(parent);
    out += '.';
    out += key;
    return out;
}

// List positions become plain segments: parent "lines" with index 2 gives "lines.2".
std::string path(std::string_view parent, std::size_t index) { return path(parent, std::to_string(index)); }

}  // namespace tavlo::core::validation
