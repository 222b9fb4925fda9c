/*
 * Keeps the paired devices in the store, and the hub's own id with the facts a health answer
 * needs. Reads take a Db and go through one shared SELECT that callers narrow to devices not
 * revoked; functions that write take a Tx. Apart from touch, a change to a device ends in emit,
 * which reads the device back on the same connection and appends it to the event log, so the row
 * must be written first. Changing the table and revoking also leave an audit record.
 */
#include "tavlo/store/devices.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/health.hpp"
#include "tavlo/store/settings.hpp"

#include "json_text.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::devices {

namespace {

// The left joins keep a device that has no table, or whose pairing staff member is unknown; the
// joined names are then null. The column names and aliases here are the ones read() asks for.
constexpr const char* view =
    "SELECT d.id, d.name, d.kind, s.name AS paired_by_name, d.last_seen_at, d.last_ip, d.created_at,\n"
    "d.table_id, t.name AS table_name, d.order_mode\n"
    "FROM device d\n"
    "LEFT JOIN staff s ON s.id = d.paired_by\n"
    "LEFT JOIN dining_table t ON t.id = d.table_id\n";

// condition is pasted into the SQL as it stands, so it has to be fixed text, with values passed as
// args for its placeholders.
template <class... A>
std::expected<std::vector<Row>, Error> read(Connection& conn, const std::string& condition, const A&... args) {
    return detail::decode_rows(conn.query(std::string(view) + condition, args...), [](const Statement& st) {
        detail::Columns col(st);
        // The values are listed in the order of Row's fields; a field added to Row needs its
        // column here and in view.
        Row r{col.text("id"),           col.text("name"),       col.text("kind"),       col.opt_text("paired_by_name"),
              col.opt_int64("last_seen_at"), col.opt_text("last_ip"), col.int64("created_at"), col.opt_text("table_id"),
              col.opt_text("table_name"), col.text("order_mode")};
        return col.finish(std::move(r));
    });
}

}  // namespace

Result<std::vector<Device>> list(Db db) {
    return db.with([](Connection& conn) -> Result<std::vector<Device>> {
        // Newest pairing first.
        TAVLO_TRY(auto rows, read(conn, "WHERE d.revoked_at IS NULL ORDER BY d.created_at DESC"));
        std::vector<Device> out;
        out.reserve(rows.size());
        for (auto& r : rows) out.push_back(Device::from_row(std::move(r)));
        return out;
    });
}

Result<std::optional<Device>> get(Db db, const std::string& id) {
    return db.with([&](Connection& conn) -> Result<std::optional<Device>> {
        // A revoked device is treated like an unknown id, here and in by_token_hash. emit relies
        // on this for its short payload.
        TAVLO_TRY(auto rows, read(conn, "WHERE d.id = ? AND d.revoked_at IS NULL", id));
        if (rows.empty()) return std::nullopt;
        return Device::from_row(std::move(rows.front()));
    });
}

// Expects the hash, in the same form that create_at_table stored. Once a device is revoked its
// hash finds nothing. The raw Row is returned, not a Device.
Result<std::optional<Row>> by_token_hash(Db db, const std::string& token_hash) {
    return db.with([&](Connection& conn) -> Result<std::optional<Row>> {
        TAVLO_TRY(auto rows, read(conn, "WHERE d.token_hash = ? AND d.revoked_at IS NULL", token_hash));
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

// Emits no event and leaves updated_at alone, since being seen is no change to the device.
Result<void> touch(Tx db, const std::string& id, const std::optional<std::string>& address) {
    const std::int64_t now = core::id::now_ms();
    return db.with([&](Connection& conn) -> Result<void> {
        // Spares the disk a write per request: with an unchanged address the row is written only
        // when last_seen_at is over 60000 ms old. Seen at 100000, a call at 150000 compares with
        // 90000 and writes nothing; one at 170000 compares with 110000 and writes. IS NOT also
        // counts an address as new when none was stored, which a plain <> would not. COALESCE
        // keeps the known address when none is given.
        TAVLO_TRY_VOID(conn.execute(
            "UPDATE device SET last_seen_at = ?, last_ip = COALESCE(?, last_ip)\n"
            "WHERE id = ? AND (last_seen_at IS NULL OR last_seen_at < ? OR last_ip IS NOT ?)",
            now, address, id, now - 60000, address));
        return {};
    });
}

Result<std::string> create_at_table(Tx db, const std::string& name, DeviceKind kind,
                                    const std::string& token_hash,
                                    const std::optional<std::string>& paired_by,
                                    const std::optional<std::string>& address,
                                    const std::optional<std::string>& table_id) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        const std::string id = core::id::new_id();
        const std::int64_t now = core::id::now_ms();
        // One now fills last_seen_at, created_at and updated_at, so a new device counts as just
        // seen. order_mode is not set here and takes the column's default.
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO device (id, name, kind, token_hash, paired_by, last_seen_at, last_ip, created_at, "
            "updated_at, table_id)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, name, std::string(core::json::enum_text(kind)), token_hash, paired_by, now, address, now, now,
            table_id));
        // After the insert, as emit reads the row back; paired_by is also the staff member named
        // in the event.
        TAVLO_TRY_VOID(emit(db, "device.paired", id, paired_by));
        return id;
    });
}

