/*
 * Holds an exclusive flock on a data folder for the life of a FolderLock, so that a second hub on
 * the same folder is turned away at once instead of waiting. take opens the folder and locks it;
 * the object then owns the descriptor, and closing it releases the lock. A moved-from object holds
 * -1 and closes nothing.
 */
#include "tavlo/hub/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tavlo::hub {

std::expected<FolderLock, std::string> FolderLock::take(const std::filesystem::path& dir) {
    // Close-on-exec: a restarted program must not inherit, and then meet,
    // its own lock.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open the data folder {}: {}", dir.string(), std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the flock error is kept first.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return std::unexpected(fmt::format("a tavlo hub is already running on the data folder {}", dir.string()));
        return std::unexpected(fmt::format("cannot lock the data folder {}: {}", dir.string(), std::strerror(err)));
    }
    return FolderLock(fd);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other one is taken over.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavlo::hub
