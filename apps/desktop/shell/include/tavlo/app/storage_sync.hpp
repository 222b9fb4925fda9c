#pragma once

// The window's own storage (the page keeps its drafts there) is written by
// the web engine, which makes its folders when the page first keeps
// something and never syncs them: a power cut soon after would take the
// whole folder with it. The shell makes the top folder durably at start and
// then syncs whatever is new or changed under it as soon as it changes.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace tavlo::app::storage {

// How a changed file is flushed; tests watch it.
using SyncFn = int (*)(int fd);
extern SyncFn sync_fd;

class Keeper {
public:
    explicit Keeper(std::filesystem::path root) : root_(std::move(root)) {}
    // One pass: each file whose size or time changed is flushed, then each
    // folder whose entries changed (a new folder's entry is in its parent).
    // The engine's "cache" folder is left out.
    // Returns how many files and folders it synced.
    int sync();

private:
    struct Seen {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time{};
        bool operator==(const Seen&) const = default;
    };
    std::filesystem::path root_;
    std::map<std::filesystem::path, Seen> files_;
    std::map<std::filesystem::path, std::set<std::string>> folders_;
};

// Makes `root` (synced into its parent) and runs a Keeper on it, on a
// thread of its own, at once after each change under it (and every `every`
// besides, or only then where changes cannot be watched), with a last pass
// when it is destroyed.
class Syncer {
public:
    Syncer(std::filesystem::path root, std::chrono::milliseconds every);
    ~Syncer();
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

private:
    Keeper keeper_;
    std::jthread thread_;
};

}  // namespace tavlo::app::storage
