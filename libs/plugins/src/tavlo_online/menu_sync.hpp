#pragma once

#include <memory>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Asks for a menu push. Plain call, from any task; for now it only marks
// the push as wanted (`menu_requested`).
void schedule_menu_push(const std::shared_ptr<Shared>& shared, const Ctx& ctx);

}  // namespace tavlo::plugins::tavlo_online
