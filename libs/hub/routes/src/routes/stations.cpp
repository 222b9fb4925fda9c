/*
 * Exposes the work areas of the restaurant: listing, creating, changing, archiving, and switching
 * them open or closed. The handlers are thin: they pass the call's id and validated body to the
 * store and return its result to the wrapper, which makes the answer or the error from it. Each
 * write also passes an actor built from the calling staff member, so the store knows who made the
 * change.
 */
#include "tavlo/hub/routes/stations.hpp"

#include "adapter.hpp"
#include "staff_operation.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::hub::routes::stations {

namespace st = store::stations;
using core::station::Station;
using core::station::StationInput;
using core::station::StationPatch;
using store::Transaction;

namespace {

// Station events name the staff member only, never the device.
st::Actor actor(const Call& c) {
    // Needs a call with a staff member behind it, so a route that uses it has to set
    // Identity::staff. `approved_by` stays empty because no route here takes a manager's approval.
    return st::Actor{.device_id = std::nullopt, .staff_id = c.staff().id, .approved_by = std::nullopt};
}

// Asking for the state a work area has writes nothing.
Handler set_open(bool open) {
    // One handler body serves both the open and the close route. The flag is captured by value,
    // since the handler lives on in the route table after this function has returned.
    return write([open](Transaction& tx, const Call& c) { return st::set_open(tx, c.id(), open, actor(c)); });
}

}  // namespace

void add_routes(RouteTable& table) {
    const StaffOperations op{"stations"};
    // The only row that also lets a screen in, limited to the kds scope, and the only one without
    // a permission. Its handler must therefore not call actor(), as a screen may have no staff
    // member.
    table.add({.method = Method::get,
               .path = "/stations",
               .handler = run([](store::Db db, const Call&) { return st::list(db); }),
               .identity = Identity::staff_or_screen,
               .scopes = scope::kds,
               .operation = op("listStations", {}, std::nullopt, {openapi::reply_array<Station>(200)})});
    table.add({.method = Method::post,
               .path = "/stations",
               .handler = write<Valid<StationInput>>(
                   [](Transaction& tx, const Call& c, StationInput in) { return st::create(tx, in, actor(c)); },
                   Status::created),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("createStation", {}, openapi::body<StationInput>(),
                               {openapi::reply<Station>(201), openapi::error(422)})});
    // The id comes from the path and the changes from the body, so the body can't redirect the
    // update to another work area.
    table.add({.method = Method::patch,
               .path = "/stations/{id}",
               .handler = write<Valid<StationPatch>>([](Transaction& tx, const Call& c, StationPatch in) {
                   return st::update(tx, c.id(), in, actor(c));
               }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("updateStation", {}, openapi::body<StationPatch>(),
                               {openapi::reply<Station>(200), openapi::error(404), openapi::error(422)})});
    // The success answer has no body, hence the explicit no_content. The fallback can't be
    // archived, because the products of other areas are moved to it; that refusal is the
    // documented 409.
    table.add({.method = Method::delete_,
               .path = "/stations/{id}",
               .handler = write([](Transaction& tx, const Call& c) { return st::archive(tx, c.id(), actor(c)); },
                                Status::no_content),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("archiveStation", "Removes a work area; its categories and products go to the fallback.",
                               std::nullopt, {openapi::empty(204), openapi::error(404), openapi::error(409, "`fallback_station`")})});
    // Opening and closing are separate paths instead of a field in the patch, and neither takes a
    // body. Repeating a request is harmless: opening an area that is already open writes nothing.
    table.add({.method = Method::post,
               .path = "/stations/{id}/open",
               .handler = set_open(true),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("openStation", "Opens a work area: its products sell and print there again.",
                               std::nullopt, {openapi::reply<Station>(200), openapi::error(404)})});
    // Closing can be refused with a 409 for the fallback, which has to stay available to take over
    // the products of closed areas.
    table.add({.method = Method::post,
               .path = "/stations/{id}/close",
               .handler = set_open(false),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation =
                   op("closeStation", "Closes a work area: its products reroute to the fallback or hide, per its setting.",
                      std::nullopt, {openapi::reply<Station>(200), openapi::error(409, "`fallback_station`")})});
}

}  // namespace tavlo::hub::routes::stations
