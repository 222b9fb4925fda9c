/*
 * Reads JSON from a text in one forward pass and reports what went wrong, where, and under which
 * path. The parse methods share the cursor pos_: peek skips white space and shows the next byte,
 * and the method chosen by it consumes the value. The first failure is stored in error_ and false
 * is handed back up the calls, so callers must stop as soon as they see it. After the outermost
 * value, finish checks that nothing else follows. Two free functions measure nesting without
 * recursion, one on raw text and one on a parsed value.
 */
#include "tavlo/core/json/parser.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavlo::core::json {

std::string ReadError::explanation() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReadError::to_string() const {
    if (path.empty()) return explanation();
    return path + ": " + explanation();
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Callers pass a code point up to 0x10FFFF that is no surrogate. 0xE9 falls in the second case:
// 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::string float_text(double f) {
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, res.ptr);
    // Marks the text as a floating number: 3 is shown as 3.0, while 1e+20 already has its e.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Moves pos_ past white space but does not consume the byte found there. The cast keeps bytes of
// 0x80 and above from turning negative.
int Parser::peek() {
    while (pos_ < src_.size() && is_ws(src_[pos_])) ++pos_;
    if (pos_ >= src_.size()) return kEof;
    return static_cast<unsigned char>(src_[pos_]);
}

void Parser::position(std::size_t upto, std::int64_t& line, std::int64_t& column) const {
    line = 1;
    column = 0;
    for (std::size_t i = 0; i < upto && i < src_.size(); ++i) {
        if (src_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

bool Parser::fail(ReadError::Kind kind, std::string message, bool at_peek) {
    // The first error wins: later failures while the calls unwind must not replace its message and
    // place.
    if (error_) return false;
    ReadError e;
    e.kind = kind;
    e.message = std::move(message);
    e.path = path_text();
    // at_peek counts the byte at pos_ as well, for errors about a byte that has been seen but not
    // consumed.
    position(at_peek ? pos_ + 1 : pos_, e.line, e.column);
    error_ = std::move(e);
    return false;
}

// Joins keys with dots and puts indexes in brackets: key lines, index 2, key qtyMilli give
// lines[2].qtyMilli. A leading index gets no dot, and a key after it reads [0].name.
std::string Parser::path_text() const {
    std::string out;
    for (const auto& seg : path_) {
        if (const auto* key = std::get_if<std::string>(&seg)) {
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += '[';
            out += std::to_string(std::get<std::size_t>(seg));
            out += ']';
        }
    }
    return out;
}

bool Parser::enter() {
    if (++depth_ > kMaxDepth) return fail_syntax("recursion limit exceeded");
    return true;
}

bool Parser::finish() {
    if (failed()) return false;
    if (peek() != kEof) return fail_syntax("trailing characters");
    return true;
}

// Names the value that was found in place of the expected one. Scalars are parsed to be quoted in
// the message, so the error's position is just behind them, and a malformed scalar reports its own
// syntax error instead.
bool Parser::fail_invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    bool at_peek = false;  // a map or sequence is named where it starts
    switch (c) {
        case kEof:
            return fail_eof("EOF while parsing a value");
        case '"': {
            std::string s;
            if (!parse_string(s)) return false;
            found = fmt::format("string {}", nlohmann::json(s).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace));
            break;
        }
        case 't':
        case 'f': {
            const bool v = c == 't';
            if (!parse_literal(v ? "true" : "false")) return false;
            found = v ? "boolean `true`" : "boolean `false`";
            break;
        }
        case 'n':
            if (!parse_literal("null")) return false;
            found = "null";
            break;
        case '{':
            found = "map";
            at_peek = true;
            break;
        case '[':
            found = "sequence";
            at_peek = true;
            break;
        default: {
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!parse_number(n)) return false;
                if (n.kind == Number::Kind::floating) {
                    found = fmt::format("floating point `{}`", float_text(n.f));
                } else {
                    found = fmt::format("integer `{}`", n.text);
                }
            } else {
                return fail_syntax("expected value");
            }
        }
    }
    return fail(ReadError::Kind::data, fmt::format("invalid type: {}, expected {}", found, expected), at_peek);
}

// Matches letter by letter, so a cut-off nul is an end-of-input error and nulx a syntax error. It
// does not look past the word: in truex the x is left for the next read, such as finish, to
// reject.
bool Parser::parse_literal(std::string_view word) {
    if (peek() == kEof) return fail_eof("EOF while parsing a value");
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (pos_ >= src_.size()) return fail_eof("EOF while parsing a value");
        if (src_[pos_] != word[i]) return fail_syntax("expected ident");
        ++pos_;
    }
    return true;
}

// Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9.
bool Parser::parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= src_.size()) return fail_eof("EOF while parsing a string");
        const char c = src_[pos_];
        std::uint32_t v;
        if (c >= '0' && c <= '9') {
            v = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return fail_syntax("invalid escape");
        }
        out = (out << 4) | v;
        ++pos_;
    }
    return true;
}

