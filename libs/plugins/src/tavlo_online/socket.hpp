#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/ctx.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// Starts the push-channel task unless one is running. The slot's lock is
// held while the task is started, so concurrent calls start at most one.
void ensure_socket(const std::shared_ptr<Shared>& shared, const Ctx& ctx);

// The push-channel task. It ends at once, clearing `online`, when the plugin
// is switched off or not linked.
asio::awaitable<void> run_socket(Ctx ctx, std::shared_ptr<Shared> shared);

}  // namespace tavlo::plugins::tavlo_online
