#pragma once

// Records described once. A record's description lists its JSON names and
// field options; from it follow the reader, the compact writer (declared
// order), the in-memory value (sorted keys) and the component schema.
//
//   constexpr auto describe(json::Tag<TaxLine>) {
//       return json::record<TaxLine>("TaxLine",
//           json::field("taxRateId", &TaxLine::tax_rate_id),
//           json::field("taxCents", &TaxLine::tax_cents).description("Tax of this rate, in cents."));
//   }
//
// The description is found by argument-dependent lookup, so it lives beside
// the record in the record's own namespace. Enumerations are described with
// json::enumeration<E>("Name", "first", "second", ...) and must number their
// values 0, 1, 2 ... in the same order.
//
// Field options: .defaulted() (a missing key keeps the member's default, null is
// refused; in the array form a trailing element may be left off), .flatten()
// (a nested record whose keys stand at this level), .description(text),
// .ref_description(text) (an optional reference carries the text on its $ref),
// .schema_ref(name) (the schema of the field's integer values is a reference to
// a named component, e.g. "i64"), .schema_default() (the schema shows the
// member's default initializer). std::optional members are optional keys (null
// and missing are both absent); ThreeState members tell missing, null and set apart.

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavlo/core/json/parser.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/three_state.hpp"

namespace tavlo::core::json {

template <class T>
struct Tag {};

void describe() = delete;  // anchor for argument-dependent lookup

// ---------------------------------------------------------------- descriptions

template <class T, class M>
struct Field {
    using Owner = T;
    using Member = M;

    std::string_view name;
    M T::*member;
    bool is_defaulted = false;
    bool is_flatten = false;
    bool shows_default = false;
    std::string_view desc{};
    std::string_view ref{};
    bool is_desc_on_ref = false;

    constexpr Field defaulted() const {
        Field f = *this;
        f.is_defaulted = true;
        return f;
    }
    constexpr Field flatten() const {
        Field f = *this;
        f.is_flatten = true;
        return f;
    }
    constexpr Field description(std::string_view d) const {
        Field f = *this;
        f.desc = d;
        return f;
    }
    // For an optional nested record or enumeration: the description goes on
    // the reference alternative of the oneOf instead of beside the oneOf.
    constexpr Field ref_description(std::string_view d) const {
        Field f = *this;
        f.desc = d;
        f.is_desc_on_ref = true;
        return f;
    }
    constexpr Field schema_ref(std::string_view r) const {
        Field f = *this;
        f.ref = r;
        return f;
    }
    // The schema names the member's default initializer as "default".
    constexpr Field schema_default() const {
        Field f = *this;
        f.shows_default = true;
        return f;
    }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member};
}

// A nested record whose keys stand at the level of the enclosing object.
template <class T, class M>
constexpr Field<T, M> flattened(M T::*member) {
    Field<T, M> f{"", member};
    f.is_flatten = true;
    return f;
}

template <class T, class... Fs>
struct RecordDesc {
    using Type = T;
    std::string_view name;
    std::tuple<Fs...> fields;
    std::string_view desc{};

    static constexpr std::size_t size = sizeof...(Fs);

    constexpr RecordDesc description(std::string_view d) const {
        RecordDesc r = *this;
        r.desc = d;
        return r;
    }
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDesc<T, Fs...>{name, std::tuple<Fs...>(fields...)};
}

template <class E, std::size_t N>
struct EnumDesc {
    using Type = E;
    std::string_view name;
    std::array<std::string_view, N> values;
    std::string_view desc{};

    constexpr EnumDesc description(std::string_view d) const {
        EnumDesc e = *this;
        e.desc = d;
        return e;
    }
};

template <class E, class... S>
constexpr EnumDesc<E, sizeof...(S)> enumeration(std::string_view name, S... values) {
    return EnumDesc<E, sizeof...(S)>{name, {std::string_view(values)...}};
}

template <class D>
struct is_record_desc : std::false_type {};
template <class T, class... Fs>
struct is_record_desc<RecordDesc<T, Fs...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};

