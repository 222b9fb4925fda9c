#pragma once

// The one road of a protected request: a list of named phases, each going
// on or giving the answer, decided in one place (trip.cpp's chain). In
// order: the device, the key, the body, the claim, the identity, the path
// and the query, the permission, the step, the keep. On the network side:
// the bearer token's form (and a local request's start-up token), the key
// and the body read whole, whatever its length or framing. Then one trip:
// what only reads (the device, the staff or screen identity, the request's
// hash, the path, the step's query and body, the row's permission, a
// write's slow check); for an unkeyed read, the step too, in one read
// snapshot on the blocking pool. For a write, on the writers' pool (the
// Argon2 pool with a slow check), and then on the same thread one work of
// the store's queue of writes with the device's due last-seen time, the
// claim, the step and the kept answer, answered once its group's commit is
// on the disk; a keyed step that only reads or runs (a backup) claims alone
// and runs after that commit, outside the queue. Under a key, a refusal of
// the identity, the path, the query, the body, the permission
// or the check is held as that phase's answer and given in its place after
// the claim. A read's due last-seen time is written afterwards.
// What a step runs after the chain (a print) has its answer kept after it.
// The refusals come in this order: 401/403 of the device, 400
// "missing_idempotency_key", 413 "payload_too_large", the claim's answers,
// then the identity, the path, the query, the body, the row's permission,
// the order's version (412), the validation and the step's own.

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
