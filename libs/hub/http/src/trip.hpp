#pragma once

// One trip to the blocking pool for a request whose row has a step: device
// authentication (a network request), the idempotency key's claim (a keyed
// POST), the row's identity, the path check and the step itself run in one
// transaction (a write: BEGIN IMMEDIATE, committed once with the kept
// answer) or one read snapshot (no write transaction; a due last-seen time
// is written afterwards, without holding the read up). The refusals come in
// the order of the layers they replace: 401/403 of the device, 400
// "missing_idempotency_key", 413 "payload_too_large", the claim's answers,
// then the identity, the path, the query, the body, the permission, the
// validation and the step's own.

#include <cstddef>
#include <optional>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"

namespace tavlo::hub::trip {

// Bodies of network requests read before their device is known are at most
// this long, declared, and not awaiting "100 Continue"; any other request
// goes through the layers.
inline constexpr std::size_t kBodyBeforeDevice = 65'536;

// Whether this request of this row can be served in one trip.
bool fits(const Route& route, const Request& rq);

// The plain-text 400 of a path parameter that is not UTF-8, refused once
// for every route before its handler.
std::optional<Response> path_refusal(const Request& rq);

// Whether the step's body is read before it: it reads one, and one of JSON
// came (any other is refused by the step with 415 before the body is read).
bool wants_body(const Step& step, const Request& rq);

// Serves it; throws ApiError for the refusals.
Task<Response> serve(const Route& route, Request& rq);

}  // namespace tavlo::hub::trip
