#pragma once

// The wall clock against the monotonic one: a jump of the machine's time
// while the hub runs (a manual change, a bad time server) moves ticket
// numbers and report days. A background task notices it, logs it and
// leaves an audit entry "system.clock_jumped", so that a manager can see
// why numbers and reports look odd.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavlo::hub {

class AppState;

struct ClockJump {
    std::int64_t jump_ms = 0;      // forward when positive
    std::int64_t wall_before = 0;  // Unix ms, where the wall clock should be now
    std::int64_t wall_after = 0;   // Unix ms, where it is
    bool operator==(const ClockJump&) const = default;
};

// Readings of both clocks; a jump when the wall clock has moved more than
// `threshold` away from what the monotonic clock has since the last reading.
class ClockWatch {
public:
    explicit ClockWatch(std::chrono::milliseconds threshold) : threshold_(threshold.count()) {}
    std::optional<ClockJump> observe(std::int64_t wall_ms, std::int64_t mono_ms);
    // How far the jumps seen so far leave the wall clock behind where it was
    // at the first reading, when that is more than the threshold; else 0.
    // A jump back and the jump forward that puts it right cancel out.
    std::int64_t behind_ms() const { return -offset_ > threshold_ ? -offset_ : 0; }

private:
    std::int64_t threshold_;
    std::int64_t offset_ = 0;
    std::optional<std::int64_t> wall_, mono_;
};

struct ClockWatchOptions {
    std::chrono::milliseconds every{30'000};
    std::chrono::milliseconds threshold{5 * 60'000};
    std::function<std::int64_t()> wall{};  // empty: the system's Unix ms
};

// Reads both clocks every `every`; each jump writes one warning line and one
// audit entry (details: jumpMs, wallBefore, wallAfter) and sets the state's
// `clock_behind_ms` to behind_ms(). A failed entry is reported on
// standard error and the watch goes on.
boost::asio::awaitable<void> clock_watch(AppState state, boost::asio::any_io_executor blocking,
                                         ClockWatchOptions options = {});

}  // namespace tavlo::hub
