/*
 * Passes a request straight on and returns the next handler's answer.
 */
#include "tavlo/hub/idempotency.hpp"

namespace tavlo::hub::idempotency {

Task<Response> middleware(Request& rq, const Next& next) { co_return co_await next(rq); }

}  // namespace tavlo::hub::idempotency
