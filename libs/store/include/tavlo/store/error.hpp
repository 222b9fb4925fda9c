#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace tavlo::store {

// A failure of SQLite or of the pool: a statement, a constraint, a file that
// cannot be opened, a wait for a connection that ran out.
struct DatabaseError {
    std::string message;
    int code = 0;  // SQLite's extended result code; 0 when SQLite did not raise it
    bool operator==(const DatabaseError&) const = default;
};

// A failure of the migration runner while opening the store.
struct MigrationError {
    std::string message;
    std::optional<DatabaseError> source;  // the statement failure behind it, if any
    bool operator==(const MigrationError&) const = default;
};

// An operating-system file error (staged restore, backups).
struct IoError {
    std::string message;
    std::error_code code;
    bool operator==(const IoError&) const = default;
};

// A stored JSON text that could not be read or written.
struct JsonError {
    std::string context;  // what was being read: "setting", "event payload", ...
    std::string source;   // the JSON reader's or writer's message
    bool operator==(const JsonError&) const = default;
};

// The store takes no writes now: a staged restore is about to replace the
// database, so a write accepted now would be undone by it.
struct ClosedError {
    std::string message;
    bool operator==(const ClosedError&) const = default;
};

// The store takes no writes: its database file was found damaged since it
// opened, and a write into it could spread the damage. Reads go on.
struct DamagedError {
    std::string message;  // "the database FILE is damaged (WHAT); restore a backup: ..."
    bool operator==(const DamagedError&) const = default;
};

// The store's common error. At the API edge every variant but Closed and
// Damaged becomes 500 "internal_error"; callers never branch on the variant.
class Error {
public:
    using Variant = std::variant<DatabaseError, MigrationError, IoError, JsonError, ClosedError, DamagedError>;

    Error(DatabaseError e) : value_(std::move(e)) {}
    Error(MigrationError e) : value_(std::move(e)) {}
    Error(IoError e) : value_(std::move(e)) {}
    Error(JsonError e) : value_(std::move(e)) {}
    Error(ClosedError e) : value_(std::move(e)) {}
    Error(DamagedError e) : value_(std::move(e)) {}

    static Error database(std::string message, int code = 0) {
        return DatabaseError{std::move(message), code};
    }
    static Error json(std::string context, std::string source) {
        return JsonError{std::move(context), std::move(source)};
    }
    static Error io(std::string message, std::error_code code) {
        return IoError{std::move(message), code};
    }

    const Variant& value() const { return value_; }
    template <class T>
    const T* get() const { return std::get_if<T>(&value_); }

    // The display text: the held error's own text; for Json
    // "invalid JSON in {context}: {source}".
    std::string to_string() const;
    // Names the variant and shows its contents.
    std::string debug_string() const;
    // The text of the cause behind this error, when there is one.
    std::optional<std::string> source() const;

    bool operator==(const Error&) const = default;

private:
    Variant value_;
};

// What a store function gives back: its value or the reason it has none.
template <class T, class E = Error>
using Result = std::expected<T, E>;

}  // namespace tavlo::store