// pos_ must be on the opening quote. Decoded text is appended to out without clearing it, so out
// should start empty; on failure it may hold the part read so far.
bool Parser::parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
        if (pos_ >= src_.size()) return fail_eof("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(src_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string");
        if (c == '\\') {
            ++pos_;
            if (pos_ >= src_.size()) return fail_eof("EOF while parsing a string");
            const char e = src_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp;
                    if (!parse_hex4(cp)) return false;
                    if (cp >= 0xdc00 && cp <= 0xdfff) {
                        return fail_syntax("lone trailing surrogate in hex escape");
                    }
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (pos_ + 1 >= src_.size() || src_[pos_] != '\\' || src_[pos_ + 1] != 'u') {
                            return fail_syntax("lone leading surrogate in hex escape");
                        }
                        pos_ += 2;
                        std::uint32_t lo;
                        if (!parse_hex4(lo)) return false;
                        if (lo < 0xdc00 || lo > 0xdfff) return fail_syntax("lone leading surrogate in hex escape");
                        // Joins the pair. For d83d and de00: 0x10000 + (0x3D << 10) + 0x200 =
                        // 0x1F600. The largest pair gives 0x10FFFF, so append_utf8 stays in its
                        // range.
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail_syntax("invalid escape");
            }
            continue;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        // A multi-byte UTF-8 sequence: check it is well-formed.
        std::size_t n;
        std::uint32_t cp;
        // C0 and C1 are left out because they could start nothing but overlong forms of ASCII,
        // which is why the check below needs no two-byte case. Bytes above F4 would pass 0x10FFFF.
        if (c >= 0xc2 && c <= 0xdf) {
            n = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 4;
            cp = c & 0x07;
        } else {
            return fail_syntax("invalid unicode code point");
        }
        // Must come before the loop, which reads the n - 1 bytes after the first without checking
        // the end.
        if (pos_ + n > src_.size()) return fail_eof("EOF while parsing a string");
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(src_[pos_ + k]);
            if ((b & 0xc0) != 0x80) return fail_syntax("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3f);
        }
        // Refuses characters spelled with more bytes than needed, surrogates and values past the
        // last code point: E0 80 80 decodes to 0, ED A0 80 to 0xD800, F4 90 80 80 to 0x110000.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return fail_syntax("invalid unicode code point");
        }
        out.append(src_.substr(pos_, n));
        pos_ += n;
    }
}


namespace {

// The power of ten of a number token's first significant digit, saturated:
// "1e400" gives 400, "0.001" gives -3, "0" gives 0.
long long decimal_exponent(std::string_view tok) {
    std::size_t i = 0;
    if (i < tok.size() && tok[i] == '-') ++i;
    long long lead = 0;  // exponent of the first significant digit
    bool found = false;
    long long int_digits = 0;
    long long zeros_after_point = 0;
    bool after_point = false;
    for (; i < tok.size() && tok[i] != 'e' && tok[i] != 'E'; ++i) {
        const char c = tok[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (found) {
            if (!after_point) ++int_digits;
            continue;
        }
        if (c != '0') {
            found = true;
            if (!after_point) int_digits = 1;
            else lead = -(zeros_after_point + 1);
        } else if (after_point) {
            ++zeros_after_point;
        }
    }
    // With nothing but zeros the value is zero whatever the exponent, so 0e999 must not count as
    // overflow.
    if (!found) return 0;
    // An integer part fixes the place: -12.5e3 has two digits, so lead is 1 and the result 1 + 3 =
    // 4.
    if (int_digits > 0) lead = int_digits - 1;
    long long exp = 0;
    if (i < tok.size()) {
        ++i;
        bool neg = false;
        if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
        for (; i < tok.size(); ++i) {
            // Digits past this bound are dropped, so a very long exponent cannot overflow; its
            // sign and size still tell the caller enough.
            if (exp < 1'000'000'000) exp = exp * 10 + (tok[i] - '0');
        }
        if (neg) exp = -exp;
    }
    return lead + exp;
}

}  // namespace

// pos_ must be on a minus sign or digit, as the callers here have checked with peek. The token is
// checked against the JSON grammar first and converted afterwards, so from_chars sees well-formed
// text.
bool Parser::parse_number(Number& out) {
    const std::size_t start = pos_;
    auto digit = [&](std::size_t i) { return i < src_.size() && src_[i] >= '0' && src_[i] <= '9'; };
    bool negative = false;
    if (src_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= src_.size()) return fail_eof("EOF while parsing a value");
    if (!digit(pos_)) return fail_syntax("invalid number");
    if (src_[pos_] == '0') {
        // A leading zero stands alone: 0 and 0.5 pass, 01 does not.
        ++pos_;
        if (digit(pos_)) return fail_syntax("invalid number");
    } else {
        while (digit(pos_)) ++pos_;
    }
    bool is_float = false;
    if (pos_ < src_.size() && src_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= src_.size()) return fail_eof("EOF while parsing a value");
        if (!digit(pos_)) return fail_syntax("invalid number");
        while (digit(pos_)) ++pos_;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
        if (pos_ >= src_.size()) return fail_eof("EOF while parsing a value");
        if (!digit(pos_)) return fail_syntax("invalid number");
        while (digit(pos_)) ++pos_;
    }
    const std::string_view tok = src_.substr(start, pos_ - start);
    out.text = std::string(tok);
    // Whole numbers try the 64-bit type for their sign; -0 becomes a negative of value 0. One that
    // does not fit, such as 18446744073709551616, goes on to be read as a double, with its exact
    // digits kept in out.text.
    if (!is_float) {
        if (negative) {
            std::int64_t v;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc{} && r.ptr == tok.data() + tok.size()) {
                out.kind = Number::Kind::negative;
                out.i = v;
                return true;
            }
        } else {
            std::uint64_t v;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
            if (r.ec == std::errc{} && r.ptr == tok.data() + tok.size()) {
                out.kind = Number::Kind::positive;
                out.u = v;
                return true;
            }
        }
    }
    double f = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    // libstdc++ 12 leaves the value at 0 on overflow as on underflow, so tell
    // them apart by the decimal exponent: underflow reads as 0, overflow fails.
    if (r.ec == std::errc::result_out_of_range && (std::abs(f) > 1.0 || decimal_exponent(tok) > 0)) {
        return fail_syntax("number out of range");
    }
    out.kind = Number::Kind::floating;
    out.f = f;
    return true;
}

