#pragma once

// The file system as the hub needs it to survive a power cut: a new or
// renamed entry is on the disk only once the folder holding it is synced,
// so every folder and file the hub makes goes through here before anything
// in it is answered. Tests watch the syncs through `watch`.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <system_error>

namespace tavlo::store::durable {

// Makes the folder's entries durable (fsync of the folder itself).
std::error_code sync_folder(const std::filesystem::path& dir);

// Makes the entry `path` durable in the folder that holds it.
std::error_code sync_parent(const std::filesystem::path& path);

// Creates `dir` and every missing folder above it with `mode` (an existing
// one keeps its own), each synced into its parent before anything is made
// in it. The folder that already existed is left as it is.
std::error_code make_folders(const std::filesystem::path& dir, mode_t mode = 0777);

// Called with each folder synced, from the thread that syncs it; empty stops
// watching. For tests.
using Watcher = std::function<void(const std::filesystem::path&)>;
void watch(Watcher watcher);

}  // namespace tavlo::store::durable
