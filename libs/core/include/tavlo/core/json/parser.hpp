#pragma once

// A strict streaming JSON reader (RFC 8259) for typed reading: it pulls one
// token at a time, keeps the path of the value being read, and reports the
// first failure with its line and column. Records are read straight from the
// text, so duplicate keys are seen (a DOM parse would lose them).

#include <nlohmann/json_fwd.hpp>

#include "tavlo/core/json/depth.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlo::core::json {

struct ReadError {
    // syntax and eof: the text is not JSON; data: JSON of the wrong shape.
    enum class Kind { syntax, eof, data };
    Kind kind = Kind::syntax;
    std::string message;  // "missing field `pin`"
    std::string path;     // "lines[0].quantity", empty at the top level
    std::int64_t line = 0;
    std::int64_t column = 0;

    bool is_data() const { return kind == Kind::data; }
    // The message with its position: "missing field `pin` at line 1 column 2".
    std::string explanation() const;
    // The path, ": " and the explanation; the explanation alone at the top level.
    std::string to_string() const;
};

// A number token as read: an integer when it has no fraction or exponent and
// fits 64 bits, otherwise a floating-point value.
struct Number {
    enum class Kind { negative, positive, floating };
    Kind kind = Kind::positive;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string text;  // the token as written
};

class Parser {
public:
    explicit Parser(std::string_view text) : src_(text) {}

    static constexpr int kEof = -1;
    static constexpr int kMaxDepth = ::tavlo::core::json::kMaxDepth;

    // Next byte after whitespace, or kEof. Does not consume it.
    int peek();
    void bump() { ++pos_; }
    bool at_end() { return peek() == kEof; }

    // Failures. Each records the first error only and returns false.
    bool fail(ReadError::Kind kind, std::string message, bool at_peek);
    bool fail_syntax(std::string message) { return fail(ReadError::Kind::syntax, std::move(message), true); }
    bool fail_data(std::string message) { return fail(ReadError::Kind::data, std::move(message), false); }
    bool fail_eof(std::string message) { return fail(ReadError::Kind::eof, std::move(message), false); }
    // "invalid type: <what is there>, expected <expected>", consuming a scalar to name it.
    bool fail_invalid_type(std::string_view expected);
    bool failed() const { return error_.has_value(); }
    const std::optional<ReadError>& error() const { return error_; }
    ReadError take_error() { return std::move(*error_); }

    // Token readers; each expects to be at the start of its token (after peek()).
    bool parse_string(std::string& out);
    bool parse_number(Number& out);
    bool parse_literal(std::string_view word);  // "true", "false", "null"
    bool skip_value();
    bool parse_value(nlohmann::json& out);

    // Walks an object whose '{' is next: for each key calls on_key(key) after
    // the ':' is consumed; on_key must read the value (or fail).
    template <class F>
    bool read_object(F&& on_key);
    // Walks an array whose '[' is next: calls on_element(index) for each element.
    template <class F>
    bool read_array(F&& on_element);

    // Path of the value being read.
    void push_key(std::string_view key) { path_.emplace_back(std::string(key)); }
    void push_index(std::size_t i) { path_.emplace_back(i); }
    void pop() { path_.pop_back(); }
    std::string path_text() const;

    bool enter();
    void leave() { --depth_; }

    // While reading the keys of a record flattened into its enclosing object.
    void enter_flattened() { ++flattened_; }
    void leave_flattened() { --flattened_; }
    bool in_flattened() const { return flattened_ > 0; }

    // Reading a value that was parsed before (not a request body's text).
    void set_buffered() { buffered_ = true; }
    bool buffered() const { return buffered_; }

    // After the top-level value: only whitespace may follow.
    bool finish();

private:
    bool parse_hex4(std::uint32_t& out);
    void position(std::size_t upto, std::int64_t& line, std::int64_t& column) const;

    std::string_view src_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    int flattened_ = 0;
    bool buffered_ = false;
    std::vector<std::variant<std::string, std::size_t>> path_;
    std::optional<ReadError> error_;
};

template <class F>
bool Parser::read_object(F&& on_key) {
    if (!enter()) return false;
    bump();  // '{'
    int c = peek();
    if (c == '}') {
        bump();
        leave();
        return true;
    }
    std::string key;
    while (true) {
        if (c == kEof) return fail_eof("EOF while parsing an object");
        if (c != '"') return fail_syntax("key must be a string");
        key.clear();
        if (!parse_string(key)) return false;
        c = peek();
        if (c == kEof) return fail_eof("EOF while parsing an object");
        if (c != ':') return fail_syntax("expected `:`");
        bump();
        if (!on_key(std::string_view(key))) return false;
        c = peek();
        if (c == ',') {
            bump();
            c = peek();
            if (c == '}') return fail_syntax("trailing comma");
            continue;
        }
        if (c == '}') {
            bump();
            leave();
            return true;
        }
        if (c == kEof) return fail_eof("EOF while parsing an object");
        return fail_syntax("expected `,` or `}`");
    }
}

template <class F>
bool Parser::read_array(F&& on_element) {
    if (!enter()) return false;
    bump();  // '['
    int c = peek();
    if (c == ']') {
        bump();
        leave();
        return true;
    }
    std::size_t index = 0;
    while (true) {
        if (c == kEof) return fail_eof("EOF while parsing a list");
        if (!on_element(index)) return false;
        ++index;
        c = peek();
        if (c == ',') {
            bump();
            c = peek();
            if (c == ']') return fail_syntax("trailing comma");
            continue;
        }
        if (c == ']') {
            bump();
            leave();
            return true;
        }
        if (c == kEof) return fail_eof("EOF while parsing a list");
        return fail_syntax("expected `,` or `]`");
    }
}

}  // namespace tavlo::core::json
