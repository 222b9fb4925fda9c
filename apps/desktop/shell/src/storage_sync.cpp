#include "tavlo/app/storage_sync.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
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

namespace {

// Watches every folder under root but the cache for changes; an already
// watched folder keeps its watch.
void watch_folders(int fd, const fs::path& root) {
    constexpr std::uint32_t kinds = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
    std::error_code ec;
    (void)::inotify_add_watch(fd, root.c_str(), kinds);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->path() == root / "cache" || it->is_symlink(kind)) {
            it.disable_recursion_pending();
        } else if (it->is_directory(kind)) {
            (void)::inotify_add_watch(fd, it->path().c_str(), kinds);
        }
    }
}

}  // namespace

Syncer::Syncer(fs::path root, std::chrono::milliseconds every) : keeper_(root) {
    (void)store::durable::make_folders(root, 0700);
    thread_ = std::jthread([this, root, every](std::stop_token stop) {
        // A change wakes the pass at once, so a tap just before a power cut
        // is on the disk as soon as the engine has written it; without a
        // watch the pass runs every `every`.
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        auto next = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            bool changed = false;
            if (fd >= 0) {
                pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&p, 1, 100) > 0) {
                    alignas(inotify_event) char events[4096];
                    while (::read(fd, events, sizeof events) > 0) changed = true;
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (changed || now >= next) {
                // Watched before the walk: what is written meanwhile wakes the next pass.
                if (fd >= 0) watch_folders(fd, root);
                keeper_.sync();
                next = std::chrono::steady_clock::now() + every;
            }
        }
        keeper_.sync();
        if (fd >= 0) ::close(fd);
    });
}

Syncer::~Syncer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavlo::app::storage
