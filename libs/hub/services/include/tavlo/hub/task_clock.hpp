#pragma once

// The hub's background tasks keep time as the plugins' do.

#include "tavlo/plugins/task_clock.hpp"

namespace tavlo::hub {

using plugins::TaskClock;

}  // namespace tavlo::hub
