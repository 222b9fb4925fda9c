/*
 * Compares the wall clock with the steady clock in an endless loop and reacts when they part by
 * more than a threshold. ClockWatch::observe keeps the last pair of readings and turns the next
 * pair into an optional jump. The coroutine publishes the offset in the hub state, logs the jump
 * and writes an audit entry on the blocking pool, then sleeps until the next reading.
 */
#include "tavlo/hub/clock_watch.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "tavlo/core/id.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/hub/task_clock.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {

std::optional<ClockJump> ClockWatch::observe(std::int64_t wall_ms, std::int64_t mono_ms) {
    std::optional<ClockJump> out;
    if (wall_ && mono_) {
        // Where the wall clock would stand had it kept pace with the steady one. From wall
        // 1,000,000 and mono 5,000, a reading at mono 35,000 expects 1,030,000; a wall of
        // 4,630,000 is then a jump of +3,600,000.
        const std::int64_t expected = *wall_ + (mono_ms - *mono_);
        const std::int64_t jump = wall_ms - expected;
        if (std::llabs(jump) > threshold_) {
            out = ClockJump{.jump_ms = jump, .wall_before = expected, .wall_after = wall_ms};
            offset_ += jump;
        }
    }
    // The baseline moves on every call, so a jump is reported once. The first call has nothing to
    // compare and only sets it.
    wall_ = wall_ms;
    mono_ = mono_ms;
    return out;
}

namespace {

std::int64_t mono_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

boost::asio::awaitable<void> clock_watch(AppState state, boost::asio::any_io_executor blocking,
                                         ClockWatchOptions options) {
    const auto wall = options.wall ? options.wall : std::function<std::int64_t()>(core::id::now_ms);
    ClockWatch watch(options.threshold);
    const auto sleeper = TaskClock::real();
    for (;;) {
        if (auto jump = watch.observe(wall(), mono_now_ms())) {
            state.inner().clock_behind_ms.store(watch.behind_ms());
            spdlog::warn("the system clock jumped {} by {} s while the hub ran (from {} to {} Unix ms); ticket "
                         "numbers and the days of reports follow the new time",
                         jump->jump_ms > 0 ? "forward" : "back", std::llabs(jump->jump_ms) / 1000, jump->wall_before,
                         jump->wall_after);
            // Failures come back as text, so an audit entry that can't be written is reported and
            // the watch goes on.
            auto record = [&state, j = *jump]() -> std::expected<void, std::string> {
                try {
                    auto done = store::transact(state.store(), [&](store::Tx tx) {
                        return store::audit::record(
                            tx, "system.clock_jumped", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            nlohmann::json{{"jumpMs", j.jump_ms}, {"wallAfter", j.wall_after}, {"wallBefore", j.wall_before}});
                    });
                    if (!done) return std::unexpected(done.error().to_string());
                    return {};
                } catch (const std::exception& e) {
                    return std::unexpected(std::string(e.what()));
                }
            };
            if (auto recorded = co_await plugins::run_blocking(blocking, record); !recorded)
                error::report("clock jump not audited: ", recorded.error());
        }
        co_await sleeper->sleep(options.every);
    }
}

}  // namespace tavlo::hub
