#pragma once

// Rows described once. A row's description lists the columns a select
// gives and the member of the record each one fills; from it follow the
// select's column list and the row's reader, by column name (Columns) or,
// for reads of thousands of rows, by position (Cells):
//
//   constexpr auto kCategory = row::record<Category>(
//       row::column("id", &Category::id), row::column("name", &Category::name),
//       row::column("station_id", &Category::station_id));
//
//   row::list(kCategory)        // "id, name, station_id"
//   row::read(st, kCategory)    // Result<Category>, the current row by name
//
// A member's type says how its column reads, with the checks of Columns: a
// text, an integer, a flag (bool), a described enumeration's text, each
// std::optional when the column may be NULL. An enumeration's column may
// say what a NULL or a stored text the type does not know reads as, instead
// of failing the row: row::readings(row::column(...), unknown[, null]),
// where std::optional<E>() reads as none for an optional member. A
// member of a nested record: row::column("customer_name",
// &Order::customer, &Customer::name). What is not one column to one member
// (three columns of a discount) is read by hand after the description.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "column_reader.hpp"
#include "row_reader.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store::row {

template <class T>
struct Optional {
    static constexpr bool value = false;
    using Value = T;
};
template <class T>
struct Optional<std::optional<T>> {
    static constexpr bool value = true;
    using Value = T;
};

// What a member holds, a std::optional's value for one that may be NULL.
template <class M>
using ValueOf = typename Optional<M>::Value;

template <class M>
constexpr bool is_enum_member = core::json::DescribedEnum<ValueOf<M>>;

// What an enumeration's column reads for a NULL or an unknown text; other
// columns have none.
template <class M, bool = is_enum_member<M>>
struct Readings {};
template <class M>
struct Readings<M, true> {
    std::optional<M> unknown{};
    std::optional<M> null{};
};

// One column and the member it fills: t.*member, or (t.*outer).*member.
template <class T, class M, class Outer = void>
struct Column : Readings<M> {
    using Owner = T;
    using Member = M;

    std::string_view name;
    M Outer::*member;
    Outer T::*outer;

    constexpr M& of(T& t) const { return (t.*outer).*member; }
};
template <class T, class M>
struct Column<T, M, void> : Readings<M> {
    using Owner = T;
    using Member = M;

    std::string_view name;
    M T::*member;

    constexpr M& of(T& t) const { return t.*member; }
};

template <class T, class M>
constexpr Column<T, M> column(std::string_view name, M T::*member) {
    return Column<T, M>{{}, name, member};
}
template <class T, class N, class M>
constexpr Column<T, M, N> column(std::string_view name, N T::*outer, M N::*member) {
    return Column<T, M, N>{{}, name, member, outer};
}
// An enumeration's column whose unknown texts (and, with a null reading,
// NULLs) read as given values instead of failing the row.
template <class C>
    requires is_enum_member<typename C::Member>
constexpr C readings(C c, std::optional<typename C::Member> unknown, std::optional<typename C::Member> null = {}) {
    c.unknown = std::move(unknown);
    c.null = std::move(null);
    return c;
}

template <class T, class... Cs>
struct Record {
    using Type = T;
    core::json::detail::FieldPack<std::index_sequence_for<Cs...>, Cs...> columns;
    static constexpr std::size_t size = sizeof...(Cs);

    template <class Fn>
    constexpr void each(Fn&& fn) const {
        columns.each(fn);
    }
};

template <class T, class... Cs>
constexpr Record<T, Cs...> record(Cs... columns) {
    static_assert((std::is_same_v<typename Cs::Owner, T> && ...), "a column of another record");
    return Record<T, Cs...>{{{columns}...}};
}

// The select's column list, in the description's order.
template <class R>
std::string list(const R& desc) {
    std::string out;
    desc.each([&](const auto& c) {
        if (!out.empty()) out += ", ";
        out += c.name;
    });
    return out;
}

