/*
 * Turns a type's description into four results: a value read from JSON text, compact text, a
 * nlohmann::json value and a component schema. DescribedCodec picks the enumeration or the record
 * path; the record path visits the fields in declared order and calls the Codec of each member's
 * type, so nested records come back through DescribedCodec. Reading works on one shared Parser,
 * and a false result is passed straight up while the error stays in the parser. Flattened records
 * continue in the state of the enclosing record: its seen flags, its comma flag or its object.
 * Schemas gather the components they refer to in a SchemaRegistry, direct references before nested
 * ones.
 */
#pragma once

// The definitions behind record.hpp: the record and enumeration codecs, and
// the in-memory values and schemas of every value type. Included by the one
// source per library that instantiates its records (TAVLO_JSON_INSTANTIATE),
// by tests that describe records of their own, and by sources that build the
// value or schema of a container of records.

#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/schema.hpp"

namespace tavlo::core::json {

// Schema of a named component that a field may refer to with .schema_ref().
nlohmann::json named_schema(std::string_view name);
// A reference property; registers the named component.
nlohmann::json ref_to_named(SchemaRegistry& reg, std::string_view name);

// Makes a property schema nullable: a type list with "null", or a oneOf of the
// reference and the null schema.
nlohmann::json nullable(nlohmann::json schema);

// Adds a field's bounds to its property schema (to the value's alternative of
// a nullable reference, to the items of an array).
void add_bounds(nlohmann::json& schema, const Bounds& bounds);

// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view got, const std::string_view* names, std::size_t n);

// ---------------------------------------------------------------- scalars and containers

template <class I>
nlohmann::json IntegerCodec<I>::to_value(I v) {
    return v;
}

template <class I>
nlohmann::json IntegerCodec<I>::schema(SchemaRegistry& reg, const SchemaOpts& opts) {
    // A named component replaces the whole inline schema, so neither the format nor the minimum
    // below is written for such a field.
    if (!opts.ref.empty()) return ref_to_named(reg, opts.ref);
    nlohmann::json s = {{"type", "integer"}};
    // The format depends on the width alone: 8-byte types give int64, while 4-, 2- and 1-byte
    // types all give int32. A uint16_t thus yields type integer, format int32 and minimum 0.
    if constexpr (sizeof(I) == 8) s["format"] = "int64";
    else s["format"] = "int32";
    if constexpr (std::is_unsigned_v<I>) s["minimum"] = 0;
    return s;
}

template <class T>
nlohmann::json Codec<std::optional<T>>::to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json Codec<std::optional<T>>::schema(SchemaRegistry& reg, const SchemaOpts& opts) {
    // The options are passed through, so a .schema_ref() on an optional integer reaches the
    // integer codec and the resulting reference is what becomes nullable.
    return nullable(Codec<T>::schema(reg, opts));
}

template <class T>
nlohmann::json Codec<ThreeState<T>>::to_value(const ThreeState<T>& v) {
    // Missing and cleared both become null here. Only value_fields keeps them apart, by leaving
    // out the key of a missing member before it gets this far.
    return v.is_set() ? Codec<T>::to_value(v.value()) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json Codec<ThreeState<T>>::schema(SchemaRegistry& reg, const SchemaOpts& opts) {
    return nullable(Codec<T>::schema(reg, opts));
}

template <class T>
nlohmann::json Codec<std::vector<T>>::to_value(const std::vector<T>& v) {
    // Starting from an explicit array makes an empty vector come out as [], where a
    // default-constructed json would stay null.
    nlohmann::json a = nlohmann::json::array();
    for (const auto& x : v) a.push_back(Codec<T>::to_value(x));
    return a;
}

template <class T>
nlohmann::json Codec<std::vector<T>>::schema(SchemaRegistry& reg, const SchemaOpts& opts) {
    // The options describe the elements, so a .schema_ref() on a list of integers lands on the
    // items and not on the array.
    return {{"type", "array"}, {"items", Codec<T>::schema(reg, opts)}};
}

template <class T>
nlohmann::json Codec<std::map<std::string, T>>::to_value(const std::map<std::string, T>& v) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, x] : v) o[k] = Codec<T>::to_value(x);
    return o;
}

template <class T>
nlohmann::json Codec<std::map<std::string, T>>::schema(SchemaRegistry& reg, const SchemaOpts& opts) {
    return {{"type", "object"}, {"additionalProperties", Codec<T>::schema(reg, opts)}};
}

