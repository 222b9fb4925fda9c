/*
 * Keeps the machine's role, hub or terminal, as a small JSON file in the data folder. save encodes
 * a role into a temporary file and renames it over the real one; load reads it back through
 * decode, and clear removes it. When no usable role file is there, unfinished_save and damaged
 * pick the readable names and address out of what is left. There is no lock here, and save uses
 * one fixed temporary name, so callers must not save to one folder at the same time.
 */
#include "tavlo/app/role.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/record_impl.hpp"

namespace tavlo::app::role {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

// The first reading: only the tag.
struct Tag {
    // Read first so that the role can be judged before the station's fields are asked for.
    std::string role;
};
constexpr auto describe(json::Tag<Tag>) { return json::record<Tag>("Role", json::field("role", &Tag::role)); }

// The second reading of a station file; "role" is listed so that a repeated
// tag is refused here too.
struct TerminalFile {
    std::string role;
    std::string hub_id;
    // The one field that may be absent; encode then writes null.
    std::optional<std::string> hub_name;
    std::string address;
    std::string fingerprint;
    std::string device_id;
    std::string device_name;
    std::string device_token;
};
constexpr auto describe(json::Tag<TerminalFile>) {
    return json::record<TerminalFile>(
        "Terminal", json::field("role", &TerminalFile::role), json::field("hubId", &TerminalFile::hub_id),
        json::field("hubName", &TerminalFile::hub_name), json::field("address", &TerminalFile::address),
        json::field("fingerprint", &TerminalFile::fingerprint), json::field("deviceId", &TerminalFile::device_id),
        json::field("deviceName", &TerminalFile::device_name),
        json::field("deviceToken", &TerminalFile::device_token));
}

IoError invalid(const json::ReadError& e) { return {IoError::Kind::invalid_data, {}, e.explanation()}; }

IoError os_error(int err) { return IoError::from(std::error_code(err, std::generic_category())); }

// Writes one indented member. JSON allows no comma after the final member, so the caller marks it
// with last.
void line(std::string& out, std::string_view key, const std::optional<std::string>& value, bool last) {
    out += "  ";
    json::write_string(out, key);
    out += ": ";
    if (value) json::write_string(out, *value);
    else out += "null";
    if (!last) out += ',';
    out += '\n';
}

}  // namespace

// A hub's file holds the role alone; a terminal's holds all its fields, under the same keys that
// TerminalFile's describe lists. A field added to one must be added to the other, or it is lost
// between save and load.
std::string encode(const Role& role) {
    std::string out = "{\n";
    if (std::holds_alternative<Hub>(role)) {
        line(out, "role", "hub", true);
    } else {
        const auto& t = std::get<Terminal>(role);
        line(out, "role", "terminal", false);
        line(out, "hubId", t.hub_id, false);
        line(out, "hubName", t.hub_name, false);
        line(out, "address", t.address, false);
        line(out, "fingerprint", t.fingerprint, false);
        line(out, "deviceId", t.device_id, false);
        line(out, "deviceName", t.device_name, false);
        line(out, "deviceToken", t.device_token, true);
    }
    out += '}';
    return out;
}

// Reads the text twice: once for the tag, then, for a terminal only, for the whole record. An
// unknown role is thus reported by its name and not as a missing field.
std::expected<Role, IoError> decode(std::string_view text) {
    auto tag = json::read_json<Tag>(text);
    if (!tag) return std::unexpected(invalid(tag.error()));
    if (tag->role == "hub") return Hub{};
    if (tag->role != "terminal") {
        return std::unexpected(IoError{IoError::Kind::invalid_data, {},
                                       "unknown variant `" + tag->role + "`, expected `hub` or `terminal`"});
    }
    auto t = json::read_json<TerminalFile>(text);
    if (!t) return std::unexpected(invalid(t.error()));
    return Terminal{.hub_id = std::move(t->hub_id),
                    .hub_name = std::move(t->hub_name),
                    .address = std::move(t->address),
                    .fingerprint = std::move(t->fingerprint),
                    .device_id = std::move(t->device_id),
                    .device_name = std::move(t->device_name),
                    .device_token = std::move(t->device_token)};
}