template <class T>
concept Described = requires { describe(Tag<T>{}); };
template <class T>
concept DescribedRecord = Described<T> && is_record_desc<decltype(describe(Tag<T>{}))>::value;
template <class T>
concept DescribedEnum = Described<T> && is_enum_desc<decltype(describe(Tag<T>{}))>::value;

template <class T>
inline constexpr auto desc_of = describe(Tag<T>{});

// ---------------------------------------------------------------- enumerations

// The text of an enumeration value.
template <DescribedEnum E>
constexpr std::string_view enum_text(E v) {
    return desc_of<E>.values[static_cast<std::size_t>(v)];
}

// The value for an exact text, nullopt for any other text.
template <DescribedEnum E>
constexpr std::optional<E> enum_parse(std::string_view s) {
    const auto& vals = desc_of<E>.values;
    for (std::size_t i = 0; i < vals.size(); ++i) {
        if (vals[i] == s) return static_cast<E>(i);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- writing helpers

void write_string(std::string& out, std::string_view s);

template <class I>
void write_integer(std::string& out, I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Options passed from a field to the schema of its values.
struct SchemaOpts {
    std::string_view ref{};  // integer values refer to this named component
};

// Schema of a named component that a field may refer to with .schema_ref().
nlohmann::json named_schema(std::string_view name);
// A reference property; registers the named component.
nlohmann::json ref_to_named(SchemaRegistry& reg, std::string_view name);

// Makes a property schema nullable: a type list with "null", or a oneOf of the
// reference and the null schema.
nlohmann::json nullable(nlohmann::json schema);

// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t n);

// ---------------------------------------------------------------- codecs

// Codec<T>: read, write, to_value and the inline schema of one value type.
// `kind` tells the record machinery how a missing key is treated.
enum class Presence { required, optional, three_state };

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, std::string& out) {
        if (p.peek() != '"') return p.fail_invalid_type("a string");
        out.clear();
        return p.parse_string(out);
    }
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
    static nlohmann::json to_value(const std::string& v) { return v; }
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&) { return {{"type", "string"}}; }
};

template <>
struct Codec<bool> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, bool& out) {
        const int c = p.peek();
        if (c == 't') {
            out = true;
            return p.parse_literal("true");
        }
        if (c == 'f') {
            out = false;
            return p.parse_literal("false");
        }
        return p.fail_invalid_type("a boolean");
    }
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
    static nlohmann::json to_value(bool v) { return v; }
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&) { return {{"type", "boolean"}}; }
};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else return "u8";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, I& out) {
        const int c = p.peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return p.fail_invalid_type(integer_name<I>());
        Number n;
        if (!p.parse_number(n)) return false;
        auto out_of_range = [&] {
            return p.fail_data("invalid value: integer `" + n.text + "`, expected " +
                               std::string(integer_name<I>()));
        };
        switch (n.kind) {
            case Number::Kind::negative:
                if constexpr (std::is_signed_v<I>) {
                    if (n.i < std::numeric_limits<I>::min()) return out_of_range();
                    out = static_cast<I>(n.i);
                    return true;
                } else {
                    return out_of_range();
                }
            case Number::Kind::positive:
                if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return out_of_range();
                out = static_cast<I>(n.u);
                return true;
            case Number::Kind::floating:
                break;
        }
        // Fractions and exponents are refused even when their value is whole.
        std::string f;
        {
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, n.f);
            f.assign(buf, r.ptr);
            if (f.find_first_of(".e") == std::string::npos) f += ".0";
        }
        return p.fail_data("invalid type: floating point `" + f + "`, expected " + std::string(integer_name<I>()));
    }
    static void write(std::string& out, I v) { write_integer(out, v); }
    static nlohmann::json to_value(I v) { return v; }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts) {
        if (!opts.ref.empty()) return ref_to_named(reg, opts.ref);
        nlohmann::json s = {{"type", "integer"}};
        if constexpr (sizeof(I) == 8) s["format"] = "int64";
        else s["format"] = "int32";
        if constexpr (std::is_unsigned_v<I>) s["minimum"] = 0;
        return s;
    }
};

