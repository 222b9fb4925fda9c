#pragma once

// Inside the store: the file steps that backups and restores share. Each
// returns the store's Io error naming the file.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tavlo/store/error.hpp"

namespace tavlo::store {
class DiskPace;
}

namespace tavlo::store::detail {

// A file counts as there when its metadata can be read.
bool has_metadata(const std::filesystem::path& p);
Error io_error(std::string what, std::error_code ec);
std::error_code errno_code();
std::expected<void, Error> remove_file(const std::filesystem::path& p);
std::expected<void, Error> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A file descriptor, closed when dropped.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    // Closes now: close may report a failed write of buffered data.
    std::error_code close();

private:
    int fd_;
};

// Makes a file's data, or a folder's entries, durable.
std::expected<void, Error> sync_path(const std::filesystem::path& p, bool directory);
std::filesystem::path folder_of(const std::filesystem::path& p);

// A new, empty file of mode 0600; fails when the name is taken, and never
// follows a link planted under that name.
std::expected<Fd, Error> create_private(const std::filesystem::path& p);

// Copies `from` to `to` through a temporary file beside `to`, flushed to disk
// before it is renamed into place: `to` is either what it was or the whole
// copy, whenever the process stops. The copy is flushed in steps as it goes
// and gives way to slow commits (`pace`, when given).
std::expected<void, Error> copy_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                        DiskPace* pace = nullptr);

// Replaces `to` with `text` as copy_durably does.
std::expected<void, Error> write_durably(const std::filesystem::path& to, const std::string& text);

std::int64_t mtime_ms(const struct ::stat& st);

}  // namespace tavlo::store::detail
