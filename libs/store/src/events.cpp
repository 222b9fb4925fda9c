#include "tavlo/store/events.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json_text.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::store::events {

std::string canonical_text(const nlohmann::json& value) {
    // Replacing invalid UTF-8 keeps the write infallible.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<Event, Error> Event::try_from(EventRow row) {
    auto parsed = detail::parse_json(row.payload, "event payload");
    if (!parsed) return std::unexpected(parsed.error());
    return Event{row.seq,        std::move(row.id),        std::move(row.type),
                 std::move(row.entity), std::move(row.entity_id), std::move(*parsed),
                 std::move(row.device_id), std::move(row.staff_id), row.created_at};
}

std::expected<Event, Error> append(Db db, const std::string& type, const std::string& entity,
                                   const std::string& entity_id, nlohmann::json payload,
                                   const std::optional<std::string>& device_id,
                                   const std::optional<std::string>& staff_id) {
    Event event{0, core::id::new_id(), type, entity, entity_id, std::move(payload), device_id, staff_id,
                core::id::now_ms()};
    const std::string text = canonical_text(event.payload);
    auto seq = db.with([&](Connection& conn) -> std::expected<std::int64_t, Error> {
        auto st = conn.query(
            "INSERT INTO event (id, type, entity, entity_id, payload, device_id, staff_id, created_at)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
            "RETURNING seq",
            event.id, event.type, event.entity, event.entity_id, text, event.device_id, event.staff_id,
            event.created_at);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(Error::database("event insert returned no row"));
        std::int64_t value = st->int64(0);
        if (auto done = st->run(); !done) return std::unexpected(done.error());
        return value;
    });
    if (!seq) return std::unexpected(seq.error());
    event.seq = *seq;
    return event;
}

std::expected<std::vector<Event>, Error> since(Db db, std::int64_t after, std::int64_t limit) {
    return db.with([&](Connection& conn) -> std::expected<std::vector<Event>, Error> {
        auto st = conn.query(
            "SELECT seq, id, type, entity, entity_id, payload, device_id, staff_id, created_at\n"
            "FROM event WHERE seq > ? ORDER BY seq LIMIT ?",
            after, limit);
        if (!st) return std::unexpected(st.error());
        std::vector<EventRow> rows;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            rows.push_back(EventRow{st->int64(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5),
                                    st->opt_text(6), st->opt_text(7), st->int64(8)});
        }
        std::vector<Event> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            auto event = Event::try_from(std::move(row));
            if (!event) return std::unexpected(event.error());
            out.push_back(std::move(*event));
        }
        return out;
    });
}

std::expected<std::int64_t, Error> latest_seq(Db db) {
    return db.with([](Connection& conn) -> std::expected<std::int64_t, Error> {
        auto st = conn.query("SELECT COALESCE(MAX(seq), 0) FROM event");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return st->int64(0);
    });
}

}  // namespace tavlo::store::events
