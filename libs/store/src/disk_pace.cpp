/*
 * Slows down bulk file writes while commits on the same disk are slow. Commit durations come in
 * through commit_took, which records the slow ones; PacedFile flushes its file step by step and
 * after each step sleeps as long as the device's DiskPace asks. That pause grows while a slow
 * commit is recent and shrinks once none is. The shared numbers are relaxed atomics: they only
 * steer sleeping, and no other data is published through them.
 */
#include "tavlo/store/disk_pace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace tavlo::store {

using Clock = std::chrono::steady_clock;

// Keyed by device number, so files on one file system share a pace. A file that does not exist yet
// is placed by its folder; when neither can be examined, the caller gets a pace of its own that
// nobody else feeds.
std::shared_ptr<DiskPace> DiskPace::of(const std::filesystem::path& file) {
    struct ::stat st {};
    std::error_code ec;
    const auto abs = std::filesystem::absolute(file, ec);
    const std::filesystem::path& p = ec ? file : abs;
    if (::stat(p.c_str(), &st) != 0 && ::stat((p.has_parent_path() ? p.parent_path() : ".").c_str(), &st) != 0)
        return std::make_shared<DiskPace>();
    static std::mutex mu;
    static std::map<dev_t, std::weak_ptr<DiskPace>> paces;
    std::lock_guard lk(mu);
    // The map holds weak pointers: a pace lives as long as its users, and dead entries are dropped
    // on each lookup.
    std::erase_if(paces, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = paces[st.st_dev];
    auto pace = slot.lock();
    if (!pace) {
        pace = std::make_shared<DiskPace>();
        slot = pace;
    }
    return pace;
}

void DiskPace::commit_took(Clock::duration took) noexcept {
    if (took < slow_commit) return;
    last_slow_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slow_.fetch_add(1, std::memory_order_relaxed);
}

Clock::duration DiskPace::next_pause() noexcept {
    const auto last = last_slow_.load(std::memory_order_relaxed);
    const auto now = Clock::now().time_since_epoch().count();
    // The minimum value stands for no slow commit so far. It is ruled out first, since subtracting
    // it from now would overflow.
    const bool slow = last != std::numeric_limits<std::int64_t>::min() && now >= last &&
                      Clock::duration(now - last) < remembered;
    const Clock::duration first = first_pause, longest = longest_pause;
    Clock::duration pause(pause_.load(std::memory_order_relaxed));
    if (slow) {
        // With a first pause of f, repeated slow calls give f, 2f, 4f and so on up to the longest;
        // quiet calls then give 2f, f and 0, as half of f falls below the first pause.
        pause = pause < first ? first : std::min(pause * 2, longest);
    } else {
        pause /= 2;
        if (pause < first) pause = Clock::duration::zero();
    }
    pause_.store(pause.count(), std::memory_order_relaxed);
    return pause;
}

// The cap shortens this sleep only; the stored pause keeps its full length for the next caller.
Clock::duration DiskPace::pause(Clock::duration at_most) noexcept {
    const auto pause = std::min(next_pause(), at_most);
    if (pause <= Clock::duration::zero()) return Clock::duration::zero();
    std::this_thread::sleep_for(pause);
    paused_.fetch_add(pause.count(), std::memory_order_relaxed);
    return pause;
}

namespace {

// 0, or errno; EINTR is tried again.
int sync_range(int fd, off_t from, off_t length, unsigned flags) {
    for (;;) {
        if (::sync_file_range(fd, from, length, flags) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

std::expected<void, Error> PacedFile::wrote_up_to(off_t end) {
    if (fd_ < 0 || end - sent_ < step_) return {};
    int e = sync_range(fd_, sent_, end - sent_, SYNC_FILE_RANGE_WRITE);
    // Waits for the previous step, not the one just started, so writing and flushing overlap while
    // unflushed data stays bounded. With ends at 8 and 16, the second call starts 8 to 16 and
    // waits for 0 to 8.
    if (e == 0 && sent_ > waited_)
        e = sync_range(fd_, waited_, sent_ - waited_,
                       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    if (e == EIO || e == ENOSPC)
        return std::unexpected(
            Error::io(fmt::format("cannot write to the disk: {}", std::strerror(e)), {e, std::generic_category()}));
    if (e != 0) {
        // A file system without it: the writer's final fsync flushes all.
        fd_ = -1;
        return {};
    }
    waited_ = sent_;
    sent_ = end;
    if (!pace_) return {};
    // Pauses may add up to one and a half times the working time. After 10 s of work and 12 s of
    // pauses, at most 3 s more is allowed, so a slow disk delays the writer but cannot stall it.
    const auto working = (Clock::now() - started_) - paused_;
    paused_ += pace_->pause(std::max(working * 3 / 2 - paused_, Clock::duration::zero()));
    return {};
}

std::expected<void, Error> PacedFile::wrote_to_size() {
    if (fd_ < 0) return {};
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) return {};
    return wrote_up_to(st.st_size);
}

}  // namespace tavlo::store
