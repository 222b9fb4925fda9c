/*
 * Returns a fixed five-byte command; the explicit length keeps its embedded zero byte.
 */
#include "tavlo/devices/drawer.hpp"

namespace tavlo::devices {

std::string drawer_kick() { return std::string("\x1b\x70\x00\x19\xfa", 5); }

}  // namespace tavlo::devices
