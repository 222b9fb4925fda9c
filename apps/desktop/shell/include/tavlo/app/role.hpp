#pragma once

// The machine's saved role, device.json in the application data directory:
// the hub, or a station with what it needs to reach its hub again. The file
// holds the station's device token, so it is written for the owner only.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace tavlo::app::role {

inline constexpr const char* kFileName = "device.json";
inline constexpr const char* kTempName = "device.json.tmp";
inline constexpr const char* kDatabaseName = "tavlo.db";

struct Hub {
    bool operator==(const Hub&) const = default;
};

struct Terminal {
    std::string hub_id;
    std::optional<std::string> hub_name;
    std::string address;  // "IP:PORT" as it was reached at pairing
    std::string fingerprint;
    std::string device_id;
    std::string device_name;
    std::string device_token;
    bool operator==(const Terminal&) const = default;
};

using Role = std::variant<Hub, Terminal>;

// A failed file operation. invalid_data: the file is there but is not a role.
struct IoError {
    enum class Kind { os, invalid_data, other };
    Kind kind = Kind::os;
    std::error_code code;  // for os
    std::string message;

    const std::string& to_string() const { return message; }
    static IoError from(std::error_code ec) { return {Kind::os, ec, ec.message()}; }
};

// The saved role; none when no role was chosen yet. A missing role file
// beside an existing tavlo.db means a hub, and that role is saved.
std::expected<std::optional<Role>, IoError> load(const std::filesystem::path& dir);
// Replaces the role file in one step (through device.json.tmp, mode 0600).
std::expected<void, IoError> save(const std::filesystem::path& dir, const Role& role);

// How save makes its writes durable: the file before the rename, the
// folder after it. Tests watch it.
using SyncFn = int (*)(int fd);
extern SyncFn sync_fd;
// Deletes the role file; a missing one is no failure.
std::expected<void, IoError> clear(const std::filesystem::path& dir);

// The file's text: indented, "role" first, no line break at the end.
std::string encode(const Role& role);
// The rules of the file: "role" anywhere, unknown keys ignored, hubName
// missing or null; strict about everything else.
std::expected<Role, IoError> decode(std::string_view text);

// What a damaged or unfinished role file still tells of the hub it paired
// with: enough to say where the old pairing may wait to be revoked.
struct Remnant {
    std::optional<std::string> hub_name;
    std::optional<std::string> address;
    std::optional<std::string> device_name;
    bool operator==(const Remnant&) const = default;
};
// The complete "key": "text" pairs of those keys, wherever the text breaks off.
Remnant salvage(std::string_view text);
// A save that was cut off: device.json.tmp left behind with no device.json.
std::optional<Remnant> unfinished_save(const std::filesystem::path& dir);
// The text of a role file that is there but cannot be read as a role.
std::optional<Remnant> damaged(const std::filesystem::path& dir);

}  // namespace tavlo::app::role