namespace detail {

// The column's value by name, into its member.
template <class C, class T>
void read_column(store::detail::Columns& col, const C& c, T& t) {
    using M = typename C::Member;
    using V = ValueOf<M>;
    constexpr bool opt = Optional<M>::value;
    M& out = c.of(t);
    if constexpr (is_enum_member<M>) {
        // Read as text first: a NULL or an unknown text may have a reading of its own.
        std::optional<std::string> text = (opt || c.null) ? col.opt_text(c.name) : std::optional(col.text(c.name));
        if (!text) {
            if constexpr (opt) {
                out = c.null ? *c.null : std::nullopt;
            } else {
                if (c.null) out = *c.null;
            }
            return;
        }
        if (auto v = core::json::enum_parse<V>(*text)) {
            out = *v;
        } else if (c.unknown) {
            out = *c.unknown;
        } else {
            // The read fails naming the column, as Columns tells an unknown text.
            if constexpr (opt) {
                out = col.opt_enumeration<V>(c.name);
            } else {
                out = col.enumeration<V>(c.name);
            }
        }
    } else if constexpr (std::is_same_v<V, std::string>) {
        if constexpr (opt) {
            out = col.opt_text(c.name);
        } else {
            out = col.text(c.name);
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        if constexpr (opt) {
            out = col.opt_flag(c.name);
        } else {
            out = col.flag(c.name);
        }
    } else if constexpr (std::is_integral_v<V>) {
        static_assert(sizeof(V) == sizeof(std::int64_t), "integer columns read as 64-bit values");
        if constexpr (opt) {
            out = col.opt_int64(c.name);
        } else {
            out = col.int64(c.name);
        }
    } else {
        static_assert(sizeof(V) == 0, "a member type no column reads");
    }
}

// The column's value at position i, into its member.
template <class C, class T>
[[gnu::always_inline]] inline void read_cell(store::detail::Cells& cells, int i, const C& c, T& t) {
    using M = typename C::Member;
    using V = ValueOf<M>;
    constexpr bool opt = Optional<M>::value;
    M& out = c.of(t);
    if constexpr (std::is_same_v<V, std::string>) {
        if constexpr (opt) {
            if (const auto v = cells.opt_view(i)) out.emplace(*v);
        } else {
            out = cells.view(i);
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        if constexpr (opt) {
            out = cells.opt_flag(i);
        } else {
            out = cells.flag(i);
        }
    } else if constexpr (std::is_integral_v<V>) {
        static_assert(sizeof(V) == sizeof(std::int64_t), "integer columns read as 64-bit values");
        if constexpr (opt) {
            out = cells.opt_int64(i);
        } else {
            out = cells.int64(i);
        }
    } else {
        static_assert(sizeof(V) == 0, "a member type the positional read does not take");
    }
}

}  // namespace detail

// Fills t's described members from the current row by column name; the
// first failure is kept in col for its finish.
template <class T, class... Cs>
void read_into(store::detail::Columns& col, const Record<T, Cs...>& desc, T& t) {
    desc.each([&](const auto& c) { detail::read_column(col, c, t); });
}

// The current row as the record, its other members default.
template <class T, class... Cs>
Result<T> read(const Statement& st, const Record<T, Cs...>& desc) {
    store::detail::Columns col(st);
    T t{};
    read_into(col, desc, t);
    return col.finish(std::move(t));
}

namespace detail {
template <class T, class... Cs, std::size_t... I>
[[gnu::always_inline]] inline void read_at(store::detail::Cells& cells, const Record<T, Cs...>& desc, T& t, int first,
                                           std::index_sequence<I...>) {
    (read_cell(cells, first + static_cast<int>(I),
               static_cast<const core::json::detail::FieldSlot<I, Cs>&>(desc.columns).field, t),
     ...);
}
}  // namespace detail

// Fills t's described members from columns first, first + 1, ... in the
// description's order; the cells keep the first failure. Expanded in place,
// each at its constant position: a read of thousands of rows costs what the
// hand-written one did.
template <class T, class... Cs>
[[gnu::always_inline]] inline void read_at(store::detail::Cells& cells, const Record<T, Cs...>& desc, T& t,
                                           int first = 0) {
    detail::read_at(cells, desc, t, first, std::index_sequence_for<Cs...>{});
}

// A reader of the current row, for decode_rows and decode_first.
template <class R>
auto reader(const R& desc) {
    return [&desc](const Statement& st) { return read(st, desc); };
}

}  // namespace tavlo::store::row
