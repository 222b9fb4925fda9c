#pragma once

// Decoding of store rows by column name.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavlo/core/json/record.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store::detail {

// Reads the current row by column name. A missing column, a NULL in a
// required column or a value of another storage class fails the row; the
// first failure is kept and reported by finish. A flag must be 0 or 1.
class Columns {
public:
    explicit Columns(const Statement& st) : st_(st) {}

    std::string text(std::string_view name) {
        const int i = index(name, SQLITE_TEXT, false);
        return i < 0 ? std::string{} : st_.text(i);
    }
    // A required text without a copy, valid until the statement steps on.
    std::string_view view(std::string_view name) {
        const int i = index(name, SQLITE_TEXT, false);
        return i < 0 ? std::string_view{} : st_.text_view(i);
    }
    std::optional<std::string> opt_text(std::string_view name) {
        const int i = index(name, SQLITE_TEXT, true);
        return i < 0 ? std::nullopt : std::optional(st_.text(i));
    }
    std::int64_t int64(std::string_view name) {
        const int i = index(name, SQLITE_INTEGER, false);
        return i < 0 ? 0 : st_.int64(i);
    }
    std::optional<std::int64_t> opt_int64(std::string_view name) {
        const int i = index(name, SQLITE_INTEGER, true);
        return i < 0 ? std::nullopt : std::optional(st_.int64(i));
    }
    Blob blob(std::string_view name) {
        const int i = index(name, SQLITE_BLOB, false);
        return i < 0 ? Blob{} : st_.blob(i);
    }
    std::optional<Blob> opt_blob(std::string_view name) {
        const int i = index(name, SQLITE_BLOB, true);
        return i < 0 ? std::nullopt : std::optional(st_.blob(i));
    }
    bool flag(std::string_view name) {
        const auto v = int64(name);
        if (!error_ && v != 0 && v != 1) error_ = fmt::format("error decoding column \"{}\": not a flag", name);
        return v == 1;
    }
    std::optional<bool> opt_flag(std::string_view name) {
        const auto v = opt_int64(name);
        if (!v) return std::nullopt;
        if (!error_ && *v != 0 && *v != 1) error_ = fmt::format("error decoding column \"{}\": not a flag", name);
        return *v == 1;
    }

    // A stored enumeration text; one the enumeration does not know fails
    // the row (the value read is then the enumeration's first).
    template <class E>
    E enumeration(std::string_view name) {
        return checked<E>(name, text(name));
    }
    template <class E>
    std::optional<E> opt_enumeration(std::string_view name) {
        auto t = opt_text(name);
        if (!t) return std::nullopt;
        return checked<E>(name, *t);
    }

    template <class T>
    Result<T> finish(T value) const {
        if (error_) return std::unexpected(Error::database(*error_));
        return value;
    }

private:
    template <class E>
    E checked(std::string_view name, const std::string& t) {
        if (error_) return E{};
        if (auto v = core::json::enum_parse<E>(t)) return *v;
        error_ = fmt::format("error decoding column \"{}\": unknown value \"{}\"", name, t);
        return E{};
    }

    int index(std::string_view name, int type, bool optional) {
        if (error_) return -1;
        const int i = st_.column_index(name);
        if (i < 0) {
            error_ = fmt::format("no column named \"{}\"", name);
            return -1;
        }
        const int actual = sqlite3_column_type(st_.handle(), i);
        if (actual == SQLITE_NULL) {
            if (!optional) error_ = fmt::format("error decoding column \"{}\": unexpected null", name);
            return -1;
        }
        if (actual != type) {
            error_ = fmt::format("error decoding column \"{}\": mismatched storage class", name);
            return -1;
        }
        return i;
    }

    const Statement& st_;
    std::optional<std::string> error_;
};

// Hashes and compares by string_view, so that a row's text finds its entry
// in a map keyed by std::string without a copy.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Reads the current row by column position, with the checks and error texts
// of Columns. For reads of thousands of rows of fixed SQL, where a look-up
// by name and a string per value cost more than SQLite's own work. Texts
// are views, valid until the statement steps on.
class Cells {
public:
    explicit Cells(const Statement& st) : st_(st.handle()), count_(sqlite3_column_count(st_)) {}

