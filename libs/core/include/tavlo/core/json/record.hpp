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
// .text(max), .max_length(max), .matching(min, max, pattern), .range(min, max),
// .at_least(min), .min_items(min) and .max_items(max) (the bounds the validation keeps, shown in
// the schema and read back by the validation through max_length_of, range_of,
// max_items_of or bounds_of),
// .schema_ref(name) (the schema of the field's integer values is a reference to
// a named component, e.g. "i64"), .schema_default() (the schema shows the
// member's default initializer). std::optional members are optional keys (null
// and missing are both absent); ThreeState members tell missing, null and set apart.
//
// This header holds the descriptions and the declarations; the codecs of
// records and enumerations, and every in-memory value and schema, are defined
// in record_impl.hpp. A header that describes records lists them once and
// declares them extern after its namespace:
//
//   #define TAVLO_CORE_ORDER_RECORDS(X) X(tavlo::core::order::TaxLine) X(...)
//   TAVLO_CORE_ORDER_RECORDS(TAVLO_JSON_EXTERN)
//
// and one source of the library instantiates the list with record_impl.hpp:
//
//   TAVLO_CORE_ORDER_RECORDS(TAVLO_JSON_INSTANTIATE)
//
// so a source that reads or writes a record compiles none of the machinery.
// A source that builds the value or schema of a container of records
// (to_value of a vector) includes record_impl.hpp.

#include <nlohmann/json_fwd.hpp>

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
#include <type_traits>
#include <utility>
#include <vector>

#include "tavlo/core/json/parser.hpp"
#include "tavlo/core/three_state.hpp"

namespace tavlo::core::json {

class SchemaRegistry;

template <class T>
struct Tag {};

void describe() = delete;  // anchor for argument-dependent lookup

// ---------------------------------------------------------------- descriptions

// What the validation accepts of a field's values, written once in its
// description: the schema shows it and the validation reads it from there
// (bounds_of), so the document cannot name another bound than the one kept.
// Lengths count characters (code points) of the text as the validation sees
// it, after trimming.
struct Bounds {
    std::size_t min_length = 0;
    std::size_t max_length = 0;  // 0: no bound
    bool ranged = false;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::string_view pattern{};  // only where it is exactly what is accepted
    std::size_t max_items = 0;   // of a list; 0: no bound
    std::size_t min_items = 0;   // of a list

    constexpr bool any() const {
        return min_length || max_length || ranged || !pattern.empty() || max_items || min_items;
    }
};

// The inclusive range of a field's integer values.
struct Range {
    std::int64_t minimum;
    std::int64_t maximum;
    constexpr bool holds(std::int64_t v) const { return v >= minimum && v <= maximum; }
};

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
    Bounds bounds{};

    // A text that may not be blank and holds at most max characters.
    constexpr Field text(std::size_t max) const {
        Field f = *this;
        f.bounds.min_length = 1;
        f.bounds.max_length = max;
        return f;
    }
    // A text of at most max characters (blank reads as absent).
    constexpr Field max_length(std::size_t max) const {
        Field f = *this;
        f.bounds.max_length = max;
        return f;
    }
    // A text of min to max characters (max 0: no upper bound) that matches pattern exactly.
    constexpr Field matching(std::size_t min, std::size_t max, std::string_view pattern) const {
        Field f = *this;
        f.bounds.min_length = min;
        f.bounds.max_length = max;
        f.bounds.pattern = pattern;
        return f;
    }
    // Integer values from min to max, both included.
    constexpr Field range(std::int64_t min, std::int64_t max) const {
        Field f = *this;
        f.bounds.ranged = true;
        f.bounds.minimum = min;
        f.bounds.maximum = max;
        return f;
    }

