#pragma once

// The store's thin RAII layer over the SQLite C API: a connection and a
// prepared statement whose values are always bound as parameters.

#include <cstdint>
#include <expected>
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

// A prepared statement. Must not outlive the connection that made it.
class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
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
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    std::string text(int column) const;
    Blob blob(int column) const;
    std::optional<std::int64_t> opt_int64(int column) const;
    std::optional<std::string> opt_text(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    Error error() const;
    sqlite3_stmt* stmt_;
};

// One SQLite connection; closed when dropped.
class Connection {
public:
    // Opens the file with SQLite's open flags. The connection has no
    // settings yet; the pool applies them.
    static std::expected<Connection, Error> open(const std::string& filename, int flags);

    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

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

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace tavlo::store