// ---------------------------------------------------------------- enumerations

namespace detail {

// Maps a text to its enumeration value by exact comparison. On no match, out is left as it was and
// the error lists the described names in order.
template <class E>
bool pick_enum(Parser& p, const std::string& s, E& out) {
    if (auto v = enum_parse<E>(s)) {
        out = *v;
        return true;
    }
    const auto& vals = desc_of<E>.values;
    return p.fail_data(unknown_variant(s, vals.data(), vals.size()));
}

// The one-key object form {"value":null}; inside flattened keys {} may stand for the null.
template <class E>
bool read_tagged_enum(Parser& p, E& out) {
    // enter is matched by leave only on the successful path. Each failure returns false at once,
    // and the callers here stop reading when they get it.
    if (!p.enter()) return false;
    p.bump();
    int c = p.peek();
    if (c == Parser::kEof) return p.fail_eof("EOF while parsing a value");
    if (c != '"') return p.fail_syntax("key must be a string");
    std::string key;
    // The name is checked before the colon, so an unknown variant is reported even if the rest of
    // the object is malformed.
    if (!p.parse_string(key) || !pick_enum(p, key, out)) return false;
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
    // Exactly one key is allowed: after {"a":null a comma fails here as a syntax error.
    if (c != '}') return c == Parser::kEof ? p.fail_eof("EOF while parsing an object") : p.fail_syntax("expected `}`");
    p.bump();
    p.leave();
    return true;
}

template <class E>
bool read_enum(Parser& p, E& out) {
    const int c = p.peek();
    if (c == '{') return read_tagged_enum(p, out);
    if (c != '"') return p.fail_invalid_type("variant identifier");
    std::string s;
    if (!p.parse_string(s)) return false;
    return pick_enum(p, s, out);
}

template <class E>
nlohmann::json enum_component() {
    constexpr auto d = desc_of<E>;
    nlohmann::json s = {{"type", "string"}};
    nlohmann::json vals = nlohmann::json::array();
    for (auto v : d.values) vals.push_back(std::string(v));
    s["enum"] = vals;
    if (!d.desc.empty()) s["description"] = std::string(d.desc);
    return s;
}

}  // namespace detail

// ---------------------------------------------------------------- records

