#pragma once

// The keys whose claims this run of the hub holds in flight: requests that
// still run (a print after a payment's commit, a backup), however long they
// take. A claim stored in flight and not here is no longer running and may
// be taken over after its age.

#include <mutex>
#include <string>
#include <unordered_set>

namespace tavlo::hub::idempotency {

class LiveClaims {
public:
    void add(const std::string& key) {
        std::lock_guard lock(mu_);
        keys_.insert(key);
    }
    void drop(const std::string& key) {
        std::lock_guard lock(mu_);
        keys_.erase(key);
    }
    bool holds(const std::string& key) const {
        std::lock_guard lock(mu_);
        return keys_.contains(key);
    }

private:
    mutable std::mutex mu_;
    std::unordered_set<std::string> keys_;
};

}  // namespace tavlo::hub::idempotency
