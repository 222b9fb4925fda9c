#pragma once

// The service's inbox messages: each one's effect in the store or the
// plugin, then its acknowledgement.

#include <memory>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/plugin.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Applies one message and acknowledges it once its effect is stored. A
// message of an unknown type is written about and left in the inbox.
Result<void> handle(Ctx ctx, cloud::Cloud cloud, std::shared_ptr<Shared> shared, cloud::Message message);

// Whether handle failed because the message's order cannot be read: such a
// message stays in the inbox, and the ones after it are handled.
bool is_unreadable(const Error& e);

// Writes that the message is left in the inbox, once per message id.
void note_unreadable(Shared& shared, const cloud::Message& message, const Error& e);
// The same for an inbox entry that cannot be read as a message at all.
void note_unreadable(Shared& shared, const cloud::Unreadable& entry);

}  // namespace tavlo::plugins::tavlo_online