Result<bool> rename(Tx db, const std::string& id, const std::string& name,
                    const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<bool> {
        TAVLO_TRY(const auto r, conn.execute("UPDATE device SET name = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL", name,
                              core::id::now_ms(), id));
        // No row changed means an unknown or revoked device, and then no event is written.
        if (r == 0) return false;
        TAVLO_TRY_VOID(emit(db, "device.updated", id, staff_id));
        return true;
    });
}

Result<void> set_order_mode(Tx db, const std::string& id, OrderMode mode,
                            const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void> {
        // The mode is stored as its JSON enum text, the form read() takes back from order_mode.
        TAVLO_TRY_VOID(conn.execute(
            "UPDATE device SET order_mode = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
            std::string(core::json::enum_text(mode)), core::id::now_ms(), id));
        return emit(db, "device.updated", id, staff_id);
    });
}

// An empty table_id takes the device off its table. An empty result means the device is unknown or
// revoked, and nothing is recorded.
Result<std::optional<Device>> set_table(Tx db, const std::string& id,
                                        const std::optional<std::string>& table_id,
                                        const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<std::optional<Device>> {
        TAVLO_TRY(const auto r, conn.execute("UPDATE device SET table_id = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
                              table_id, core::id::now_ms(), id));
        if (r == 0) return std::nullopt;
        // Clearing is recorded as an explicit null, so the audit entry differs from one without a
        // tableId.
        nlohmann::json details{{"tableId", table_id ? nlohmann::json(*table_id) : nlohmann::json(nullptr)}};
        TAVLO_TRY_VOID(audit::record(db, "device.table_changed", staff_id, std::nullopt, "device", id,
                                   std::move(details)));
        TAVLO_TRY_VOID(emit(db, "device.updated", id, staff_id));
        // Read again on the same connection, so the answer carries the name of the new table from
        // the join.
        return get(conn, id);
    });
}

// False when the device is unknown or already revoked; a second call therefore keeps the first
// revoked_at and adds no audit record or event.
Result<bool> revoke(Tx db, const std::string& id, const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<bool> {
        const std::int64_t now = core::id::now_ms();
        TAVLO_TRY(const auto r, conn.execute("UPDATE device SET revoked_at = ?, updated_at = ? WHERE id = ? AND revoked_at IS NULL",
                              now, now, id));
        if (r == 0) return false;
        // A session opened on a lost or stolen device must not go on
        // working through another one.
        TAVLO_TRY_VOID(conn.execute("UPDATE staff_session SET revoked_at = ? WHERE device_id = ? AND revoked_at IS NULL",
                                    now, id));
        TAVLO_TRY_VOID(audit::record(db, "device.revoked", staff_id, std::nullopt, "device", id,
                                   nlohmann::json::object()));
        // The row is already revoked, so get in emit finds nothing and the event carries just the
        // id.
        TAVLO_TRY_VOID(emit(db, "device.revoked", id, staff_id));
        return true;
    });
}