namespace detail {

// Calls f on the fields in declared order. The walk has no way to break off, so callers that are
// done return early from their lambda, guided by a flag such as found, ok or missing.
template <class D, class F>
constexpr void for_each_field(const D& d, F&& f) {
    d.fields.each(f);
}

// Declared ahead because field_width and flat_count call each other for flattened records.
template <class T>
constexpr std::size_t flat_count();

// The number of seen flags a field takes up: one for an ordinary field, and for a flattened record
// as many as all its own fields need, counted recursively.
template <class Fd>
constexpr std::size_t field_width(const Fd& f) {
    if constexpr (DescribedRecord<typename Fd::Member>) {
        if (f.is_flatten) return flat_count<typename Fd::Member>();
    }
    return 1;
}

// The number of seen flags for a whole record. With fields a, a flattened record of x and y, and
// c, the widths are 1 + 2 + 1 = 4, and the flags are a at 0, x at 1, y at 2 and c at 3. read_key
// and first_missing must advance their offsets by these same widths, or they would look at another
// field's flag.
template <class T>
constexpr std::size_t flat_count() {
    std::size_t n = 0;
    for_each_field(desc_of<T>, [&](const auto& f) { n += field_width(f); });
    return n;
}

// Looks only at the record's own fields, and is constexpr so that DescribedCodec::read can drop
// the array form at compile time.
template <class T>
constexpr bool has_flatten() {
    bool any = false;
    for_each_field(desc_of<T>, [&](const auto& f) { any = any || f.is_flatten; });
    return any;
}

// Decides both the "missing field" error and the schema's required list, so the two agree. A
// flattened record is never required by itself; its inner fields are judged one by one when the
// walk descends into it.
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
        // Once a field has claimed the key or a read has failed, the remaining fields are passed
        // over. The offset no longer advances then, which is harmless because nothing uses it
        // afterwards.
        if (found || !ok) return;
        if (f.is_flatten) {
            if constexpr (DescribedRecord<M>) {
                p.enter_flattened();
                // The nested record gets the flags from its own first position onwards. If it does
                // not know the key, it returns true with found still false, and the search goes on
                // with the next field.
                ok = read_key<M>(p, out.*(f.member), key, seen + offset, found);
                p.leave_flattened();
            }
            offset += field_width(f);
            return;
        }
        if (f.name == key) {
            found = true;
            // A repeated key is an error and not an overwrite. The flag is set before the value is
            // read, so a null for an optional member counts as seen too.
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
    // An empty text means that nothing is missing, so a required field needs a non-empty name to
    // be reported.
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
    // The extra flag keeps the array non-empty for a record without fields. All flags start as
    // false.
    std::array<bool, flat_count<T>() + 1> seen{};
    const bool ok = p.read_object([&](std::string_view key) {
        bool found = false;
        if (!read_key<T>(p, out, key, seen.data(), found)) return false;
        // An unknown key is not an error: its value is skipped.
        if (!found) return p.skip_value();
        return true;
    });
    if (!ok) return false;
    // Checked only after the whole object was read, since keys may come in any order; an error
    // inside a value is therefore reported before a missing field. Optional and defaulted members
    // that were not seen keep what T{} gave them.
    if (auto m = first_missing<T>(seen.data()); !m.empty()) {
        return p.fail_data("missing field `" + std::string(m) + "`");
    }
    return true;
}

// Reads the positional form, one element per field in declared order. The caller offers it only to
// records without flattened fields, so the element index is also the field's position.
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
            // The comma is consumed before each element but the first. A closing bracket right
            // after it is a trailing comma, while one in its place ends the array early.
            if (index > 0 && c == ',') {
                p.bump();
                c = p.peek();
                if (c == ']') {
                    ok = p.fail_syntax("trailing comma");
                    return;
                }
            } else if (c == ']') {
                // The bracket is not consumed here; the check after the walk does that. got keeps
                // the number of elements present, because index goes on counting the fields left
                // off.
                ended = true;
                got = index;
            } else if (index > 0) {
                ok = c == Parser::kEof ? p.fail_eof("EOF while parsing a list") : p.fail_syntax("expected `,` or `]`");
                return;
            }
        }
        if (ended) {
            // Only defaulted fields may be left off; an optional one must be present, if only as
            // null. With three fields of which the last is defaulted, [1,2] is accepted, and [1]
            // fails with "invalid length 1, expected struct ... with 3 elements".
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
        // index now equals the number of fields, all of them read. For a record of two fields,
        // [1,2,3] counts on from 2 to 3 and reports "invalid length 3".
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

// Writes the fields without the braces. first is shared with the flattened records, so commas stay
// right across levels: a, a flattened x and y, then c give "a":1,"x":2,"y":3,"c":4.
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
        write_key(out, f.name);
        Codec<M>::write(out, v.*(f.member));
    });
}

// The counterpart of write_fields for the in-memory value: flattened records put their keys into
// the same obj, and a missing three-state member gets no key.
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
                // Called only to register the component; the returned reference is dropped because
                // the next line adds the same one to allOf.
                Codec<M>::schema(refs, SchemaOpts{});
                all_of.push_back({{"$ref", schema_ref(desc_of<M>.name)}});
            }
            return;
        }
        nlohmann::json s = Codec<M>::schema(refs, SchemaOpts{f.ref});
        if (!f.desc.empty()) {
            // Without a oneOf in the schema, a .ref_description() text falls back to the property
            // itself.
            if (f.is_desc_on_ref && s.contains("oneOf")) s["oneOf"][0]["description"] = std::string(f.desc);
            else s["description"] = std::string(f.desc);
        }
        // The default is taken from a freshly initialized T, so the schema follows the member's
        // initializer without repeating it.
        if (f.shows_default) s["default"] = Codec<M>::to_value(T{}.*(f.member));
        if (f.bounds.any()) add_bounds(s, f.bounds);
        props[std::string(f.name)] = std::move(s);
        if (field_required(f)) required.push_back(std::string(f.name));
    });
    // Must come after the walk: only then are all direct references listed, and the nested ones
    // can follow them.
    refs.flush_nested();
    nlohmann::json own = {{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) own["required"] = std::move(required);
    // The rule must be the text of a JSON object, as parse and update throw otherwise. Its keys
    // replace equal ones already in own, so a rule with a top-level "required" would displace the
    // list set just above.
    if (!d.rule.empty()) own.update(nlohmann::json::parse(d.rule));
    nlohmann::json out;
    if (all_of.empty()) {
        out = std::move(own);
    } else {
        // The record's own properties go last, after the references to its flattened records. The
        // description is then set on the outer schema, beside allOf.
        all_of.push_back(std::move(own));
        out = {{"allOf", std::move(all_of)}};
    }
    if (!d.desc.empty()) out["description"] = std::string(d.desc);
    return out;
}

}  // namespace detail
template <class T>
bool DescribedCodec<T>::read(Parser& p, T& out) {
    if constexpr (DescribedEnum<T>) {
        return detail::read_enum(p, out);
    } else {
        const int c = p.peek();
        if (c == '{') return detail::read_record_object(p, out);
        // A record with a flattened field has no array form, so '[' falls through to the type
        // error below.
        if constexpr (!detail::has_flatten<T>()) {
            if (c == '[') return detail::read_record_array(p, out);
        }
        return p.fail_invalid_type("struct " + std::string(desc_of<T>.name));
    }
}