    // A list of at most max elements.
    constexpr Field max_items(std::size_t max) const {
        Field f = *this;
        f.bounds.max_items = max;
        return f;
    }
    // A list of at least min elements.
    constexpr Field min_items(std::size_t min) const {
        Field f = *this;
        f.bounds.min_items = min;
        return f;
    }
    // Integer values of at least min.
    constexpr Field at_least(std::int64_t min) const { return range(min, std::numeric_limits<std::int64_t>::max()); }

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

namespace detail {

// The fields of a record as one flat aggregate: a base per field, told apart
// by its position (a std::tuple would nest one level per field).
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};

template <class Seq, class... Fs>
struct FieldPack;

template <std::size_t... I, class... Fs>
struct FieldPack<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    template <class Fn>
    constexpr void each(Fn&& fn) const {
        (fn(static_cast<const FieldSlot<I, Fs>&>(*this).field), ...);
    }
};

}  // namespace detail

template <class T, class... Fs>
struct RecordDesc {
    using Type = T;
    std::string_view name;
    detail::FieldPack<std::index_sequence_for<Fs...>, Fs...> fields;
    std::string_view desc{};
    // JSON Schema keywords (as JSON text) for a rule across fields that the
    // validation keeps, e.g. a field required by another's value.
    std::string_view rule{};

    static constexpr std::size_t size = sizeof...(Fs);

    constexpr RecordDesc description(std::string_view d) const {
        RecordDesc r = *this;
        r.desc = d;
        return r;
    }
    constexpr RecordDesc schema_rule(std::string_view json) const {
        RecordDesc r = *this;
        r.rule = json;
        return r;
    }
};

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
    return RecordDesc<T, Fs...>{name, {{fields}...}};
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

// ---------------------------------------------------------------- bounds

namespace detail {

template <class P>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
    using Owner = T;
    using Member = M;
};

template <auto P>
consteval Bounds find_bounds() {
    using Of = MemberOf<decltype(P)>;
    Bounds out{};
    bool found = false;
    desc_of<typename Of::Owner>.fields.each([&](const auto& f) {
        if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, typename Of::Member>) {
            if (f.member == P) {
                out = f.bounds;
                found = true;
            }
        }
    });
    if (!found) throw "the member is no field of its record's description";
    return out;
}

}  // namespace detail

// The bounds that a member's field carries in its record's description.
template <auto P>
inline constexpr Bounds bounds_of = detail::find_bounds<P>();

// The longest text the member's field accepts; a field without one does not compile.
template <auto P>
inline constexpr std::size_t max_length_of = [] {
    static_assert(bounds_of<P>.max_length > 0, "the field's description gives no .text(), .max_length() or .matching()");
    return bounds_of<P>.max_length;
}();

// The longest list the member's field accepts; a field without one does not compile.
template <auto P>
inline constexpr std::size_t max_items_of = [] {
    static_assert(bounds_of<P>.max_items > 0, "the field's description gives no .max_items()");
    return bounds_of<P>.max_items;
}();

// The range of the member's field; a field without one does not compile.
template <auto P>
inline constexpr Range range_of = [] {
    static_assert(bounds_of<P>.ranged, "the field's description gives no .range()");
    return Range{bounds_of<P>.minimum, bounds_of<P>.maximum};
}();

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
// A key and its colon.
void write_key(std::string& out, std::string_view key);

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

// ---------------------------------------------------------------- codecs

// Codec<T>: read, write, to_value and the inline schema of one value type.
// `presence` tells the record machinery how a missing key is treated. Reading
// and writing of scalars and containers are here; their values and schemas,
// and everything of records and enumerations, are in record_impl.hpp.
enum class Presence { required, optional, three_state };

template <class T>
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
    static nlohmann::json to_value(const std::string& v);
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&);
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
    static nlohmann::json to_value(bool v);
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&);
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

// "invalid type: floating point `1.5`, expected i64"
bool fail_integer_floating(Parser& p, double f, std::string_view expected);

template <class I>
struct IntegerCodec {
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
        return fail_integer_floating(p, n.f, integer_name<I>());
    }
    static void write(std::string& out, I v) { write_integer(out, v); }
    static nlohmann::json to_value(I v);
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts);
};