Result<void> emit(Tx db, const std::string& type, const std::string& id,
                  const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void> {
        // The same connection sees changes not yet committed, so the payload shows the device as
        // the caller has just left it.
        TAVLO_TRY(const auto device, get(conn, id));
        nlohmann::json payload = device ? core::json::to_value(*device) : nlohmann::json{{"id", id}};
        TAVLO_TRY_VOID(events::append(db, type, "device", id, std::move(payload), std::nullopt, staff_id));
        return {};
    });
}

// Needs a Tx because the first call creates the id; stored_hub_id is the variant that only reads.
Result<std::string> hub_id(Tx db) {
    return db.with([](Connection& conn) -> Result<std::string> {
        TAVLO_TRY(const auto stored, settings::get(conn, "hub_id"));
        if (stored && stored->is_string()) return stored->get<std::string>();
        // Insert where none is stored, replace only a value that is not a JSON
        // string, then read back: of two first readers at once, the second
        // keeps the first's id.
        const std::string fresh = events::canonical_text(nlohmann::json(core::id::new_id()));
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO setting (key, value) VALUES ('hub_id', ?)\n"
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value\n"
            "WHERE json_type(setting.value) IS NOT 'text'",
            fresh));
        // The id just made may have lost: over a stored "abc" the update's WHERE is false and
        // "abc" comes back, while a stored 42 is replaced. Returning fresh directly could give an
        // id that is not in the store.
        TAVLO_TRY(const auto again, settings::get(conn, "hub_id"));
        if (!again || !again->is_string())
            return std::unexpected(Error::database("hub_id setting missing after it was written"));
        return again->get<std::string>();
    });
}

namespace {

// The text of a JSON string of printable ASCII without escapes (what hub_id
// writes), read without a JSON parser; none for any other text.
std::optional<std::string_view> plain_json_string(std::string_view text) {
    // The length test matters for a lone quote, which is both first and last character and would
    // otherwise pass as an empty string.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (const char c : inner) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return std::nullopt;
    }
    return inner;
}

// The stored text usually needs no parser.
Result<std::optional<std::string>> hub_id_of(const std::string& text) {
    // The view points into text, so it is copied before it is returned.
    if (auto plain = plain_json_string(text)) return std::string(*plain);
    TAVLO_TRY(auto value, detail::parse_json(text, "setting"));
    if (value.is_string()) return value.get<std::string>();
    // Valid JSON of another type counts as no id; text that does not parse is an error.
    return std::nullopt;
}

}  // namespace

// Creates nothing: the result is empty until hub_id has stored an id.
Result<std::optional<std::string>> stored_hub_id(Db db) {
    TAVLO_TRY(auto text, settings::get_text(db, "hub_id"));
    if (!text) return std::nullopt;
    return hub_id_of(*text);
}

// What a health answer reads when the store has changed: one statement, not one per fact.
Result<HealthFacts> health_facts(Db db) {
    struct Row {
        std::optional<std::string> hub_id;
        std::int64_t seq;
        std::optional<std::string> name;
    };
    TAVLO_TRY(auto row, db.with([](Connection& conn) -> Result<std::optional<Row>> {
        // Each subquery gives NULL when it finds no row, so the statement yields one row even in
        // an empty store; COALESCE turns an empty event_log into seq 0.
        TAVLO_TRY(auto st, conn.query("SELECT (SELECT value FROM setting WHERE key = 'hub_id') AS hub_id,\n"
                                      "       (SELECT COALESCE(MAX(seq), 0) FROM event_log) AS seq,\n"
                                      "       (SELECT name FROM location LIMIT 1) AS name"));
        return detail::decode_first(st, [](detail::Columns& c) {
            return Row{c.opt_text("hub_id"), c.int64("seq"), c.opt_text("name")};
        });
    }));
    if (!row) return std::unexpected(Error::database("health read gave no row"));
    HealthFacts facts{.hub_id = std::nullopt, .seq = row->seq, .name = std::move(row->name)};
    if (row->hub_id) {
        // Interpreted as in stored_hub_id, so the two agree on which stored values count as an id.
        TAVLO_TRY(facts.hub_id, hub_id_of(*row->hub_id));
    }
    return facts;
}

}  // namespace tavlo::store::devices