// Reads a value and drops it, with the full syntax checks, so malformed text inside an ignored
// part still fails. Objects and arrays recurse through the callbacks.
bool Parser::skip_value() {
    const int c = peek();
    switch (c) {
        case kEof:
            return fail_eof("EOF while parsing a value");
        case '"': {
            std::string s;
            return parse_string(s);
        }
        case 't': return parse_literal("true");
        case 'f': return parse_literal("false");
        case 'n': return parse_literal("null");
        case '{':
            return read_object([&](std::string_view) { return skip_value(); });
        case '[':
            return read_array([&](std::size_t) { return skip_value(); });
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                return parse_number(n);
            }
            return fail_syntax("expected value");
    }
}

bool Parser::parse_value(nlohmann::json& out) {
    const int c = peek();
    switch (c) {
        case kEof:
            return fail_eof("EOF while parsing a value");
        case '"': {
            std::string s;
            if (!parse_string(s)) return false;
            out = std::move(s);
            return true;
        }
        case 't':
            // out is set before the word is checked, so after a false return its content means
            // nothing.
            out = true;
            return parse_literal("true");
        case 'f':
            out = false;
            return parse_literal("false");
        case 'n':
            out = nullptr;
            return parse_literal("null");
        case '{': {
            out = nlohmann::json::object();
            return read_object([&](std::string_view key) {
                nlohmann::json v;
                if (!parse_value(v)) return false;
                // A repeated key overwrites the earlier value: the last one wins.
                out[std::string(key)] = std::move(v);
                return true;
            });
        }
        case '[': {
            out = nlohmann::json::array();
            return read_array([&](std::size_t) {
                nlohmann::json v;
                if (!parse_value(v)) return false;
                out.push_back(std::move(v));
                return true;
            });
        }
        default: {
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n;
                if (!parse_number(n)) return false;
                switch (n.kind) {
                    case Number::Kind::negative: out = n.i; break;
                    case Number::Kind::positive: out = n.u; break;
                    case Number::Kind::floating: out = n.f; break;
                }
                return true;
            }
            return fail_syntax("expected value");
        }
    }
}

}  // namespace tavlo::core::json

namespace tavlo::core::json {

// Compares bracket depth with the limit without parsing: [[1]] reaches 2, so it exceeds limit 1
// but not 2. It does not pair bracket kinds or check syntax.
bool nested_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string and
            // brackets in strings stay uncounted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Keeps its own stack rather than recursing, so a very deep value cannot exhaust the call stack
// here. The outermost container has depth 1; a scalar on its own is not counted.
bool value_deeper_than(const nlohmann::json& value, int limit) {
    // The containers still to look into, each with its depth.
    std::vector<std::pair<const nlohmann::json*, int>> todo;
    if (value.is_structured()) todo.emplace_back(&value, 1);
    while (!todo.empty()) {
        // Copied out before pop_back, which destroys the element it came from.
        const auto [v, depth] = todo.back();
        todo.pop_back();
        if (depth > limit) return true;
        for (const auto& child : *v)
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace tavlo::core::json
