/*
 * Deletes expired idempotency records in batches, each in a transaction of its own on the blocking
 * pool, with a short pause between full batches and a long one after each sweep.
 */
#include "tavlo/hub/idempotency_sweeper.hpp"

#include <exception>
#include <expected>
#include <string>

#include "tavlo/hub/error.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {

boost::asio::awaitable<void> idempotency_sweeper(AppState state, boost::asio::any_io_executor blocking,
                                                 IdempotencySweepOptions options) {
    const auto clock = options.clock ? options.clock : TaskClock::real();
    for (;;) {
        for (;;) {
            const std::int64_t now = clock->now_ms();
            // Errors and exceptions both become text, so a failed batch ends this sweep but not
            // the task.
            auto batch = [&state, now, limit = options.batch]() -> std::expected<std::int64_t, std::string> {
                try {
                    auto removed = store::transact(state.store(), [&](store::Tx tx) {
                        return store::idempotency::remove_expired(tx, now, limit);
                    });
                    if (!removed) return std::unexpected(removed.error().to_string());
                    return *removed;
                } catch (const std::exception& e) {
                    return std::unexpected(std::string(e.what()));
                }
            };
            auto removed = co_await plugins::run_blocking(blocking, batch);
            if (!removed) {
                error::report("idempotency sweep failed: ", removed.error());
                break;
            }
            // A batch that is not full was the last. With a limit of 500 and 1,200 expired records
            // the rounds remove 500, 500 and 200; with exactly 1,000, a third round removes 0 and
            // ends the sweep.
            if (*removed < options.batch) break;
            co_await clock->sleep(options.between);
        }
        co_await clock->sleep(options.every);
    }
}

}  // namespace tavlo::hub
