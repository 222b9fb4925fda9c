#include "tavlo/core/json/record_impl.hpp"

#include <cstring>

namespace tavlo::core::json {

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Keys and most values need no escape: they are copied quoted in one
    // write, which every answer does for each of its keys and texts.
    std::size_t clean = 0;
    while (clean < s.size()) {
        const auto c = static_cast<unsigned char>(s[clean]);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++clean;
    }
    if (clean == s.size()) {
        const std::size_t at = out.size();
        out.append(s.size() + 2, '"');
        if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
        return;
    }
    out += '"';
    // Runs of characters that need no escape are appended whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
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
