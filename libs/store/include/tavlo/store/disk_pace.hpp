#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>

#include <sys/types.h>

#include "tavlo/store/error.hpp"

namespace tavlo::store {

// The pace of the bulk writers (a backup's copy, a restore's copy, the
// checkpoint) beside the commits on the same disk. A bulk copy that leaves
// hundreds of megabytes for the kernel to flush at once makes every
// commit's sync wait behind them; so the bulk writers flush in small steps
// (PacedFile) and, between steps, wait while the commits' syncs take long,
// longer each step they stay long, and not at all once they are quick.
// One for each disk (file system) of the process. Safe to use from many
// threads.
class DiskPace {
public:
    // The pace of the disk that holds `file` (or, while it does not exist,
    // its folder); shared by everyone writing there while any holds it.
    static std::shared_ptr<DiskPace> of(const std::filesystem::path& file);

    // A commit at or above this is one the bulk writers give way to.
    static constexpr std::chrono::milliseconds slow_commit{8};
    // How long a slow commit keeps the bulk writers slowed.
    static constexpr std::chrono::milliseconds remembered{500};
    // The pause between steps while commits are slow: doubled from the
    // first, at most the last.
    static constexpr std::chrono::milliseconds first_pause{4};
    static constexpr std::chrono::milliseconds longest_pause{200};

    // A commit's COMMIT (its sync, mostly) took this long.
    void commit_took(std::chrono::steady_clock::duration took) noexcept;

    // Before a bulk writer's next step: pauses, and says how long. The
    // pause grows while commits stay slow and shrinks once they are quick;
    // never longer than `at_most`.
    std::chrono::steady_clock::duration pause(
        std::chrono::steady_clock::duration at_most = std::chrono::steady_clock::duration::max()) noexcept;

    // Commits seen slow so far, and the pauses taken: what a bench prints.
    std::uint64_t slow_commits() const noexcept { return slow_.load(std::memory_order_relaxed); }
    std::chrono::steady_clock::duration paused() const noexcept {
        return std::chrono::steady_clock::duration(paused_.load(std::memory_order_relaxed));
    }

private:
    std::chrono::steady_clock::duration next_pause() noexcept;

    std::atomic<std::int64_t> last_slow_{std::numeric_limits<std::int64_t>::min()};  // steady ticks
    std::atomic<std::int64_t> pause_{0};                                             // steady ticks
    std::atomic<std::int64_t> paused_{0};
    std::atomic<std::uint64_t> slow_{0};
};

// A file that a bulk writer fills from its start: after every `step` bytes
// the new ones are sent to the disk (sync_file_range) and the step before
// them is waited for, so that at most two steps lie unwritten in the
// kernel's cache whatever the file's size; then the pace's pause, in all at
// most half again the time the writer spent writing (a disk that stays
// slow slows the copy, it never stops it). The file may be written through
// another descriptor (SQLite's): the kernel's cache is the file's. The
// final fsync stays the writer's own.
class PacedFile {
public:
    static constexpr off_t default_step = 1 << 19;
    PacedFile(int fd, DiskPace* pace, off_t step = default_step) noexcept
        : fd_(fd), pace_(pace), step_(step), started_(std::chrono::steady_clock::now()) {}

    // The file is written up to `end` now: flushes and pauses when a step
    // is full. Io errors from the flush.
    std::expected<void, Error> wrote_up_to(off_t end);
    // As wrote_up_to with the file's size.
    std::expected<void, Error> wrote_to_size();

    // The pauses taken so far.
    std::chrono::steady_clock::duration paused() const { return paused_; }

private:
    int fd_;
    DiskPace* pace_;
    off_t step_;
    off_t sent_ = 0;    // sent to the disk up to here
    off_t waited_ = 0;  // on the disk up to here
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::duration paused_{};
};

}  // namespace tavlo::store
