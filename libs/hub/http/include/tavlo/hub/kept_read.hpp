#pragma once

// A value read from the store, kept in memory with the store's commit count
// sampled before the read (store::Store::commits): while the count has not
// moved, the value is what the same read would give again.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tavlo::hub {

template <class T>
class KeptRead {
public:
    // The kept value when it was read at this count.
    std::optional<T> at(std::uint64_t commits) const {
        std::lock_guard lk(mu_);
        if (kept_ && kept_->first == commits) return kept_->second;
        return std::nullopt;
    }

    // Keeps what a read gave that began after the count was sampled. A read
    // that finishes after a later one keeps nothing over it.
    void keep(std::uint64_t commits, T value) {
        std::lock_guard lk(mu_);
        if (kept_ && kept_->first > commits) return;
        kept_.emplace(commits, std::move(value));
    }

private:
    mutable std::mutex mu_;
    std::optional<std::pair<std::uint64_t, T>> kept_;
};

}  // namespace tavlo::hub