template <>
struct Codec<nlohmann::json> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, nlohmann::json& out) { return p.parse_value(out); }
    static void write(std::string& out, const nlohmann::json& v) {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    static nlohmann::json to_value(const nlohmann::json& v) { return v; }
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&) { return nlohmann::json::object(); }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr Presence presence = Presence::optional;
    static bool read(Parser& p, std::optional<T>& out) {
        if (p.peek() == 'n') {
            out.reset();
            return p.parse_literal("null");
        }
        T v{};
        if (!Codec<T>::read(p, v)) return false;
        out = std::move(v);
        return true;
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v) Codec<T>::write(out, *v);
        else out += "null";
    }
    static nlohmann::json to_value(const std::optional<T>& v) {
        return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr);
    }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts) {
        return nullable(Codec<T>::schema(reg, opts));
    }
};

template <class T>
struct Codec<ThreeState<T>> {
    static constexpr Presence presence = Presence::three_state;
    static bool read(Parser& p, ThreeState<T>& out) {
        if (p.peek() == 'n') {
            out = ThreeState<T>::cleared();
            return p.parse_literal("null");
        }
        T v{};
        if (!Codec<T>::read(p, v)) return false;
        out = ThreeState<T>::set(std::move(v));
        return true;
    }
    static void write(std::string& out, const ThreeState<T>& v) {
        if (v.is_set()) Codec<T>::write(out, v.value());
        else out += "null";
    }
    static nlohmann::json to_value(const ThreeState<T>& v) {
        return v.is_set() ? Codec<T>::to_value(v.value()) : nlohmann::json(nullptr);
    }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts) {
        return nullable(Codec<T>::schema(reg, opts));
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, std::vector<T>& out) {
        if (p.peek() != '[') return p.fail_invalid_type("a sequence");
        out.clear();
        return p.read_array([&](std::size_t i) {
            p.push_index(i);
            T v{};
            const bool ok = Codec<T>::read(p, v);
            if (ok) out.push_back(std::move(v));
            p.pop();
            return ok;
        });
    }
    static void write(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            Codec<T>::write(out, v[i]);
        }
        out += ']';
    }
    static nlohmann::json to_value(const std::vector<T>& v) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& x : v) a.push_back(Codec<T>::to_value(x));
        return a;
    }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts) {
        return {{"type", "array"}, {"items", Codec<T>::schema(reg, opts)}};
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, std::map<std::string, T>& out) {
        if (p.peek() != '{') return p.fail_invalid_type("a map");
        out.clear();
        return p.read_object([&](std::string_view key) {
            p.push_key(key);
            T v{};
            const bool ok = Codec<T>::read(p, v);
            if (ok) out.insert_or_assign(std::string(key), std::move(v));
            p.pop();
            return ok;
        });
    }
    static void write(std::string& out, const std::map<std::string, T>& v) {
        out += '{';
        bool first = true;
        for (const auto& [k, x] : v) {
            if (!first) out += ',';
            first = false;
            write_string(out, k);
            out += ':';
            Codec<T>::write(out, x);
        }
        out += '}';
    }
    static nlohmann::json to_value(const std::map<std::string, T>& v) {
        nlohmann::json o = nlohmann::json::object();
        for (const auto& [k, x] : v) o[k] = Codec<T>::to_value(x);
        return o;
    }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts) {
        return {{"type", "object"}, {"additionalProperties", Codec<T>::schema(reg, opts)}};
    }
};

template <class T>
void register_schema(SchemaRegistry& reg);

