#pragma once

// How an event's payload is kept in `event_log.body`. A text body is the
// payload itself (rows written before compression, and payloads too small
// to gain from it). A blob body is a zstd frame of the payload, on its own
// when the row's `base` is NULL, or compressed against the payload of the
// event that `base` names (an earlier event of the same entity, itself on
// its own): an order's later snapshots differ from its first in a few
// fields, so each costs a few dozen bytes instead of the whole order.

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>

#include "tavlo/store/error.hpp"

namespace tavlo::store::detail::event_body {

// The payload compressed on its own, or compressed against `reference`.
std::string pack(std::string_view payload, std::string_view reference = {});

// The payload of a blob body; `reference` is the base's payload when the
// row has one. A frame that does not decode is a store error.
std::expected<std::string, Error> unpack(std::string_view body, std::string_view reference = {});

// Adds to a connection the SQL functions through which the `event` view
// and its triggers read and write bodies: event_payload(body, base_body)
// and event_pack(payload).
int register_functions(sqlite3* db);

}  // namespace tavlo::store::detail::event_body
