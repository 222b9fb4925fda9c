#pragma once

// Which protected routes each kind of paired device may call. Registers and
// mobile order takers may call them all; kitchen screens and table tablets
// only the rows whose scopes name their kind.

#include "tavlo/core/device.hpp"

namespace tavlo::hub::scope {

// Whether a device of `kind` may call a route of these scope flags (a row's
// .scopes; none for a method the path does not serve).
bool allows(core::device::DeviceKind kind, unsigned scopes);

}  // namespace tavlo::hub::scope
