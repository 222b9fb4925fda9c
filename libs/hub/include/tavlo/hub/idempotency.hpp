#pragma once

// The idempotency layer of protected POST routes, inside device
// authentication. Passes every request on for now.

#include "tavlo/hub/layers.hpp"

namespace tavlo::hub::idempotency {

Task<Response> middleware(Request& rq, const Next& next);

}  // namespace tavlo::hub::idempotency
