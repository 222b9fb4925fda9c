#pragma once

// The store's thin RAII layer over the SQLite C API: a connection and a
// prepared statement whose values are always bound as parameters.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavlo/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavlo::store {

using Blob = std::vector<std::uint8_t>;

namespace detail {
struct StatementCache;
// One statement kept by a connection's cache, under its SQL text.
struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
};
using CacheSlot = std::list<CachedStatement>::iterator;
}  // namespace detail

// A prepared statement. Must not outlive the connection that made it.
// One lent by the connection's cache goes back to it when dropped (reset,
// bindings cleared) instead of being finalized.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(std::shared_ptr<detail::StatementCache> cache, detail::CacheSlot slot);
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)),
          cache_(std::move(other.cache_)),
          slot_(other.slot_),
          names_(std::move(other.names_)),
          next_(other.next_) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    std::expected<void, Error> bind(int index, std::int64_t value);
    std::expected<void, Error> bind(int index, std::string_view value);
    std::expected<void, Error> bind(int index, std::span<const std::uint8_t> value);
    std::expected<void, Error> bind(int index, std::nullopt_t);
    std::expected<void, Error> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    std::expected<void, Error> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    std::expected<void, Error> bind(int index, const Blob& value) { return bind(index, std::span<const std::uint8_t>(value)); }
    std::expected<void, Error> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
    std::expected<void, Error> bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    std::expected<void, Error> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds the arguments to the parameters 1, 2, ... in order.
    template <class... A>
    std::expected<void, Error> bind_all(const A&... args) {
        std::expected<void, Error> result;
        int index = 0;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Runs to the next row: true when a row is ready, false when done.
    std::expected<bool, Error> step();
    // Steps to the end, for statements without rows.
    std::expected<void, Error> run();
    // Makes the statement ready to run again; bindings stay.
    void reset();

    int column_count() const;
    // The position of the first result column of that name, or -1. The
    // names are read once per statement, and a look-up tries the column
    // after the last one found first, so that reading a row's columns in
    // order costs one comparison each.
    int column_index(std::string_view name) const;
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    std::string text(int column) const;
    // The column's text in place, valid until the next step or reset.
    std::string_view text_view(int column) const;
    Blob blob(int column) const;
    std::optional<std::int64_t> opt_int64(int column) const;
    std::optional<std::string> opt_text(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    Error error() const;
    void release() noexcept;
    sqlite3_stmt* stmt_;
    std::shared_ptr<detail::StatementCache> cache_;  // null when not lent by a cache
    detail::CacheSlot slot_{};
    // Each result column's name and whether it is the first of that name;
    // empty until the first look-up.
    mutable std::vector<std::pair<std::string, bool>> names_;
    mutable int next_ = 0;
};

// One SQLite connection; closed when dropped. Keeps its prepared
// statements by SQL text, so a statement run again is not parsed again.
class Connection {
public:
    static constexpr std::size_t kDefaultStatementCacheCapacity = 256;

    // Opens the file with SQLite's open flags. The connection has no
    // settings yet; the pool applies them.
    static std::expected<Connection, Error> open(const std::string& filename, int flags);

    Connection(Connection&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A cached statement for this SQL text when one is free, else a newly
    // prepared one (kept by the cache once dropped). Only the first
    // statement of the text is prepared.
    std::expected<Statement, Error> prepare(std::string_view sql);

    // Prepares one statement and binds the arguments, ready to step.
    template <class... A>
    std::expected<Statement, Error> query(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        if (!st) return st;
        if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
        return st;
    }

    // Runs one statement with its arguments; returns the number of rows changed.
    template <class... A>
    std::expected<std::int64_t, Error> execute(std::string_view sql, const A&... args) {
        auto st = query(sql, args...);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        return changes();
    }

    // Runs a text of several statements that takes no parameters: the
    // embedded migrations and fixed pragmas, never text built from values.
    std::expected<void, Error> execute_script(const std::string& sql);

    std::int64_t changes() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;
    // The connection's most recent error.
    Error last_error() const;

    // The most free statements the cache keeps; the least recently used
    // ones beyond it are finalized.
    void set_statement_cache_capacity(std::size_t capacity);
    // Free statements held by the cache now.
    std::size_t cached_statements() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    void close() noexcept;
    sqlite3* db_;
    // Shared with the statements it lends, so that one dropped after its
    // connection was closed finds that out instead of a dangling cache.
    std::shared_ptr<detail::StatementCache> cache_;
};

}  // namespace tavlo::store
