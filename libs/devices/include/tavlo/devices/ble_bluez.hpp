#pragma once

// The Bluetooth LE central on Linux: BlueZ's D-Bus API ("org.bluez").

#include <memory>
#include <optional>
#include <string>

#include "tavlo/devices/ble_central.hpp"

namespace tavlo::devices::bluetooth::bluez {

// BlueZ on the system bus, or on the bus at `bus_address`. Nothing is connected until the first
// call; a missing bus or service makes `adapters()` fail, and the next call tries again.
std::shared_ptr<Central> central(std::optional<std::string> bus_address = std::nullopt);

}  // namespace tavlo::devices::bluetooth::bluez