template <> struct Codec<signed char> : IntegerCodec<signed char> {};
template <> struct Codec<unsigned char> : IntegerCodec<unsigned char> {};
template <> struct Codec<short> : IntegerCodec<short> {};
template <> struct Codec<unsigned short> : IntegerCodec<unsigned short> {};
template <> struct Codec<int> : IntegerCodec<int> {};
template <> struct Codec<unsigned> : IntegerCodec<unsigned> {};
template <> struct Codec<long> : IntegerCodec<long> {};
template <> struct Codec<unsigned long> : IntegerCodec<unsigned long> {};
template <> struct Codec<long long> : IntegerCodec<long long> {};
template <> struct Codec<unsigned long long> : IntegerCodec<unsigned long long> {};

template <>
struct Codec<nlohmann::json> {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, nlohmann::json& out) { return p.parse_value(out); }
    static void write(std::string& out, const nlohmann::json& v);
    static nlohmann::json to_value(const nlohmann::json& v);
    static nlohmann::json schema(SchemaRegistry&, const SchemaOpts&);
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
    static nlohmann::json to_value(const std::optional<T>& v);
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts);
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
    static nlohmann::json to_value(const ThreeState<T>& v);
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts);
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
    static nlohmann::json to_value(const std::vector<T>& v);
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts);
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
    static nlohmann::json to_value(const std::map<std::string, T>& v);
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts& opts);
};

// Enumerations and records: everything is defined in record_impl.hpp and
// instantiated once per library. The members live in a plain class template
// (g++ 12 gives members of a constrained partial specialization internal
// linkage, which would break the one instantiation per library).
template <class T>
struct DescribedCodec {
    static constexpr Presence presence = Presence::required;
    static bool read(Parser& p, T& out);
    static void write(std::string& out, const T& v);
    static nlohmann::json to_value(const T& v);
    // A reference to T's component, which it registers.
    static nlohmann::json schema(SchemaRegistry& reg, const SchemaOpts&);
    // T's component schema; a record registers the components it refers to in refs.
    static nlohmann::json component(SchemaRegistry& refs);
};

template <DescribedEnum E>
struct Codec<E> : DescribedCodec<E> {};

template <DescribedRecord T>
struct Codec<T> : DescribedCodec<T> {};

// ---------------------------------------------------------------- entry points

namespace detail {
// The compact text of a value, for reading it back as a record.
std::string buffered_text(const nlohmann::json& v);
}  // namespace detail

// Appends T's component schema, then the components it refers to directly,
// then what each of those registers in turn.
template <class T>
void register_schema(SchemaRegistry& reg);

// The inline schema of a value of type T (a reference for records and enumerations).
template <class T>
nlohmann::json schema_of(SchemaRegistry& reg);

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

// The in-memory value (a nlohmann::json): the same keys and values, object
// keys sorted. A caller includes <nlohmann/json.hpp> to use it.
template <class T>
auto to_value(const T& v) -> decltype(Codec<T>::to_value(v)) {
    return Codec<T>::to_value(v);
}

// Reads a record back from an in-memory value (for example a stored payload).
template <class T>
std::expected<T, ReadError> from_value(const nlohmann::json& v) {
    // Refused before it is written out: the writer recurses.
    if (value_deeper_than(v)) {
        ReadError e;
        e.message = "recursion limit exceeded";
        return std::unexpected(std::move(e));
    }
    const std::string text = detail::buffered_text(v);
    Parser p(text);
    p.set_buffered();
    T out{};
    if (!Codec<T>::read(p, out) || !p.finish()) return std::unexpected(p.take_error());
    return out;
}

}  // namespace tavlo::core::json

// Declares, beside a record or enumeration, that its codec and schema are
// instantiated once in its library (TAVLO_JSON_INSTANTIATE in one source).
// Use at global scope with the qualified name.
#define TAVLO_JSON_EXTERN(T)                                       \
    extern template struct ::tavlo::core::json::DescribedCodec<T>; \
    extern template void ::tavlo::core::json::register_schema<T>( \
        ::tavlo::core::json::SchemaRegistry&);
