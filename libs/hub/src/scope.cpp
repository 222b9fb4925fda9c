/*
 * Decides which routes a kind of device may call: registers and mobiles may call all of them,
 * while kitchen screens and table devices are held to fixed lists.
 */
#include "tavlo/hub/scope.hpp"

#include <array>

namespace tavlo::hub::scope {

namespace {

using boost::beast::http::verb;
using core::device::DeviceKind;

constexpr std::array<Entry, 6> kKitchen{{
    {verb::get, "/setup"},
    {verb::get, "/menu"},
    {verb::get, "/devices/me"},
    {verb::get, "/stations"},
    {verb::get, "/kitchen"},
    {verb::post, "/kitchen/items"},
}};

constexpr std::array<Entry, 9> kTable{{
    {verb::get, "/setup"},
    {verb::get, "/menu"},
    {verb::get, "/products/{id}/photo"},
    {verb::get, "/devices/me"},
    {verb::patch, "/devices/me"},
    {verb::get, "/devices/me/order"},
    {verb::post, "/devices/me/manager-pin"},
    {verb::post, "/devices/me/unpair"},
    {verb::post, "/service-requests"},
}};

}  // namespace

// The empty span for registers and mobiles means no list applies, not that nothing is allowed;
// `allows` answers for them before looking here.
std::span<const Entry> entries(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::register_:
        case DeviceKind::mobile:
            return {};
        case DeviceKind::kds:
            return kKitchen;
        case DeviceKind::table:
            return kTable;
    }
    return {};
}

bool allows(DeviceKind kind, verb method, std::string_view route) {
    if (kind == DeviceKind::register_ || kind == DeviceKind::mobile) return true;
    // HEAD follows GET, so the lists needn't name it. `route` must be the pattern, such as
    // `/products/{id}/photo`, because entries are compared as exact text.
    if (method == verb::head) method = verb::get;
    for (const Entry& e : entries(kind))
        if (e.method == method && e.route == route) return true;
    return false;
}

}  // namespace tavlo::hub::scope
