#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::events {

// One stored row of the log, payload still as text.
struct EventRow {
    std::int64_t seq = 0;
    std::string id;
    std::string type;
    std::string entity;
    std::string entity_id;
    std::string payload;
    std::optional<std::string> device_id;
    std::optional<std::string> staff_id;
    std::int64_t created_at = 0;
};

// One entry of the append-only log.
struct Event {
    std::int64_t seq = 0;
    std::string id;
    std::string type;
    std::string entity;
    std::string entity_id;
    nlohmann::json payload;
    std::optional<std::string> device_id;
    std::optional<std::string> staff_id;
    std::int64_t created_at = 0;

    // Parses the row's payload; Json error "event payload" when it is not JSON.
    static std::expected<Event, Error> try_from(EventRow row);

    bool operator==(const Event&) const = default;
};

// The canonical stored text of a JSON value: compact, object keys in byte
// order at every depth (nlohmann's default object is ordered by std::less).
std::string canonical_text(const nlohmann::json& value);

// Writes one event on the given connection (the caller's transaction, so
// the event commits or rolls back with the change). Never commits.
Result<Event> append(Tx db, const std::string& type, const std::string& entity,
                     const std::string& entity_id, nlohmann::json payload,
                     const std::optional<std::string>& device_id = std::nullopt,
                     const std::optional<std::string>& staff_id = std::nullopt);

// The events with seq > after, ascending, at most `limit` (a negative limit
// means no limit). A payload that is not JSON fails the whole page.
Result<std::vector<Event>> since(Db db, std::int64_t after, std::int64_t limit);

// The highest seq in the log, 0 when empty.
Result<std::int64_t> latest_seq(Db db);

}  // namespace tavlo::store::events
