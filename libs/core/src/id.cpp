/*
 * Supplies the current time in milliseconds and new ids in the UUID version 7 layout. now_ms can
 * be pinned by set_test_clock, while new_id reads the system clock itself and is not affected by
 * it. Ids are built from the time and random bits, and a lock-guarded last value keeps them rising
 * within the process even when the clock does not.
 */
#include "tavlo/core/id.hpp"

#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <limits>
#include <mutex>

#include "tavlo/core/error.hpp"
#include "tavlo/core/money.hpp"

namespace tavlo::core::id {
namespace {

std::atomic<bool> g_test_clock_set{false};
std::atomic<std::int64_t> g_test_clock{0};

void random_bytes(unsigned char* out, int n) {
    // RAND_bytes reports success as 1; anything else throws, so no id is made from unfilled bytes.
    if (RAND_bytes(out, n) != 1) throw InternalError("random source unavailable");
}

// The generator state: 48 bits of milliseconds followed by 74 bits of
// counter-and-random, as one 122-bit number. Each new id is strictly above the last.
struct Generator {
    std::mutex mu;
    u128 last = 0;
};

Generator& generator() {
    // A function-local static is built once, on first use, even when threads race here.
    static Generator g;
    return g;
}

constexpr int kTailBits = 74;
const u128 kTailMask = (u128{1} << kTailBits) - 1;

}  // namespace

std::int64_t ms_from_parts(std::int64_t seconds, std::uint32_t nanos) {
    if (seconds < 0) throw InternalError("system clock before 1970");
    // The product is taken in 128 bits so it cannot wrap before the range check. Nanoseconds are
    // cut, not rounded: 1 s and 999,999,999 ns give 1999.
    const u128 ms = static_cast<u128>(seconds) * 1000u + nanos / 1'000'000u;
    if (ms > static_cast<u128>(std::numeric_limits<std::int64_t>::max())) {
        throw InternalError("timestamp out of range");
    }
    return static_cast<std::int64_t>(ms);
}

std::int64_t now_ms() {
    if (g_test_clock_set.load(std::memory_order_acquire)) return g_test_clock.load();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    if (ns < 0) throw InternalError("system clock before 1970");
    return ms_from_parts(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

void set_test_clock(std::optional<std::int64_t> ms) {
    // The value goes in before the flag's release store, so a reader that sees the flag also sees
    // the value.
    if (ms) g_test_clock.store(*ms);
    g_test_clock_set.store(ms.has_value(), std::memory_order_release);
}

std::string new_id() {
    std::array<unsigned char, 12> rnd{};
    random_bytes(rnd.data(), static_cast<int>(rnd.size()));
    u128 r = 0;
    for (unsigned char b : rnd) r = (r << 8) | b;

    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const u128 ms = static_cast<u128>(wall < 0 ? 0 : wall) & ((u128{1} << 48) - 1);
    // Fresh tails start in the lower half so the counter has room to grow.
    u128 candidate = (ms << kTailBits) | (r & (kTailMask >> 1));

    u128 value;
    {
        auto& g = generator();
        std::lock_guard lock(g.mu);
        if (candidate <= g.last) {
            // Same millisecond or a clock that stepped back: count on from the last id.
            candidate = g.last + 1 + (r >> 96 & 0xffff);
        }
        g.last = candidate;
        value = candidate;
    }

    // Splits the 122 bits into 48 of time, 12 and 62, leaving room for the fixed version 7 and the
    // variant bits 10.
    const std::uint64_t time48 = static_cast<std::uint64_t>(value >> kTailBits) & 0xffffffffffffULL;
    const std::uint64_t rand_a = static_cast<std::uint64_t>(value >> 62) & 0xfff;
    const std::uint64_t rand_b = static_cast<std::uint64_t>(value) & ((std::uint64_t{1} << 62) - 1);
    const std::uint64_t hi = (time48 << 16) | (std::uint64_t{7} << 12) | rand_a;
    const std::uint64_t lo = (std::uint64_t{2} << 62) | rand_b;

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 15; i >= 0; --i) {
        out.push_back(kHex[(hi >> (i * 4)) & 0xf]);
        // Dashes after 8 and 12 digits here, and after 4 digits of lo, give the 8-4-4-4-12 form.
        if (i == 8 || i == 4) out.push_back('-');
    }
    out.push_back('-');
    for (int i = 15; i >= 0; --i) {
        out.push_back(kHex[(lo >> (i * 4)) & 0xf]);
        if (i == 12) out.push_back('-');
    }
    return out;
}

}  // namespace tavlo::core::id