template <DescribedEnum E>
struct Codec<E> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, E& out) {
        const int c = p.peek();
        if (c == '{') return read_tagged(p, out);
        if (c != '"') return p.fail_invalid_type("variant identifier");
        std::string s;
        if (!p.parse_string(s)) return false;
        return pick(p, s, out);
    }
    static bool pick(Parser& p, const std::string& s, E& out) {
        if (auto v = enum_parse<E>(s)) {
            out = *v;
            return true;
        }
        const auto& vals = desc_of<E>.values;
        return p.fail_data(unknown_variant(s, vals.data(), vals.size()));
    }
    // The one-key object form {"value":null}; inside flattened keys {} may stand for the null.
    static bool read_tagged(Parser& p, E& out) {
        if (!p.enter()) return false;
        p.bump();
        int c = p.peek();
        if (c == Parser::kEof) return p.fail_eof("EOF while parsing a value");
        if (c != '"') return p.fail_syntax("key must be a string");
        std::string key;
        if (!p.parse_string(key) || !pick(p, key, out)) return false;
        c = p.peek();
        if (c != ':') return c == Parser::kEof ? p.fail_eof("EOF while parsing a value") : p.fail_syntax("expected `:`");
        p.bump();
        c = p.peek();
        if (c == 'n') {
            if (!p.parse_literal("null")) return false;
        } else if (c == '{' && p.in_flattened()) {
            p.bump();
            if (p.peek() != '}') return p.fail_invalid_type("unit variant");
            p.bump();
        } else {
            return p.fail_invalid_type("unit variant");
        }
        c = p.peek();
        if (c != '}') return c == Parser::kEof ? p.fail_eof("EOF while parsing an object") : p.fail_syntax("expected `}`");
        p.bump();
        p.leave();
        return true;
    }
    static void write(std::string& out, E v) { write_string(out, enum_text(v)); }
    static nlohmann::json to_value(E v) { return std::string(enum_text(v)); }
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts&) {
        register_schema<E>(reg);
        return {{"$ref", schema_ref(desc_of<E>.name)}};
    }
    static nlohmann::json component() {
        constexpr auto d = desc_of<E>;
        nlohmann::json s = {{"type", "string"}};
        nlohmann::json vals = nlohmann::json::array();
        for (auto v : d.values) vals.push_back(std::string(v));
        s["enum"] = vals;
        if (!d.desc.empty()) s["description"] = std::string(d.desc);
        return s;
    }
};

// ---------------------------------------------------------------- records

namespace detail {

template <class D, class F>
constexpr void for_each_field(const D& d, F&& f) {
    std::apply([&](const auto&... fs) { (f(fs), ...); }, d.fields);
}

template <class T>
constexpr std::size_t flat_count();

template <class Fd>
constexpr std::size_t field_width(const Fd& f) {
    if constexpr (DescribedRecord<typename Fd::Member>) {
        if (f.is_flatten) return flat_count<typename Fd::Member>();
    }
    return 1;
}

template <class T>
constexpr std::size_t flat_count() {
    std::size_t n = 0;
    for_each_field(desc_of<T>, [&](const auto& f) { n += field_width(f); });
    return n;
}

template <class T>
constexpr bool has_flatten() {
    bool any = false;
    for_each_field(desc_of<T>, [&](const auto& f) { any = any || f.is_flatten; });
    return any;
}

template <class Fd>
constexpr bool field_required(const Fd& f) {
    return !f.is_flatten && !f.is_defaulted && Codec<typename Fd::Member>::presence == Presence::required;
}

// Reads the value of `key` into the field that claims it (own fields first,
// then flattened records). found is set when some field claimed the key.
template <class T>
bool read_key(Parser& p, T& out, std::string_view key, bool* seen, bool& found) {
    bool ok = true;
    std::size_t offset = 0;
    for_each_field(desc_of<T>, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (found || !ok) return;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) {
                p.enter_flattened();
                ok = read_key<M>(p, out.*(f.member), key, seen + offset, found);
                p.leave_flattened();
            }
            offset += field_width(f);
            return;
        }
        if (f.name == key) {
            found = true;
            if (seen[offset]) {
                ok = p.fail_data("duplicate field `" + std::string(key) + "`");
                return;
            }
            seen[offset] = true;
            p.push_key(key);
            ok = Codec<M>::read(p, out.*(f.member));
            p.pop();
        }
        offset += 1;
    });
    return ok;
}

// The first required field, in declared order, that was not seen.
template <class T>
std::string_view first_missing(const bool* seen) {
    std::string_view missing{};
    std::size_t offset = 0;
    for_each_field(desc_of<T>, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (!missing.empty()) return;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) missing = first_missing<M>(seen + offset);
            offset += field_width(f);
            return;
        }
        if (!seen[offset] && field_required(f)) missing = f.name;
        offset += 1;
    });
    return missing;
}

