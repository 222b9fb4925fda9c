/*
 * Makes new or changed folder entries durable by flushing the folder that holds them. Every flush
 * goes through sync_folder, which then tells the one process-wide watcher, if set, about each
 * folder that was flushed without error.
 */
#include "tavlo/store/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace tavlo::store::durable {

namespace fs = std::filesystem;

namespace {

std::mutex watch_mu;
std::shared_ptr<const Watcher> watcher;

std::error_code errno_code() { return {errno, std::generic_category()}; }

// A trailing slash is dropped first: "a/b/" and "a/b" both give "a", and a bare "b" gives ".".
fs::path folder_of(const fs::path& p) {
    const fs::path plain = p.has_filename() ? p : p.parent_path();
    return plain.has_parent_path() ? plain.parent_path() : fs::path(".");
}

}  // namespace

void watch(Watcher w) {
    std::lock_guard lock(watch_mu);
    watcher = w ? std::make_shared<const Watcher>(std::move(w)) : nullptr;
}

std::error_code sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code();
    std::error_code ec;
    if (::fsync(fd) != 0) ec = errno_code();
    if (::close(fd) != 0 && !ec) ec = errno_code();
    if (ec) return ec;
    std::shared_ptr<const Watcher> w;
    {
        // The pointer is copied under the lock and called outside it, so a watcher may call watch
        // itself, and one replaced meanwhile lives until its call ends.
        std::lock_guard lock(watch_mu);
        w = watcher;
    }
    if (w) (*w)(dir);
    return {};
}

std::error_code sync_parent(const fs::path& path) { return sync_folder(folder_of(path)); }

std::error_code make_folders(const fs::path& dir, mode_t mode) {
    // The missing folders, outermost last.
    std::vector<fs::path> missing;
    std::error_code ec;
    // Climbs to the nearest existing folder. A relative path ends when it runs empty, an absolute
    // one at the root, which is its own parent.
    for (fs::path p = dir.has_filename() ? dir : dir.parent_path(); !p.empty(); p = p.parent_path()) {
        const auto type = fs::status(p, ec).type();
        if (type == fs::file_type::directory) break;
        if (type != fs::file_type::not_found) return std::make_error_code(std::errc::not_a_directory);
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    // Outermost first, each entry flushed before the next level is made. A folder that someone
    // else made meanwhile is accepted and still flushed.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return errno_code();
        if (auto synced = sync_parent(*it)) return synced;
    }
    return {};
}

}  // namespace tavlo::store::durable
