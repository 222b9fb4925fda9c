/*
 * File operations for replacing a file so that a crash leaves either the old content or the
 * complete new one. Both writers follow the same order: fill a private temporary file beside the
 * target, flush it, close it, rename it over the target, then flush the folder. Descriptors are
 * held by Fd, which closes them on every early return, and failures come back as I/O errors naming
 * the path.
 */
#include "file_steps.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/backup.hpp"
#include "try.hpp"

namespace tavlo::store::detail {

namespace fs = std::filesystem;
using backup::with_suffix;

// Looks at the name itself without following links, so a dangling link counts as present. A path
// that cannot be examined counts as absent.
bool has_metadata(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

Error io_error(std::string what, std::error_code ec) {
    return Error::io(fmt::format("{}: {}", what, ec.message()), ec);
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

std::expected<void, Error> remove_file(const fs::path& p) {
    std::error_code ec;
    // A file that is already gone is a success: remove then returns false with no error code set.
    if (!fs::remove(p, ec) && ec) return std::unexpected(io_error(fmt::format("cannot remove {}", p.string()), ec));
    return {};
}

std::expected<void, Error> rename_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return std::unexpected(io_error(fmt::format("cannot rename {} to {}", from.string(), to.string()), ec));
    return {};
}

// An error from this close is lost. Writers that need to know call close() first, after which
// nothing is left to do here.
Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code Fd::close() {
    // The descriptor is given up before closing, even if that fails: its number may be reused at
    // once, and a second close could hit someone else's file.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return errno_code();
    return {};
}

// Makes a file's data, or a folder's entries, durable.
std::expected<void, Error> sync_path(const fs::path& p, bool directory) {
    // Folders go through durable::sync_folder so that its watcher hears of them too.
    if (directory) {
        if (auto ec = durable::sync_folder(p)) return std::unexpected(io_error(fmt::format("cannot flush {}", p.string()), ec));
        return {};
    }
    // Opening for reading is enough: fsync flushes the file's data whichever descriptor wrote it.
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (fd.get() < 0) return std::unexpected(io_error(fmt::format("cannot open {}", p.string()), errno_code()));
    if (::fsync(fd.get()) != 0)
        return std::unexpected(io_error(fmt::format("cannot flush {}", p.string()), errno_code()));
    return {};
}

// Meant for file paths: a trailing slash is not dropped first, so "a/b/" gives "a/b".
fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// A new, empty file of mode 0600; fails when the name is taken, and never
// follows a link planted under that name.
std::expected<Fd, Error> create_private(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(io_error(fmt::format("cannot create {}", p.string()), errno_code()));
    return fd;
}

// Copies `from` to `to` through a temporary file beside `to`, flushed to disk
// before it is renamed into place: `to` is either what it was or the whole
// copy, whenever the process stops. The copy is flushed in steps as it goes
// and gives way to slow commits (`pace`, when given).
std::expected<void, Error> copy_durably(const fs::path& from, const fs::path& to, DiskPace* pace) {
    const fs::path tmp = with_suffix(to, ".tmp");
    if (auto r = remove_file(tmp); !r) return r;  // left by an interrupted copy
    TAVLO_TRY(auto out, create_private(tmp));
    // Removes the temporary file and passes on the first error; a failed removal is ignored, as
    // the next copy to the same target clears the leftover anyway.
    auto fail = [&](Error e) -> Result<void> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(std::move(e));
    };

    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return fail(io_error(fmt::format("cannot open {}", from.string()), errno_code()));
    std::vector<char> buffer(1 << 16);
    // With no pace given, the steps are still flushed but without pauses.
    PacedFile paced(out.get(), pace);
    off_t written = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error(fmt::format("cannot read {}", from.string()), errno_code()));
        if (n == 0) break;
        // A write may take less than it was offered: if 40960 of 65536 bytes go out, the next
        // round offers the remaining 24576.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(io_error(fmt::format("cannot write {}", tmp.string()), errno_code()));
            done += w;
        }
        written += n;
        // This only spreads the flushing out. It does not cover the file's metadata, so the fsync
        // below is still what makes the copy durable.
        if (auto r = paced.wrote_up_to(written); !r) return fail(r.error());
    }
    // Must come before the rename; otherwise a crash could leave the new name on data that never
    // reached the disk.
    if (::fsync(out.get()) != 0) return fail(io_error(fmt::format("cannot flush {}", tmp.string()), errno_code()));
    // Closed by hand before the rename, so that an error reported only on close still leaves the
    // target untouched.
    if (auto ec = out.close()) return fail(io_error(fmt::format("cannot write {}", tmp.string()), ec));
    if (auto r = rename_file(tmp, to); !r) return fail(r.error());
    // The rename itself lasts only once the folder is flushed. If this fails, an error is returned
    // although the new file is already in place.
    return sync_path(folder_of(to), true);
}

// Replaces `to` with `text` as copy_durably does.
std::expected<void, Error> write_durably(const fs::path& to, const std::string& text) {
    const fs::path tmp = with_suffix(to, ".tmp");
    if (auto r = remove_file(tmp); !r) return r;
    TAVLO_TRY(auto out, create_private(tmp));
    auto fail = [&](Error e) -> Result<void> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(std::move(e));
    };
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(out.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(io_error(fmt::format("cannot write {}", tmp.string()), errno_code()));
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(out.get()) != 0) return fail(io_error(fmt::format("cannot flush {}", tmp.string()), errno_code()));
    if (auto ec = out.close()) return fail(io_error(fmt::format("cannot write {}", tmp.string()), ec));
    if (auto r = rename_file(tmp, to); !r) return fail(r.error());
    return sync_path(folder_of(to), true);
}


// Whole milliseconds, with the rest cut off: 5 s and 1,999,999 ns give 5001. Two changes within
// one millisecond therefore look the same.
std::int64_t mtime_ms(const struct ::stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}


}  // namespace tavlo::store::detail
