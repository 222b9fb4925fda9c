/*
 * Decides whether a device kind passes a scope mask; two kinds pass whatever the mask holds.
 */
#include "tavlo/hub/scope.hpp"

#include "tavlo/hub/route.hpp"

namespace tavlo::hub::scope {

bool allows(core::device::DeviceKind kind, unsigned scopes) {
    using core::device::DeviceKind;
    switch (kind) {
        case DeviceKind::register_:
        case DeviceKind::mobile:
            return true;
        case DeviceKind::kds:
            return (scopes & kds) != 0;
        case DeviceKind::table:
            return (scopes & table) != 0;
    }
    // A kind outside the listed cases is refused.
    return false;
}

}  // namespace tavlo::hub::scope
