#pragma once

// What the service hears about its orders: the staff's answer to a
// pre-order and the progress of the register order it became.

#include <memory>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Reports what the event means for an online order, if anything. A report
// the service does not take (no answer, a refusal, 5xx, 429) fails the
// event, which holds back the ones after it; the next try of the same event
// waits longer each time, and at least as long as the service's
// Retry-After. Only 2xx and the settled 404 and 409 let the next one go.
Result<void> report(Ctx ctx, std::shared_ptr<Shared> shared, store::events::Event event);

// How many of the events not yet handled (the first few hundred) are
// reports to the service: the ones that wait behind a failing one.
std::expected<std::int64_t, Error> waiting_reports(const store::Store& store);

}  // namespace tavlo::plugins::tavlo_online
