#pragma once

// The one road of a protected request: one trip to the blocking pool. A
// keyed POST's body is read first, whatever its length or framing (a local
// request's start-up token is checked before). Then, on the pool, one
// chain: the device (a network request), the staff or screen identity, the
// request's hash, and, for a read, the step in one read snapshot; for a
// write, the same reads off the write lane, then on the lane one
// transaction (BEGIN IMMEDIATE) with the device's due last-seen time, the
// idempotency key's check, the step and the kept answer, committed once. A
// read's due last-seen time is written afterwards on the lane, without
// holding the read up. What a step runs after the chain (a print) has its
// key claimed in the chain's commit and its answer kept after it (the
// claim's end). The refusals come in this order: 401/403 of the device, 400
// "missing_idempotency_key", 413 "payload_too_large", the claim's answers,
// then the identity, the path, the query, the body, the permission, the
// validation and the step's own.

#include <cstddef>
#include <optional>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"

namespace tavlo::hub::trip {

// The plain-text 400 of a path parameter that is not UTF-8, refused once
// for every route before its handler.
std::optional<Response> path_refusal(const Request& rq);

// Serves it; throws ApiError for the refusals.
Task<Response> serve(const Route& route, Request& rq);

}  // namespace tavlo::hub::trip
