#include "tavlo/app/storage_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "tavlo/store/durable.hpp"

namespace tavlo::app::storage {

namespace fs = std::filesystem;

SyncFn sync_fd = ::fsync;

namespace {

void flush_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // gone meanwhile: the engine replaced it
    sync_fd(fd);
    ::close(fd);
}

}  // namespace

int Keeper::sync() {
    int synced = 0;
    std::error_code ec;
    if (!fs::is_directory(root_, ec)) return 0;
    std::map<fs::path, Seen> files;
    std::map<fs::path, std::set<std::string>> folders;
    folders[root_];
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        // The engine's cache can be made again; it is not worth a sync.
        if (entry.path() == root_ / "cache") {
            it.disable_recursion_pending();
            continue;
        }
        folders[entry.path().parent_path()].insert(entry.path().filename().string());
        std::error_code kind;
        if (entry.is_symlink(kind)) {
            it.disable_recursion_pending();
        } else if (entry.is_directory(kind)) {
            folders[entry.path()];
        } else if (entry.is_regular_file(kind)) {
            Seen seen{.size = entry.file_size(kind), .time = entry.last_write_time(kind)};
            if (kind) continue;
            files[entry.path()] = seen;
        }
    }
    // Contents first, then the entries that name them.
    for (const auto& [file, seen] : files) {
        const auto old = files_.find(file);
        if (old != files_.end() && old->second == seen) continue;
        flush_file(file);
        ++synced;
    }
    for (const auto& [folder, names] : folders) {
        const auto old = folders_.find(folder);
        if (old != folders_.end() && old->second == names) continue;
        if (!store::durable::sync_folder(folder)) ++synced;
    }
    files_ = std::move(files);
    folders_ = std::move(folders);
    return synced;
}

Syncer::Syncer(fs::path root, std::chrono::milliseconds every) : keeper_(root) {
    (void)store::durable::make_folders(root, 0700);
    thread_ = std::jthread([this, every](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!stop.stop_requested()) {
            keeper_.sync();
            cv.wait_for(lock, stop, every, [] { return false; });
        }
        keeper_.sync();
    });
}

Syncer::~Syncer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavlo::app::storage
