#pragma once

// Expiry of stored idempotency answers: a background task that removes the
// rows older than store::idempotency::keep_for_ms in small batches, each in
// a short transaction of its own on the blocking pool, so that requests
// never wait behind a long delete and the table stays about two days big.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "tavlo/hub/task_clock.hpp"

namespace tavlo::hub {

class AppState;

struct IdempotencySweepOptions {
    std::shared_ptr<const TaskClock> clock{};  // empty: the real one
    std::chrono::milliseconds every{10 * 60'000};  // between sweeps
    std::int64_t batch = 500;                      // rows per transaction
    std::chrono::milliseconds between{20};         // pause between two batches
};

// Sweeps at once and then every `every`; a failed batch writes
// "idempotency sweep failed: " and the message on standard error, ends that
// sweep and never the task.
boost::asio::awaitable<void> idempotency_sweeper(AppState state, boost::asio::any_io_executor blocking,
                                                 IdempotencySweepOptions options = {});

}  // namespace tavlo::hub
