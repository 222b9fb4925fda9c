#pragma once

// One hub per data folder: the folder itself is locked (an exclusive
// advisory lock on its directory), so taking the lock writes nothing in it,
// and the lock goes with the process however it ends.

#include <expected>
#include <filesystem>
#include <string>

namespace tavlo::hub {

class FolderLock {
public:
    // The lock on `dir`, which must exist. Fails at once, without waiting,
    // when another process (or another lock of this one) holds it:
    // "a tavlo hub is already running on the data folder DIR".
    static std::expected<FolderLock, std::string> take(const std::filesystem::path& dir);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace tavlo::hub