// An empty optional means that no role was chosen yet, while an error means that a file is there
// but cannot be read or decoded. The caller must keep the two apart.
std::expected<std::optional<Role>, IoError> load(const fs::path& dir) {
    const fs::path file = dir / kFileName;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Only a missing file may lead to the guess below; after a refused permission, for
        // example, a saved role may well exist and must not be overwritten.
        if (err != ENOENT) return std::unexpected(os_error(err));
        struct stat st {};
        // A folder with a database but no role file belongs to a hub, so that role is saved and
        // returned. With neither, nothing is chosen.
        if (::stat((dir / kDatabaseName).c_str(), &st) != 0) return std::optional<Role>{};
        if (auto saved = save(dir, Hub{}); !saved) return std::unexpected(saved.error());
        return std::optional<Role>{Hub{}};
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may set errno itself.
            const int err = errno;  // EISDIR for a folder of that name
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto role = decode(text);
    if (!role) return std::unexpected(role.error());
    return std::optional<Role>{std::move(*role)};
}

// A replaceable pointer, through which save syncs both the file and its folder.
SyncFn sync_fd = ::fsync;

// Order matters: write, sync, close, rename, sync the folder. A failure before the rename leaves
// the old role file untouched, and the temporary file stays behind for unfinished_save to find.
std::expected<void, IoError> save(const fs::path& dir, const Role& role) {
    const fs::path tmp = dir / kTempName;
    const std::string bytes = encode(role);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    // A leftover temporary file may have other bits; it holds the token now.
    if (::fchmod(fd, 0600) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered: if it takes 100 of 300, done becomes 100 and
        // the next round offers the other 200.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // On disk before it takes the old file's place: a power cut must leave
    // the old role or the new one, never an empty file.
    if (sync_fd(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    if (::rename(tmp.c_str(), (dir / kFileName).c_str()) != 0) return std::unexpected(os_error(errno));
    // And the rename itself, which lives in the folder.
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(os_error(errno));
    const int synced = sync_fd(folder);
    const int err = errno;
    ::close(folder);
    if (synced != 0) return std::unexpected(os_error(err));
    return {};
}

// A file already gone counts as success, so clearing twice is fine. In a folder with a database,
// the next load saves the hub role again.
std::expected<void, IoError> clear(const fs::path& dir) {
    if (::unlink((dir / kFileName).c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    return {};
}

namespace {

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finds one string member by pattern, since the text may be cut off and no longer parse as a
// whole. A value without its closing quote does not match, nor does null. The key goes into the
// pattern as it stands, so it must hold no regex characters.
std::optional<std::string> string_of(std::string_view text, std::string_view key) {
    const std::regex re("\"" + std::string(key) + "\"\\s*:\\s*(\"(?:[^\"\\\\]|\\\\.)*\")");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
    // The match still has its quotes and escapes; parsing it as a JSON string undoes them, so a\"b
    // comes out as a"b.
    const auto v = nlohmann::json::parse(m[1].str(), nullptr, false);
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
    return v.get<std::string>();
}

}  // namespace

// Each part is looked for on its own, so a text cut off after the address still yields the hub's
// name and address. The token is not salvaged, so a remnant cannot stand in for a role.
Remnant salvage(std::string_view text) {
    return {.hub_name = string_of(text, "hubName"),
            .address = string_of(text, "address"),
            .device_name = string_of(text, "deviceName")};
}

// Looks at the temporary file only when the role file is known to be absent; if that cannot be
// told, it answers nothing.
std::optional<Remnant> unfinished_save(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir / kFileName, ec) || ec) return std::nullopt;
    auto text = read_text(dir / kTempName);
    if (!text) return std::nullopt;
    return salvage(*text);
}

// A missing, unreadable or well-formed role file gives nothing; only text that decode refuses is
// salvaged.
std::optional<Remnant> damaged(const fs::path& dir) {
    auto text = read_text(dir / kFileName);
    if (!text || decode(*text)) return std::nullopt;
    return salvage(*text);
}

}  // namespace tavlo::app::role
