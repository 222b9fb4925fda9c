#include "tavlo/store/events.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json_text.hpp"
#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::store::events {

std::string canonical_text(const nlohmann::json& value) {
    // Replacing invalid UTF-8 keeps the write infallible.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Event, Error> Event::try_from(EventRow row) {
    TAVLO_TRY(auto payload, detail::parse_json(row.payload, "event payload"));
    return Event{row.seq,        std::move(row.id),        std::move(row.type),
                 std::move(row.entity), std::move(row.entity_id), std::move(payload),
                 std::move(row.device_id), std::move(row.staff_id), row.created_at};
}

// The one writer of the log: every module appends its events through it.
Result<Event> append(Tx db, const std::string& type, const std::string& entity,
                     const std::string& entity_id, nlohmann::json payload,
                     const std::optional<std::string>& device_id,
                     const std::optional<std::string>& staff_id) {
    Event event{0, core::id::new_id(), type, entity, entity_id, std::move(payload), device_id, staff_id,
                core::id::now_ms()};
    const std::string text = canonical_text(event.payload);
    TAVLO_TRY(event.seq, db.with([&](Connection& conn) -> Result<std::int64_t> {
                  TAVLO_TRY(auto st, conn.query(
                                         "INSERT INTO event (id, type, entity, entity_id, payload, device_id, "
                                         "staff_id, created_at)\n"
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
                                         "RETURNING seq",
                                         event.id, event.type, event.entity, event.entity_id, text, event.device_id,
                                         event.staff_id, event.created_at));
                  TAVLO_TRY(auto seq, detail::decode_first(st, detail::int64_of("seq")));
                  if (!seq) return std::unexpected(Error::database("event insert returned no row"));
                  TAVLO_TRY_VOID(st.run());
                  return *seq;
              }));
    return event;
}

Result<std::vector<Event>> since(Db db, std::int64_t after, std::int64_t limit) {
    return db.with([&](Connection& conn) -> Result<std::vector<Event>> {
        TAVLO_TRY(auto rows, detail::decode_rows(
                                 conn.query("SELECT seq, id, type, entity, entity_id, payload, device_id, staff_id, "
                                            "created_at\nFROM event WHERE seq > ? ORDER BY seq LIMIT ?",
                                            after, limit),
                                 [](const Statement& st) {
                                     detail::Columns col(st);
                                     EventRow r{col.int64("seq"),         col.text("id"),
                                                col.text("type"),         col.text("entity"),
                                                col.text("entity_id"),    col.text("payload"),
                                                col.opt_text("device_id"), col.opt_text("staff_id"),
                                                col.int64("created_at")};
                                     return col.finish(std::move(r));
                                 }));
        std::vector<Event> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            TAVLO_TRY(auto event, Event::try_from(std::move(row)));
            out.push_back(std::move(event));
        }
        return out;
    });
}

Result<std::int64_t> latest_seq(Db db) {
    return db.with([](Connection& conn) -> Result<std::int64_t> {
        TAVLO_TRY(auto seq, detail::decode_first(conn.query("SELECT COALESCE(MAX(seq), 0) AS seq FROM event"),
                                                 detail::int64_of("seq")));
        return seq.value_or(0);
    });
}

}  // namespace tavlo::store::events
