#pragma once

// Decoding of store rows by column name.

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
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
// are views, valid until the statement steps on (or, for a row handed over
// by each_row, until the row's call returns).
class Cells {
public:
    explicit Cells(const Statement& st) : st_(st.handle()), count_(sqlite3_column_count(st_)) {}
    // A row handed over by each_row: its values, and the column list that
    // names them.
    Cells(sqlite3_value** values, int count, std::string_view columns)
        : values_(values), columns_(columns), count_(count) {}

    [[gnu::always_inline]] std::string_view view(int i) {
        sqlite3_value* v = kind(i, SQLITE_TEXT, false);
        return v ? text_of(v) : std::string_view();
    }
    [[gnu::always_inline]] std::optional<std::string_view> opt_view(int i) {
        sqlite3_value* v = kind(i, SQLITE_TEXT, true);
        return v ? std::optional(text_of(v)) : std::nullopt;
    }
    [[gnu::always_inline]] std::int64_t int64(int i) {
        sqlite3_value* v = kind(i, SQLITE_INTEGER, false);
        return v ? sqlite3_value_int64(v) : 0;
    }
    [[gnu::always_inline]] std::optional<std::int64_t> opt_int64(int i) {
        sqlite3_value* v = kind(i, SQLITE_INTEGER, true);
        return v ? std::optional(sqlite3_value_int64(v)) : std::nullopt;
    }
    [[gnu::always_inline]] bool flag(int i) {
        const auto v = int64(i);
        if (v != 0 && v != 1 && !error_) [[unlikely]]
            not_a_flag(i);
        return v == 1;
    }
    [[gnu::always_inline]] std::optional<bool> opt_flag(int i) {
        const auto v = opt_int64(i);
        if (!v) return std::nullopt;
        if (*v != 0 && *v != 1 && !error_) [[unlikely]]
            not_a_flag(i);
        return *v == 1;
    }

    Result<void> finish() const {
        if (error_) [[unlikely]]
            return std::unexpected(Error::database(*error_));
        return {};
    }

private:
    // The connection is used by one thread at a time, so the row's values
    // are read in place: one call per value instead of three.
    [[gnu::always_inline]] static std::string_view text_of(sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
    std::string name(int i) const {
        if (!st_) {
            // The i-th entry of the column list.
            std::string_view rest = columns_;
            for (; i > 0 && rest.find(',') != std::string_view::npos; --i) rest.remove_prefix(rest.find(',') + 1);
            rest = rest.substr(0, rest.find(','));
            const auto first = rest.find_first_not_of(" \n\t");
            rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
            rest = rest.substr(0, rest.find_last_not_of(" \n\t") + 1);
            return std::string(rest);
        }
        const char* n = sqlite3_column_name(st_, i);
        return n ? n : "";
    }
    // Column i when it holds a value of `type`; a NULL where one is
    // required, or another storage class, fails the row. Called for every
    // value of a read: the failures are kept out of line.
    [[gnu::always_inline]] sqlite3_value* kind(int i, int type, bool optional) {
        if (error_ || i < 0 || i >= count_) [[unlikely]]
            return no_column(i);
        sqlite3_value* v = values_ ? values_[i] : sqlite3_column_value(st_, i);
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
    [[gnu::cold, gnu::noinline]] void not_a_flag(int i) {
        error_ = fmt::format("error decoding column \"{}\": not a flag", name(i));
    }

    sqlite3_stmt* st_ = nullptr;
    sqlite3_value** values_ = nullptr;
    std::string_view columns_;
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

// A read of many rows that SQLite hands over one by one inside a single
// step: `SELECT tavlo_rows(?1, <columns>) <rest>` runs an aggregate whose
// every row calls back with the row's values. No step and no call through
// the statement per value: what is left is SQLite's own work. The column
// list is plain names or expressions without commas; they name the values
// in the error texts as a SELECT of them would.
class RowQuery {
public:
    RowQuery(std::string_view columns, std::string_view rest)
        : columns_(columns), sql_(fmt::format("SELECT tavlo_rows(?1, {}) {}", columns, rest)) {}
    std::string_view columns() const { return columns_; }
    const std::string& sql() const { return sql_; }

private:
    std::string columns_;
    std::string sql_;
};

namespace rows {

inline constexpr const char* kSink = "tavlo.rows";

// The reader a statement is bound to: the caller's row function, and what
// stopped the read.
struct Sink {
    void* each;
    void (*call)(void* each, Cells& cells);
    std::string_view columns;
    std::optional<Error> failed;
    std::exception_ptr thrown;
};

// The aggregate's step, once per row. A row that does not decode, or a
// throw, aborts the statement; each_row gives back what it was.
inline void step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    // The bound reader, looked up at the first row and kept in the
    // aggregate's own slot for the others.
    auto** slot = static_cast<Sink**>(sqlite3_aggregate_context(ctx, sizeof(Sink*)));
    if (!slot) return sqlite3_result_error_nomem(ctx);
    if (!*slot) *slot = static_cast<Sink*>(sqlite3_value_pointer(argv[0], kSink));
    Sink* sink = *slot;
    if (!sink) return sqlite3_result_error(ctx, "tavlo_rows: not bound to a reader", -1);
    try {
        Cells cells(argv + 1, argc - 1, sink->columns);
        sink->call(sink->each, cells);
        if (auto done = cells.finish(); !done) {
            sink->failed = std::move(done).error();
            sqlite3_result_error(ctx, "tavlo_rows: a row does not decode", -1);
        }
    } catch (...) {
        sink->thrown = std::current_exception();
        sqlite3_result_error(ctx, "tavlo_rows: the reader threw", -1);
    }
}
inline void done(sqlite3_context*) {}

// Every connection learns the function when it opens.
inline int register_function(sqlite3* db) {
    return sqlite3_create_function_v2(db, "tavlo_rows", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr, step,
                                      done, nullptr);
}

}  // namespace rows

// Every row of the query through each(Cells&), as each_cells gives them.
template <class F>
Result<void> each_row(Connection& conn, const RowQuery& q, F&& each) {
    auto st = conn.query(q.sql());
    if (!st) return std::unexpected(std::move(st).error());
    using Each = std::remove_reference_t<F>;
    rows::Sink sink{const_cast<void*>(static_cast<const void*>(std::addressof(each))),
                    [](void* f, Cells& cells) { (*static_cast<Each*>(f))(cells); }, q.columns(), std::nullopt,
                    nullptr};
    if (sqlite3_bind_pointer(st->handle(), 1, &sink, rows::kSink, nullptr) != SQLITE_OK)
        return std::unexpected(Error::database("tavlo_rows: the reader could not be bound"));
    auto done = st->step();
    if (sink.thrown) std::rethrow_exception(sink.thrown);
    if (sink.failed) return std::unexpected(std::move(*sink.failed));
    if (!done) return std::unexpected(std::move(done).error());
    return {};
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
