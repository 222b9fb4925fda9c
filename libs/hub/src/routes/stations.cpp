/*
 * Serves the station routes: listing, creating, changing, archiving, opening and closing. Listing
 * admits staff or a screen, while the changes need a staff member with `manage_menu`. Each change
 * runs in a write and hands the store an `Actor` naming that staff member. Opening and closing
 * share one path, `open_or_close` and then `set_open`, and differ only in a flag.
 */
#include "tavlo/hub/routes/stations.hpp"

#include "staff_operation.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::hub::routes::stations {

namespace st = store::stations;
using core::station::Station;
using core::station::StationInput;
using core::station::StationPatch;

namespace {
// Station events name the staff member only, never the device.
st::Actor actor(const CurrentStaff& me) { return st::Actor{.device_id = std::nullopt, .staff_id = me.id, .approved_by = std::nullopt}; }
}  // namespace

// The caller's identity is checked and then dropped, as the list is the same for staff and
// screens. The route must also carry `scope::kds` in `add_routes`.
Task<Response> list(Request& rq) {
    co_await StaffOrScreen::from(rq);
    co_return co_await rq.run([](store::Db db) { return st::list(db); }, Status::ok);
}

// `validate` takes the input by move and gives back the checked value, so only `valid` may be used
// from there on.
Task<Response> create(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<StationInput>();
    me.require(Permission::manage_menu);
    auto valid = StationInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::create(tx, *valid, actor(me)); }, Status::created);
}

// The id comes from the path and the changes from the body. As in `create`, permission comes
// before validation, and the moved-from `patch` isn't read again.
Task<Response> update(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto patch = co_await rq.body<StationPatch>();
    me.require(Permission::manage_menu);
    auto valid = StationPatch::validate(std::move(patch));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::update(tx, id, *valid, actor(me)); }, Status::ok);
}

// Has no body to check, so the permission is the only gate before the store. Success is a 204 with
// no content.
Task<Response> archive(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return st::archive(tx, id, actor(me)); },
                                Status::no_content);
}

// Checks no permission itself: the caller must have done so. It gives back the `Station` instead
// of a response, leaving the answer to the caller. `id` is taken by value and so lives in this
// coroutine's frame, but `rq` and `me` are references and must outlive the await.
Task<Station> set_open(Request& rq, const CurrentStaff& me, std::string id, bool open) {
    co_return co_await rq.write([&](store::Transaction& tx) { return st::set_open(tx, id, open, actor(me)); });
}

namespace {
// The common body of `open` and `close`: it does the permission check that `set_open` leaves out,
// then answers with the station as the store returned it.
Task<Response> open_or_close(Request& rq, bool open) {
    auto me = co_await CurrentStaff::from(rq);
    std::string id = rq.param(0);
    me.require(Permission::manage_menu);
    auto station = co_await set_open(rq, me, std::move(id), open);
    co_return json_answer(station, Status::ok);
}
}  // namespace

Task<Response> open(Request& rq) { co_return co_await open_or_close(rq, true); }
Task<Response> close(Request& rq) { co_return co_await open_or_close(rq, false); }

void add_routes(RouteTable& table) {
    const StaffOperations op{"stations"};
    // The only station route that sets `scopes`; the others keep the default. `GET /stations` also
    // stands in the kitchen list in `scope.cpp`, and the two should change together.
    table.add({.method = Method::get,
               .path = "/stations",
               .handler = list,
               .scopes = scope::kds,
               .operation = op("listStations", {}, std::nullopt, {openapi::reply_array<Station>(200)})});
    table.add({.method = Method::post,
               .path = "/stations",
               .handler = create,
               .operation = op("createStation", {}, openapi::body<StationInput>(),
                               {openapi::reply<Station>(201), openapi::error(422)})});
    table.add({.method = Method::patch,
               .path = "/stations/{id}",
               .handler = update,
               .operation = op("updateStation", {}, openapi::body<StationPatch>(),
                               {openapi::reply<Station>(200), openapi::error(404), openapi::error(422)})});
    table.add({.method = Method::delete_,
               .path = "/stations/{id}",
               .handler = archive,
               .operation = op("archiveStation", "Removes a work area; its categories and products go to the fallback.",
                               std::nullopt, {openapi::empty(204), openapi::error(409, "`fallback_station`")})});
    table.add({.method = Method::post,
               .path = "/stations/{id}/open",
               .handler = open,
               .operation = op("openStation", "Opens a work area: its products sell and print there again.",
                               std::nullopt, {openapi::reply<Station>(200), openapi::error(404)})});
    // Opening and closing are separate paths with no body, so repeating a request asks for the
    // same state again and never toggles it.
    table.add({.method = Method::post,
               .path = "/stations/{id}/close",
               .handler = close,
               .operation =
                   op("closeStation", "Closes a work area: its products reroute to the fallback or hide, per its setting.",
                      std::nullopt, {openapi::reply<Station>(200), openapi::error(409, "`fallback_station`")})});
}

}  // namespace tavlo::hub::routes::stations
