#pragma once

#include <string>

namespace tavlo::devices {

// ESC p 0 25 250: a 50 ms pulse on pin 2 of the drawer connector, then 500 ms
// off. Printed alone as a job, or after a receipt's cut; it carries no
// initialisation, feed or cut of its own.
std::string drawer_kick();

}  // namespace tavlo::devices
