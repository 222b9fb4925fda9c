#pragma once

// Where the device routes meet the realtime feed without knowing it: the
// realtime registry connects its presence lookup and its way of ending a
// revoked device's sessions here. Until it does, no device counts as having
// an open session and a revocation acts through the device token alone.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tavlo::hub {

class DevicePresence {
public:
    struct Hooks {
        // Whether the device holds at least one open realtime session.
        std::function<bool(std::string_view device_id)> is_online;
        // Called after a revocation was committed: end the device's sessions.
        std::function<void(std::string_view device_id)> revoked;
    };

    void connect(Hooks hooks) {
        std::lock_guard lock(mutex_);
        hooks_ = std::move(hooks);
    }
    bool is_online(std::string_view device_id) const {
        std::function<bool(std::string_view)> f;
        {
            std::lock_guard lock(mutex_);
            f = hooks_.is_online;
        }
        return f && f(device_id);
    }
    void revoked(std::string_view device_id) const {
        std::function<void(std::string_view)> f;
        {
            std::lock_guard lock(mutex_);
            f = hooks_.revoked;
        }
        if (f) f(device_id);
    }

private:
    mutable std::mutex mutex_;
    Hooks hooks_;
};

}  // namespace tavlo::hub
