#include "tavlo_online/menu_sync.hpp"

namespace tavlo::plugins::tavlo_online {

void schedule_menu_push(const std::shared_ptr<Shared>& shared, const Ctx&) { shared->menu_requested.store(true); }

}  // namespace tavlo::plugins::tavlo_online
