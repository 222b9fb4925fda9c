#pragma once

// Device authentication: the outer layer of every protected route.

#include <optional>
#include <string_view>

#include "tavlo/hub/layers.hpp"

namespace tavlo::hub::auth {

// Who the calling machine is. A local request must carry the start-up token
// as its bearer token; a network request is refused until paired devices
// are authenticated here. Refusals answer 401 "unauthorized".
Task<Response> middleware(Request& rq, const Next& next);

// The bearer token of an "authorization" header value: exactly "Bearer "
// followed by the token; none for anything else.
std::optional<std::string_view> bearer_token(std::string_view header);

// Compares two texts in time that depends only on their length.
bool same_token(std::string_view a, std::string_view b);

}  // namespace tavlo::hub::auth
