#pragma once

// The hub's hop to its blocking pool is the network base's.

#include "tavlo/net/blocking.hpp"

namespace tavlo::hub {

using net::run_blocking;

}  // namespace tavlo::hub
