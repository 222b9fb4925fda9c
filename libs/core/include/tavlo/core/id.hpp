#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavlo::core::id {

// A new record identifier: a version 7 UUID, 36 lowercase characters.
// Identifiers made by one process increase strictly, also within one
// millisecond and when the wall clock steps back. Thread-safe.
std::string new_id();

// The system's one clock: Unix milliseconds. Throws InternalError
// "system clock before 1970" or "timestamp out of range".
std::int64_t now_ms();

// Milliseconds of a wall-clock reading given as whole seconds and
// nanoseconds since the epoch (fraction truncated); the rules of now_ms.
std::int64_t ms_from_parts(std::int64_t seconds, std::uint32_t nanos);

// While set, now_ms returns this instant (tests only).
void set_test_clock(std::optional<std::int64_t> ms);

// Sets the test clock for the lifetime of the guard.
class ScopedTestClock {
public:
    explicit ScopedTestClock(std::int64_t ms) { set_test_clock(ms); }
    ~ScopedTestClock() { set_test_clock(std::nullopt); }
    ScopedTestClock(const ScopedTestClock&) = delete;
    ScopedTestClock& operator=(const ScopedTestClock&) = delete;
    void set(std::int64_t ms) { set_test_clock(ms); }
};

}  // namespace tavlo::core::id
