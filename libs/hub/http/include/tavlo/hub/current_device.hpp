#pragma once

// The device that device authentication attached to a request: what the
// staff identities read of it is its id and kind.

#include "tavlo/core/device.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub::auth {

// The device behind a network request, put in the request's extensions by
// device authentication; the hub's own window (local listener) carries none.
struct CurrentDevice {
    core::device::Device device;
};

// The attached device, or null for the hub's own window.
inline const core::device::Device* current_device(const Request& rq) {
    const auto* d = rq.extensions().get<CurrentDevice>();
    return d ? &d->device : nullptr;
}

}  // namespace tavlo::hub::auth