template <class T>
void DescribedCodec<T>::write(std::string& out, const T& v) {
    if constexpr (DescribedEnum<T>) {
        // enum_text uses the value as an index into the names, so the value must be one of those
        // described.
        write_string(out, enum_text(v));
    } else {
        out += '{';
        bool first = true;
        detail::write_fields(out, v, first);
        out += '}';
    }
}

template <class T>
nlohmann::json DescribedCodec<T>::to_value(const T& v) {
    if constexpr (DescribedEnum<T>) {
        return std::string(enum_text(v));
    } else {
        nlohmann::json obj = nlohmann::json::object();
        detail::value_fields(obj, v);
        return obj;
    }
}

// A record appends itself as a direct reference; what it registers in turn
// follows once the referring record has listed all its direct references.
template <class T>
nlohmann::json DescribedCodec<T>::schema(SchemaRegistry& reg, const SchemaOpts&) {
    if constexpr (DescribedEnum<T>) {
        register_schema<T>(reg);
    } else {
        // A fresh registry catches what the component refers to, so that it can be handed over as
        // nested and not mixed with the direct references in reg. The component is built anew on
        // each call, so descriptions must not refer back to themselves, even through a list.
        SchemaRegistry nested;
        nlohmann::json s = component(nested);
        reg.append_with_nested(desc_of<T>.name, std::move(s), nested);
    }
    return {{"$ref", schema_ref(desc_of<T>.name)}};
}

template <class T>
nlohmann::json DescribedCodec<T>::component(SchemaRegistry& refs) {
    if constexpr (DescribedEnum<T>) {
        return detail::enum_component<T>();
    } else {
        return detail::record_component<T>(refs);
    }
}

// ---------------------------------------------------------------- entry points

template <class T>
void register_schema(SchemaRegistry& reg) {
    if constexpr (DescribedEnum<T>) {
        // An enumeration refers to no other component; the registry is there only to satisfy the
        // signature.
        SchemaRegistry none;
        reg.append(desc_of<T>.name, DescribedCodec<T>::component(none));
    } else {
        static_assert(DescribedRecord<T>, "register_schema needs a described record or enumeration");
        SchemaRegistry refs;
        // The component has to be built first because that fills refs, but it is appended ahead of
        // them so that T leads its references.
        nlohmann::json s = Codec<T>::component(refs);
        reg.append(desc_of<T>.name, std::move(s));
        for (const auto& [name, schema] : refs.entries()) reg.append(name, schema);
    }
}

template <class T>
nlohmann::json schema_of(SchemaRegistry& reg) {
    nlohmann::json s = Codec<T>::schema(reg, SchemaOpts{});
    // Components that the type's records registered as nested are still held back in reg at this
    // point; flushing places them after the direct ones.
    reg.flush_nested();
    return s;
}

}  // namespace tavlo::core::json

// Instantiates, in the one source of its library, what TAVLO_JSON_EXTERN
// declared. Use at global scope with the qualified name.
#define TAVLO_JSON_INSTANTIATE(T)                           \
    template struct ::tavlo::core::json::DescribedCodec<T>; \
    template void ::tavlo::core::json::register_schema<T>( \
        ::tavlo::core::json::SchemaRegistry&);             \
    template nlohmann::json tavlo::core::json::schema_of<T>(   \
        ::tavlo::core::json::SchemaRegistry&);
