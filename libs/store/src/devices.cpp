#include "tavlo/store/devices.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::store::devices {

namespace {

constexpr const char* view =
    "SELECT d.id, d.name, d.kind, s.name AS paired_by_name, d.last_seen_at, d.last_ip, d.created_at,\n"
    "d.table_id, t.name AS table_name, d.order_mode\n"
    "FROM device d\n"
    "LEFT JOIN staff s ON s.id = d.paired_by\n"
    "LEFT JOIN dining_table t ON t.id = d.table_id\n";

template <class... A>
std::expected<std::vector<Row>, Error> read(Connection& conn, const std::string& condition, const A&... args) {
    auto st = conn.query(std::string(view) + condition, args...);
    if (!st) return std::unexpected(st.error());
    std::vector<Row> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        out.push_back(Row{st->text(0), st->text(1), st->text(2), st->opt_text(3), st->opt_int64(4), st->opt_text(5),
                          st->int64(6), st->opt_text(7), st->opt_text(8), st->text(9)});
    }
}

std::expected<void, Error> done(std::expected<std::int64_t, Error> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<std::vector<Device>, Error> list(Db db) {
    return db.with([](Connection& conn) -> std::expected<std::vector<Device>, Error> {
        auto rows = read(conn, "WHERE d.revoked_at IS NULL ORDER BY d.created_at DESC");
        if (!rows) return std::unexpected(rows.error());
        std::vector<Device> out;
        for (auto& r : *rows) out.push_back(Device::from_row(std::move(r)));
        return out;
    });
}

std::expected<std::optional<Device>, Error> get(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<Device>, Error> {
        auto rows = read(conn, "WHERE d.id = ? AND d.revoked_at IS NULL", id);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::nullopt;
        return Device::from_row(std::move(rows->front()));
    });
}

std::expected<std::optional<Row>, Error> by_token_hash(Db db, const std::string& token_hash) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<Row>, Error> {
        auto rows = read(conn, "WHERE d.token_hash = ? AND d.revoked_at IS NULL", token_hash);
        if (!rows) return std::unexpected(rows.error());
        if (rows->empty()) return std::nullopt;
        return std::move(rows->front());
    });
}

std::expected<void, Error> touch(Db db, const std::string& id, const std::optional<std::string>& address) {
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) {
        return done(conn.execute(
            "UPDATE device SET last_seen_at = ?, last_ip = COALESCE(?, last_ip)\n"
            "WHERE id = ? AND (last_seen_at IS NULL OR last_seen_at < ? OR last_ip IS NOT ?)",
            now, address, id, now - 60000, address));
    });
}

std::expected<std::string, Error> create_at_table(Db db, const std::string& name, DeviceKind kind,
                                                  const std::string& token_hash,
                                                  const std::optional<std::string>& paired_by,
                                                  const std::optional<std::string>& address,
                                                  const std::optional<std::string>& table_id) {
    return db.with([&](Connection& conn) -> std::expected<std::string, Error> {
        const std::string id = core::id::new_id();
        const std::int64_t now = core::id::now_ms();
        auto r = conn.execute(
            "INSERT INTO device (id, name, kind, token_hash, paired_by, last_seen_at, last_ip, created_at, "
            "updated_at, table_id)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, name, std::string(core::json::enum_text(kind)), token_hash, paired_by, now, address, now, now,
            table_id);
        if (!r) return std::unexpected(r.error());
        if (auto e = emit(conn, "device.paired", id, paired_by); !e) return std::unexpected(e.error());
        return id;
    });
}

std::expected<bool, Error> rename(Db db, const std::string& id, const std::string& name,
                                  const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<bool, Error> {
        auto r = conn.execute("UPDATE device SET name = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL", name,
                              core::id::now_ms(), id);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return false;
        if (auto e = emit(conn, "device.updated", id, staff_id); !e) return std::unexpected(e.error());
        return true;
    });
}

std::expected<void, Error> set_order_mode(Db db, const std::string& id, OrderMode mode,
                                          const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto r = conn.execute("UPDATE device SET order_mode = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
                              std::string(core::json::enum_text(mode)), core::id::now_ms(), id);
        if (!r) return std::unexpected(r.error());
        return emit(conn, "device.updated", id, staff_id);
    });
}

std::expected<std::optional<Device>, Error> set_table(Db db, const std::string& id,
                                                      const std::optional<std::string>& table_id,
                                                      const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<std::optional<Device>, Error> {
        auto r = conn.execute("UPDATE device SET table_id = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
                              table_id, core::id::now_ms(), id);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return std::nullopt;
        nlohmann::json details{{"tableId", table_id ? nlohmann::json(*table_id) : nlohmann::json(nullptr)}};
        if (auto a = audit::record(conn, "device.table_changed", staff_id, std::nullopt, "device", id,
                                   std::move(details));
            !a)
            return std::unexpected(a.error());
        if (auto e = emit(conn, "device.updated", id, staff_id); !e) return std::unexpected(e.error());
        return get(conn, id);
    });
}

std::expected<bool, Error> revoke(Db db, const std::string& id, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<bool, Error> {
        const std::int64_t now = core::id::now_ms();
        auto r = conn.execute("UPDATE device SET revoked_at = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
                              now, now, id);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) return false;
        if (auto a = audit::record(conn, "device.revoked", staff_id, std::nullopt, "device", id,
                                   nlohmann::json::object());
            !a)
            return std::unexpected(a.error());
        if (auto e = emit(conn, "device.revoked", id, staff_id); !e) return std::unexpected(e.error());
        return true;
    });
}

std::expected<void, Error> emit(Db db, const std::string& type, const std::string& id,
                                const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<void, Error> {
        auto device = get(conn, id);
        if (!device) return std::unexpected(device.error());
        nlohmann::json payload = *device ? core::json::to_value(**device) : nlohmann::json{{"id", id}};
        auto e = events::append(conn, type, "device", id, std::move(payload), std::nullopt, staff_id);
        if (!e) return std::unexpected(e.error());
        return {};
    });
}

std::expected<std::string, Error> hub_id(Db db) {
    return db.with([](Connection& conn) -> std::expected<std::string, Error> {
        auto stored = settings::get(conn, "hub_id");
        if (!stored) return std::unexpected(stored.error());
        if (*stored && (*stored)->is_string()) return (*stored)->get<std::string>();
        // Insert where none is stored, replace only a value that is not a JSON
        // string, then read back: of two first readers at once, the second
        // keeps the first's id.
        const std::string fresh = events::canonical_text(nlohmann::json(core::id::new_id()));
        auto put = conn.execute(
            "INSERT INTO setting (key, value) VALUES ('hub_id', ?)\n"
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value\n"
            "WHERE json_type(setting.value) IS NOT 'text'",
            fresh);
        if (!put) return std::unexpected(put.error());
        auto again = settings::get(conn, "hub_id");
        if (!again) return std::unexpected(again.error());
        if (!*again || !(*again)->is_string()) {
            return std::unexpected(Error::database("hub_id setting missing after it was written"));
        }
        return (*again)->get<std::string>();
    });
}

}  // namespace tavlo::store::devices
