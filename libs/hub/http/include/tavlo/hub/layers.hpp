#pragma once

// The request chain, built in one place (router.cpp), each layer with one job:
//
//   listener (local or network flag) -> CORS -> [protected routes:] device
//   authentication -> idempotency (POST) -> the route's body limit -> handler
//
// A layer answers itself or passes the request on to next.

#include <functional>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub {

using Next = std::function<Task<Response>(Request&)>;
using Layer = std::function<Task<Response>(Request&, const Next&)>;

}  // namespace tavlo::hub
