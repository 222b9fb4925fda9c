#include "tavlo/core/json/record_impl.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

namespace tavlo::core::json {

namespace {

// Whether any of the 8 bytes of w may need an escape (below 0x20, '"' or
// '\\'). It can answer yes for a block that needs none, never no for one
// that does: a yes only sends the block through the byte-wise path.
bool may_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t high = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    return (((w - ones * 0x20) | (quote - ones) | (slash - ones)) & ~w & high) != 0;
}

}  // namespace

namespace {

// The place of the first character of s that needs an escape, or s.size().
std::size_t first_escape(std::string_view s) {
    const char* const p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (may_escape(w)) break;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
    }
    return n;
}

// s quoted, then `tail` (none, or the colon after a key), in one placement.
void append_quoted(std::string& out, std::string_view s, std::string_view tail) {
    // resize, not resize_and_overwrite: g++ 12's library records the exact
    // size asked as the capacity, so that every later call grows anew.
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2 + tail.size());
    char* d = out.data() + at;
    *d++ = '"';
    // An empty view's data may be null, which memcpy must not be given.
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    d += s.size();
    *d++ = '"';
    if (!tail.empty()) std::memcpy(d, tail.data(), tail.size());
}

// From `from` on (the first character that needs an escape), the escaped rest.
void write_escaped(std::string& out, std::string_view s, std::size_t from) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    out.append(s.data(), from);
    std::size_t run = from;
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace

// Most texts (ids, names, keys) need no escape: they are found so a word at
// a time and placed whole.
void write_string(std::string& out, std::string_view s) {
    const std::size_t from = first_escape(s);
    if (from == s.size()) return append_quoted(out, s, {});
    write_escaped(out, s, from);
}

void write_key(std::string& out, std::string_view key) {
    const std::size_t from = first_escape(key);
    if (from == key.size()) return append_quoted(out, key, ":");
    write_escaped(out, key, from);
    out += ':';
}

nlohmann::json named_schema(std::string_view name) {
    if (name == "i64") return {{"type", "integer"}, {"format", "int64"}};
    return nlohmann::json::object();
}

nlohmann::json ref_to_named(SchemaRegistry& reg, std::string_view name) {
    reg.append(name, named_schema(name));
    return {{"$ref", schema_ref(name)}};
}

nlohmann::json nullable(nlohmann::json schema) {
    if (schema.contains("$ref") || schema.contains("oneOf") || schema.contains("allOf") || !schema.contains("type")) {
        nlohmann::json out;
        out["oneOf"] = nlohmann::json::array({std::move(schema), {{"type", "null"}}});
        return out;
    }
    auto& type = schema["type"];
    if (type.is_string()) {
        type = nlohmann::json::array({type.get<std::string>(), "null"});
    } else if (type.is_array()) {
        bool has_null = false;
        for (const auto& t : type) has_null = has_null || t == "null";
        if (!has_null) type.push_back("null");
    }
    return schema;
}

// What the validation refuses in a stored text (text::flaw): control
// characters and the marks that turn the text around them; an optional text
// (a note) may break lines. A text that may not be blank also needs one
// character that is not white space.
static std::string spelled_pattern(bool not_blank) {
    const std::string marks = "\\u007f-\\u009f\\u061c\\u200e\\u200f\\u202a-\\u202e\\u2066-\\u2069";
    if (!not_blank) return "^[^\\u0000-\\u0008\\u000b\\u000c\\u000e-\\u001f" + marks + "]*$";
    const std::string c = "\\u0000-\\u001f" + marks;
    return "^[^" + c + "]*[^\\s" + c + "][^" + c + "]*$";
}

void add_bounds(nlohmann::json& schema, const Bounds& b) {
    nlohmann::json* s = &schema;
    if (s->contains("oneOf")) s = &(*s)["oneOf"][0];
    if (b.min_items) (*s)["minItems"] = b.min_items;
    if (b.max_items) (*s)["maxItems"] = b.max_items;
    if (s->contains("items")) s = &(*s)["items"];
    if (b.min_length) (*s)["minLength"] = b.min_length;
    if (b.max_length) (*s)["maxLength"] = b.max_length;
    if (!b.pattern.empty()) (*s)["pattern"] = std::string(b.pattern);
    else if (b.max_length) (*s)["pattern"] = spelled_pattern(b.min_length > 0);
    if (b.ranged) {
        (*s)["minimum"] = b.minimum;
        if (b.maximum != std::numeric_limits<std::int64_t>::max()) (*s)["maximum"] = b.maximum;
    }
}

std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t n) {
    std::string out = "unknown variant `";
    out += got;
    out += "`, expected ";
    if (n == 0) return out + "nothing";
    if (n == 1) return out + "`" + std::string(names[0]) + "`";
    if (n == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

nlohmann::json Codec<std::string>::to_value(const std::string& v) { return v; }
nlohmann::json Codec<std::string>::schema(SchemaRegistry&, const SchemaOpts&) { return {{"type", "string"}}; }

nlohmann::json Codec<bool>::to_value(bool v) { return v; }
nlohmann::json Codec<bool>::schema(SchemaRegistry&, const SchemaOpts&) { return {{"type", "boolean"}}; }

void Codec<nlohmann::json>::write(std::string& out, const nlohmann::json& v) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
nlohmann::json Codec<nlohmann::json>::to_value(const nlohmann::json& v) { return v; }
nlohmann::json Codec<nlohmann::json>::schema(SchemaRegistry&, const SchemaOpts&) { return nlohmann::json::object(); }

bool fail_integer_floating(Parser& p, double f, std::string_view expected) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string text(buf, r.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return p.fail_data("invalid type: floating point `" + text + "`, expected " + std::string(expected));
}

namespace detail {
std::string buffered_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace detail

}  // namespace tavlo::core::json
