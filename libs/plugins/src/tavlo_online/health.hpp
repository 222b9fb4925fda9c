#pragma once

// What staff are told of the plugin's work with the service: whether its API
// answers, and the messages the hub did not take.

#include <optional>
#include <string>

#include "tavlo/core/plugin.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo_online/shared.hpp"

namespace tavlo::plugins::tavlo_online {

// The most messages refused that are kept to be shown.
inline constexpr std::size_t kMaxRefused = 50;

// After a request to the service: it answered as asked, or this failure.
void api_answered(Shared& shared, const Error* failure);

// A message not taken: kept, newest first, the oldest dropped beyond the bound.
void refused(Shared& shared, std::optional<std::string> order_id, std::string code, std::string message);

// A copy of what is kept; `waiting` is left to the caller.
core::plugin::PluginHealth health(Shared& shared);

}  // namespace tavlo::plugins::tavlo_online
