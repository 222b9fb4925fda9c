/*
 * Appends events to the log and reads them back in sequence order, keeping payloads small by
 * compression. On writing, the payload becomes canonical text, which body_of stores as plain text,
 * as a frame on its own, or as a frame against an earlier event of the same entity. On reading,
 * the storage class of the body and its base column tell which of the three it is, so both sides
 * must agree on them. References are themselves stored on their own, so a payload is at most two
 * unpackings away.
 */
#include "tavlo/store/events.hpp"

#include <sqlite3.h>

#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "event_body.hpp"
#include "json_text.hpp"
#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::store::events {

// Compact, without indentation, and with non-ASCII characters left as UTF-8. Object keys come out
// sorted, so equal values give equal text and successive snapshots line up well for compression.
std::string canonical_text(const nlohmann::json& value) {
    // Replacing invalid UTF-8 keeps the write infallible.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects the payload already unpacked to JSON text. It is parsed before anything is moved out of
// the row, and text that does not parse fails the whole conversion.
std::expected<Event, Error> Event::try_from(EventRow row) {
    TAVLO_TRY(auto payload, detail::parse_json(row.payload, "event payload"));
    return Event{row.seq,        std::move(row.id),        std::move(row.type),
                 std::move(row.entity), std::move(row.entity_id), std::move(payload),
                 std::move(row.device_id), std::move(row.staff_id), row.created_at};
}

namespace {

// The view points into SQLite's own memory and ends with the statement's next step or reset, so it
// must be used or copied before then. An empty blob has a null pointer and gives an empty view.
std::string_view blob_view(const Statement& st, int column) {
    const void* p = sqlite3_column_blob(st.handle(), column);
    const int n = sqlite3_column_bytes(st.handle(), column);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

// The body of a new event of `entity`/`entity_id` and the event it is
// compressed against: the entity's newest event on its own, unless what
// changed since is no smaller than half of it (then this one starts anew,
// so that an order that grew keeps cheap snapshots). A payload that
// compression does not shrink is kept as its text.
struct Body {
    // Sequence number of the reference event; empty when the bytes stand on their own.
    std::optional<std::int64_t> base;
    std::string bytes;
    // Decides between blob and text on insert. Readers have no other mark, so a frame stored as
    // text would be taken for the payload itself.
    bool packed = false;
};

Result<Body> body_of(Connection& conn, const std::string& entity, const std::string& entity_id,
                     const std::string& text) {
    // Only blobs without a base qualify, which keeps references one level deep: no event is ever
    // compressed against one that needs another to be read.
    TAVLO_TRY(auto ref, conn.query("SELECT seq, body FROM event_log\n"
                                   "WHERE entity = ? AND entity_id = ? AND base IS NULL AND typeof(body) = 'blob'\n"
                                   "ORDER BY seq DESC LIMIT 1",
                                   entity, entity_id));
    TAVLO_TRY(const bool found, ref.step());
    if (found) {
        const std::string_view ref_body = blob_view(ref, 1);
        TAVLO_TRY(auto reference, detail::event_body::unpack(ref_body));
        std::string delta = detail::event_body::pack(text, reference);
        // Compares compressed sizes. Against a reference body of 400 bytes, a delta of 200 is kept
        // and one of 201 is dropped; the event is then packed alone and, if stored as a blob,
        // becomes the reference for later ones.
        if (delta.size() * 2 <= ref_body.size()) return Body{ref.int64(0), std::move(delta), true};
    }
    std::string alone = detail::event_body::pack(text);
    // At equal size the text wins, as it needs no unpacking.
    if (alone.size() < text.size()) return Body{std::nullopt, std::move(alone), true};
    return Body{std::nullopt, text, false};
}

}  // namespace

// The one writer of the log: every module appends its events through it.
Result<Event> append(Tx db, const std::string& type, const std::string& entity,
                     const std::string& entity_id, nlohmann::json payload,
                     const std::optional<std::string>& device_id,
                     const std::optional<std::string>& staff_id) {
    // The sequence number is 0 until the insert returns the real one; id and time are set here,
    // before the database is touched.
    Event event{0, core::id::new_id(), type, entity, entity_id, std::move(payload), device_id, staff_id,
                core::id::now_ms()};
    const std::string text = canonical_text(event.payload);
    TAVLO_TRY(event.seq, db.with([&](Connection& conn) -> Result<std::int64_t> {
                  TAVLO_TRY(const auto body, body_of(conn, entity, entity_id, text));
                  TAVLO_TRY(auto st, conn.query(
                                         "INSERT INTO event_log (id, type, entity, entity_id, base, body, device_id, "
                                         "staff_id, created_at)\n"
                                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
                                         "RETURNING seq",
                                         event.id, event.type, event.entity, event.entity_id, body.base,
                                         std::nullopt, event.device_id, event.staff_id, event.created_at));
                  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.bytes.data());
                  // The body is the sixth parameter, bound to NULL above and replaced here because
                  // its type is known only at run time. Moving a column in the insert means
                  // changing this number too.
                  TAVLO_TRY_VOID(body.packed ? st.bind(6, std::span<const std::uint8_t>(bytes, body.bytes.size()))
                                             : st.bind(6, std::string_view(body.bytes)));
                  TAVLO_TRY(auto seq, detail::decode_first(st, detail::int64_of("seq")));
                  if (!seq) return std::unexpected(Error::database("event insert returned no row"));
                  TAVLO_TRY_VOID(st.run());
                  return *seq;
              }));
    return event;
}

// Events strictly after the given number, so a caller pages by passing the last seq it received.
// The join fetches each reference even when it lies before the page, and being a left join it
// keeps an event whose reference is gone, so that this is reported and not silently skipped. One
// unreadable event fails the whole page.
Result<std::vector<Event>> since(Db db, std::int64_t after, std::int64_t limit) {
    return db.with([&](Connection& conn) -> Result<std::vector<Event>> {
        TAVLO_TRY(auto st, conn.query("SELECT e.seq, e.id, e.type, e.entity, e.entity_id, e.body, e.device_id, "
                                      "e.staff_id, e.created_at, e.base, b.body AS base_body\n"
                                      "FROM event_log e LEFT JOIN event_log b ON b.seq = e.base\n"
                                      "WHERE e.seq > ? ORDER BY e.seq LIMIT ?",
                                      after, limit));
        // A page's events of one order share their reference: each is
        // unpacked once per page, however the orders' events interleave.
        std::unordered_map<std::int64_t, std::string> references;
        std::vector<Event> out;
        for (;;) {
            TAVLO_TRY(const bool more, st.step());
            if (!more) return out;
            detail::Columns col(st);
            // The payload stays empty here and is filled in below, once the body's form is known.
            EventRow r{col.int64("seq"),      col.text("id"),        col.text("type"),
                       col.text("entity"),    col.text("entity_id"), {},
                       col.opt_text("device_id"), col.opt_text("staff_id"), col.int64("created_at")};
            const auto base = col.opt_int64("base");
            TAVLO_TRY(r, col.finish(std::move(r)));
            // Columns 5 and 10 are e.body and b.body by position in the select, counted from 0;
            // they must follow any change to its column list.
            const int body_type = sqlite3_column_type(st.handle(), 5);
            if (body_type == SQLITE_TEXT) {
                r.payload = st.text(5);
            } else if (body_type != SQLITE_BLOB) {
                return std::unexpected(Error::database("error decoding column \"body\": mismatched storage class"));
            } else if (!base) {
                TAVLO_TRY(r.payload, detail::event_body::unpack(blob_view(st, 5)));
            } else {
                // For events 11, 12 and 14 with base 10, the reference is unpacked at 11 and found
                // here for the other two.
                auto known = references.find(*base);
                if (known == references.end()) {
                    std::string reference;
                    const int ref_type = sqlite3_column_type(st.handle(), 10);
                    if (ref_type == SQLITE_BLOB) {
                        TAVLO_TRY(reference, detail::event_body::unpack(blob_view(st, 10)));
                    } else if (ref_type == SQLITE_TEXT) {
                        // A text body is already the payload, so it can serve as the reference
                        // unchanged.
                        reference = st.text(10);
                    } else {
                        return std::unexpected(Error::database(
                            fmt::format("event {} is compressed against event {}, which is missing", r.seq, *base)));
                    }
                    // Bounded: a page of the whole log meets every order once.
                    if (references.size() >= 256) references.clear();
                    // The clear may have emptied the map, so the iterator is taken anew from the
                    // insertion.
                    known = references.emplace(*base, std::move(reference)).first;
                }
                TAVLO_TRY(r.payload, detail::event_body::unpack(blob_view(st, 5), known->second));
            }
            TAVLO_TRY(auto event, Event::try_from(std::move(r)));
            out.push_back(std::move(event));
        }
    });
}

// An aggregate yields a row even for an empty log, where COALESCE turns its NULL into 0. Passed to
// since, the result asks only for events appended later.
Result<std::int64_t> latest_seq(Db db) {
    return db.with([](Connection& conn) -> Result<std::int64_t> {
        TAVLO_TRY(auto seq, detail::decode_first(conn.query("SELECT COALESCE(MAX(seq), 0) AS seq FROM event_log"),
                                                 detail::int64_of("seq")));
        return seq.value_or(0);
    });
}

}  // namespace tavlo::store::events