template <class T>
bool read_record_object(Parser& p, T& out) {
    std::array<bool, flat_count<T>() + 1> seen{};
    const bool ok = p.read_object([&](std::string_view key) {
        bool found = false;
        if (!read_key<T>(p, out, key, seen.data(), found)) return false;
        if (!found) return p.skip_value();
        return true;
    });
    if (!ok) return false;
    if (auto m = first_missing<T>(seen.data()); !m.empty()) {
        return p.fail_data("missing field `" + std::string(m) + "`");
    }
    return true;
}

template <class T>
bool read_record_array(Parser& p, T& out) {
    constexpr auto d = desc_of<T>;
    constexpr std::size_t k = d.size;
    if (!p.enter()) return false;
    p.bump();  // '['
    bool ok = true;
    bool ended = false;
    std::size_t index = 0;
    std::size_t got = 0;  // elements present when the array ended early
    for_each_field(d, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (!ok) return;
        if (!ended) {
            int c = p.peek();
            if (index > 0 && c == ',') {
                p.bump();
                c = p.peek();
                if (c == ']') {
                    ok = p.fail_syntax("trailing comma");
                    return;
                }
            } else if (c == ']') {
                ended = true;
                got = index;
            } else if (index > 0) {
                ok = c == Parser::kEof ? p.fail_eof("EOF while parsing a list") : p.fail_syntax("expected `,` or `]`");
                return;
            }
        }
        if (ended) {
            if (!f.is_defaulted) {
                ok = p.fail_data("invalid length " + std::to_string(got) + ", expected struct " +
                                 std::string(d.name) + " with " + std::to_string(k) +
                                 (k == 1 ? " element" : " elements"));
            }
            ++index;
            return;
        }
        p.push_index(index);
        ok = Codec<M>::read(p, out.*(f.member));
        p.pop();
        ++index;
    });
    if (!ok) return false;
    const int c = p.peek();
    if (c == ']') {
        p.bump();
        p.leave();
        return true;
    }
    if (c == ',') {
        // A surplus element in text is a malformed body; in a value already parsed
        // (from_value) the rest is read so that the error names the whole length.
        if (!p.buffered()) {
            p.bump();
            if (p.peek() == ']') return p.fail_syntax("trailing comma");
            return p.fail_syntax("trailing characters");
        }
        std::size_t length = index;
        while (p.peek() == ',') {
            p.bump();
            const int n = p.peek();
            if (n == ']') return p.fail_syntax("trailing comma");
            if (n == Parser::kEof) return p.fail_eof("EOF while parsing a list");
            if (!p.skip_value()) return false;
            ++length;
        }
        const int e = p.peek();
        if (e == ']') {
            p.bump();
            return p.fail_data("invalid length " + std::to_string(length) + ", expected fewer elements in array");
        }
        if (e == Parser::kEof) return p.fail_eof("EOF while parsing a list");
        return p.fail_syntax("expected `,` or `]`");
    }
    if (c == Parser::kEof) return p.fail_eof("EOF while parsing a list");
    return p.fail_syntax("trailing characters");
}

template <class T>
void write_fields(std::string& out, const T& v, bool& first) {
    for_each_field(desc_of<T>, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) write_fields(out, v.*(f.member), first);
            return;
        }
        // A missing patch field stays missing: null would read back as cleared.
        if constexpr (Codec<M>::presence == Presence::three_state) {
            if ((v.*(f.member)).is_missing()) return;
        }
        if (!first) out += ',';
        first = false;
        write_string(out, f.name);
        out += ':';
        Codec<M>::write(out, v.*(f.member));
    });
}

template <class T>
void value_fields(nlohmann::json& obj, const T& v) {
    for_each_field(desc_of<T>, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) value_fields(obj, v.*(f.member));
            return;
        }
        if constexpr (Codec<M>::presence == Presence::three_state) {
            if ((v.*(f.member)).is_missing()) return;
        }
        obj[std::string(f.name)] = Codec<M>::to_value(v.*(f.member));
    });
}