    std::string_view view(int i) {
        sqlite3_value* v = kind(i, SQLITE_TEXT, false);
        return v ? text_of(v) : std::string_view();
    }
    std::optional<std::string_view> opt_view(int i) {
        sqlite3_value* v = kind(i, SQLITE_TEXT, true);
        return v ? std::optional(text_of(v)) : std::nullopt;
    }
    std::int64_t int64(int i) {
        sqlite3_value* v = kind(i, SQLITE_INTEGER, false);
        return v ? sqlite3_value_int64(v) : 0;
    }
    std::optional<std::int64_t> opt_int64(int i) {
        sqlite3_value* v = kind(i, SQLITE_INTEGER, true);
        return v ? std::optional(sqlite3_value_int64(v)) : std::nullopt;
    }
    bool flag(int i) {
        const auto v = int64(i);
        if (!error_ && v != 0 && v != 1) error_ = fmt::format("error decoding column \"{}\": not a flag", name(i));
        return v == 1;
    }
    std::optional<bool> opt_flag(int i) {
        const auto v = opt_int64(i);
        if (!v) return std::nullopt;
        if (!error_ && *v != 0 && *v != 1) error_ = fmt::format("error decoding column \"{}\": not a flag", name(i));
        return *v == 1;
    }

    Result<void> finish() const {
        if (error_) return std::unexpected(Error::database(*error_));
        return {};
    }

private:
    // The connection is used by one thread at a time, so the row's values
    // are read in place: one call per value instead of three.
    static std::string_view text_of(sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
    std::string name(int i) const {
        const char* n = sqlite3_column_name(st_, i);
        return n ? n : "";
    }
    // Column i when it holds a value of `type`; a NULL where one is
    // required, or another storage class, fails the row. Called for every
    // value of a read: the failures are kept out of line.
    sqlite3_value* kind(int i, int type, bool optional) {
        if (error_ || i < 0 || i >= count_) [[unlikely]]
            return no_column(i);
        sqlite3_value* v = sqlite3_column_value(st_, i);
        const int actual = sqlite3_value_type(v);
        if (actual == type) [[likely]]
            return v;
        if (actual != SQLITE_NULL || !optional) mismatch(i, actual);
        return nullptr;
    }
    [[gnu::cold, gnu::noinline]] sqlite3_value* no_column(int i) {
        if (!error_) error_ = fmt::format("no column {}", i);
        return nullptr;
    }
    [[gnu::cold, gnu::noinline]] void mismatch(int i, int actual) {
        error_ = actual == SQLITE_NULL ? fmt::format("error decoding column \"{}\": unexpected null", name(i))
                                       : fmt::format("error decoding column \"{}\": mismatched storage class", name(i));
    }

    sqlite3_stmt* st_;
    int count_;
    std::optional<std::string> error_;
};

// Every row of a statement through each(Cells&), the statement's failure
// or the first failed step or row ending it.
template <class F>
Result<void> each_cells(Result<Statement> st, F&& each) {
    if (!st) return std::unexpected(std::move(st).error());
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        Cells cells(*st);
        each(cells);
        if (auto done = cells.finish(); !done) return done;
    }
}

// Every row of a prepared statement, each decoded by decode(Columns&); the
// first failed step or undecodable row fails the whole read.
template <class F>
auto decode_rows(Statement& st, F&& decode) -> Result<std::vector<std::invoke_result_t<F&, Columns&>>> {
    std::vector<std::invoke_result_t<F&, Columns&>> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        Columns c(st);
        auto row = c.finish(decode(c));
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
}

// The first row of a prepared statement decoded as by decode_rows, or none.
template <class F>
auto decode_first(Statement& st, F&& decode) -> Result<std::optional<std::invoke_result_t<F&, Columns&>>> {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    Columns c(st);
    auto row = c.finish(decode(c));
    if (!row) return std::unexpected(row.error());
    return std::optional(std::move(*row));
}

// The one row a query always gives (an aggregate), decoded.
template <class F>
auto decode_one(Statement& st, F&& decode) -> Result<std::invoke_result_t<F&, Columns&>> {
    auto row = decode_first(st, std::forward<F>(decode));
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error::database("query returned no rows"));
    return std::move(**row);
}

}  // namespace tavlo::store::detail
