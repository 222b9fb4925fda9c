#pragma once

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/error.hpp"

namespace tavlo::plugins::tavlo_online {

// The success of a step that returns nothing.
inline std::expected<void, Error> ok() { return {}; }

// Waits on the caller's executor; a wait of zero or less returns at once.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace tavlo::plugins::tavlo_online
