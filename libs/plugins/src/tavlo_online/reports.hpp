#pragma once

// What the service hears about its orders: the staff's answer to a
// pre-order and the progress of the register order it became.

#include <memory>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Whether an answer of this status is a refusal for good (a 4xx other than
// 401, 408 and 429; 404 and 409 already count as settled).
bool refused_for_good(int status);

// Reports what the event means for an online order, if anything. A report
// the service refuses for good is tried a few times with a growing pause,
// then written about and settled. One that cannot be delivered fails the
// event, and the next try of the same event waits longer each time.
Result<void> report(Ctx ctx, std::shared_ptr<Shared> shared, store::events::Event event);

}  // namespace tavlo::plugins::tavlo_online
