#pragma once

// The menu of the online storefront: the document and the photos pushed to
// the service, and when a push runs.

#include <memory>

#include <nlohmann/json.hpp>

#include "tavlo/core/menu.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

namespace menu_sync {

// Whether the event's entity is one of those that shape the menu.
bool affects_menu(const store::events::Event& event);

// The document: the restaurant, and the menu's categories, products and tax rates.
nlohmann::json document(const core::setup::Location& location, const core::menu::Menu& menu);

// Publishes the whole menu, then uploads changed photos and deletes the ones
// of products that no longer have one, remembering each accepted change.
Result<void> push(cloud::Cloud cloud, Ctx ctx);

}  // namespace menu_sync

// Asks for a menu push: marks it wanted and, unless one lives, starts a task
// that pushes after the debounce. Plain call, from any task.
void schedule_menu_push(const std::shared_ptr<Shared>& shared, const Ctx& ctx);

// The sync step: pushes when a push is wanted and the hub is linked. A
// failed push stays wanted. Skipped (still wanted) while another push runs.
Result<void> sync_menu(Ctx ctx, std::shared_ptr<Shared> shared);

}  // namespace tavlo::plugins::tavlo_online
