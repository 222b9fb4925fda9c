#pragma once

// Which protected routes each kind of paired device may call. Registers and
// mobile order takers may call them all; kitchen screens and table tablets
// only the few routes their screens need.

#include <boost/beast/http/verb.hpp>
#include <span>
#include <string_view>

#include "tavlo/core/device.hpp"

namespace tavlo::hub::scope {

// One allowed route: a method and a template without the API prefix.
struct Entry {
    boost::beast::http::verb method;
    std::string_view route;
};

// The fixed list of a kind; empty for the kinds that may call everything.
std::span<const Entry> entries(core::device::DeviceKind kind);

// Whether a device of `kind` may call the route `route` (a template such as
// "/products/{id}/photo", never a concrete path). HEAD counts as GET.
bool allows(core::device::DeviceKind kind, boost::beast::http::verb method, std::string_view route);

}  // namespace tavlo::hub::scope
