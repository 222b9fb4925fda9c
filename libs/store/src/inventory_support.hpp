/*
 * Decodes SQLite columns strictly by storage class, so a value of the wrong type becomes a
 * database error instead of being converted silently. The opt_ readers map NULL to an empty
 * optional; the plain readers call them and turn that empty optional into an error too. The
 * declarations at the end give the same callers access to events and settings.
 */
#pragma once

// Column decoding and the event and setting rows shared by the inventory
// and stock modules.

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::inventory::detail {

inline Error column_error(const Statement& st, int column, std::string_view want) {
    // SQLite may return a null name, for instance when out of memory, so "?" keeps a null pointer
    // away from the formatter.
    const char* name = sqlite3_column_name(st.handle(), column);
    return Error::database(fmt::format("column {}: not {}", name ? name : "?", want));
}

inline std::expected<std::optional<std::int64_t>, Error> opt_int_column(const Statement& st, int column) {
    // The type is checked before the value is read, as SQLite leaves it undefined after a
    // conversion. A REAL 2.5 is refused, not truncated to 2.
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL: return std::nullopt;
        case SQLITE_INTEGER: return st.int64(column);
        default: return std::unexpected(column_error(st, column, "an integer"));
    }
}

inline std::expected<std::int64_t, Error> int_column(const Statement& st, int column) {
    auto v = opt_int_column(st, column);
    if (!v) return std::unexpected(v.error());
    // NULL gets the same message as a wrong type.
    if (!*v) return std::unexpected(column_error(st, column, "an integer"));
    return **v;
}

inline std::expected<std::optional<std::string>, Error> opt_text_column(const Statement& st, int column) {
    switch (sqlite3_column_type(st.handle(), column)) {
        case SQLITE_NULL: return std::nullopt;
        case SQLITE_TEXT: return st.text(column);
        default: return std::unexpected(column_error(st, column, "a text"));
    }
}

inline std::expected<std::string, Error> text_column(const Statement& st, int column) {
    auto v = opt_text_column(st, column);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(column_error(st, column, "a text"));
    // v is local, so its string can be moved out.
    return std::move(**v);
}

// Appends one event in the caller's transaction; never with a device.
std::expected<void, Error> append_event(Tx db, std::string_view type, std::string_view entity,
                                        std::string_view entity_id, const nlohmann::json& payload,
                                        const std::optional<std::string>& staff_id);

// The stored JSON of a setting, or none.
Result<std::optional<nlohmann::json>> get_setting(Db db, std::string_view key);
std::expected<void, Error> set_setting(Tx db, std::string_view key, const nlohmann::json& value);

}  // namespace tavlo::store::inventory::detail