template <class T>
nlohmann::json record_component(SchemaRegistry& refs) {
    constexpr auto d = desc_of<T>;
    nlohmann::json props = nlohmann::json::object();
    nlohmann::json required = nlohmann::json::array();
    nlohmann::json all_of = nlohmann::json::array();
    for_each_field(d, [&](const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) {
                Codec<M>::schema(refs, SchemaOpts{});
                all_of.push_back({{"$ref", schema_ref(desc_of<M>.name)}});
            }
            return;
        }
        nlohmann::json s = Codec<M>::schema(refs, SchemaOpts{f.ref});
        if (!f.desc.empty()) {
            if (f.is_desc_on_ref && s.contains("oneOf")) s["oneOf"][0]["description"] = std::string(f.desc);
            else s["description"] = std::string(f.desc);
        }
        if (f.shows_default) s["default"] = Codec<M>::to_value(T{}.*(f.member));
        props[std::string(f.name)] = std::move(s);
        if (field_required(f)) required.push_back(std::string(f.name));
    });
    refs.flush_nested();
    nlohmann::json own = {{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) own["required"] = std::move(required);
    nlohmann::json out;
    if (all_of.empty()) {
        out = std::move(own);
    } else {
        all_of.push_back(std::move(own));
        out = {{"allOf", std::move(all_of)}};
    }
    if (!d.desc.empty()) out["description"] = std::string(d.desc);
    return out;
}

}  // namespace detail

template <DescribedRecord T>
struct Codec<T> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, T& out) {
        const int c = p.peek();
        if (c == '{') return detail::read_record_object(p, out);
        if constexpr (!detail::has_flatten<T>()) {
            if (c == '[') return detail::read_record_array(p, out);
        }
        return p.fail_invalid_type("struct " + std::string(desc_of<T>.name));
    }
    static void write(std::string& out, const T& v) {
        out += '{';
        bool first = true;
        detail::write_fields(out, v, first);
        out += '}';
    }
    static nlohmann::json to_value(const T& v) {
        nlohmann::json obj = nlohmann::json::object();
        detail::value_fields(obj, v);
        return obj;
    }
    // Appends this record as a direct reference; what it registers in turn
    // follows once the referring record has listed all its direct references.
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts&) {
        SchemaRegistry nested;
        nlohmann::json s = component(nested);
        reg.append_with_nested(desc_of<T>.name, std::move(s), nested);
        return {{"$ref", schema_ref(desc_of<T>.name)}};
    }
    static nlohmann::json component(SchemaRegistry& refs) { return detail::record_component<T>(refs); }
};

// ---------------------------------------------------------------- entry points

// Appends T's component schema, then the components it refers to directly,
// then what each of those registers in turn.
template <class T>
void register_schema(SchemaRegistry& reg) {
    if constexpr (DescribedEnum<T>) {
        reg.append(desc_of<T>.name, Codec<T>::component());
    } else {
        static_assert(DescribedRecord<T>, "register_schema needs a described record or enumeration");
        SchemaRegistry refs;
        nlohmann::json s = Codec<T>::component(refs);
        reg.append(desc_of<T>.name, std::move(s));
        for (const auto& [name, schema] : refs.entries()) reg.append(name, schema);
    }
}

// Reads one JSON value of type T from the whole text.
template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
    Parser p(text);
    T out{};
    if (!Codec<T>::read(p, out) || !p.finish()) return std::unexpected(p.take_error());
    return out;
}

// The compact JSON text: keys in declared order, every key every time except a
// missing three-state field.
template <class T>
std::string write_json(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

// The in-memory value: the same keys and values, object keys sorted.
template <class T>
nlohmann::json to_value(const T& v) {
    return Codec<T>::to_value(v);
}

// Reads a record back from an in-memory value (for example a stored payload).
template <class T>
std::expected<T, ReadError> from_value(const nlohmann::json& v) {
    const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Parser p(text);
    p.set_buffered();
    T out{};
    if (!Codec<T>::read(p, out) || !p.finish()) return std::unexpected(p.take_error());
    return out;
}

// The inline schema of a value of type T (a reference for records and enumerations).
template <class T>
nlohmann::json schema_of(SchemaRegistry& reg) {
    nlohmann::json s = Codec<T>::schema(reg, SchemaOpts{});
    reg.flush_nested();
    return s;
}

}  // namespace tavlo::core::json
