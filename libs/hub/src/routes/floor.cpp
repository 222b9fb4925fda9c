/*
 * Serves the areas and tables of the floor plan and the joining of tables. A handler finds the
 * signed-in staff member, copies the path id where there is one, reads the body, checks the
 * permission, validates, and then makes one store call inside rq.write. Changes to the plan need
 * manage_menu, while joining and splitting need take_orders. No row in the route table names a
 * permission, so the check inside each handler is what guards its route.
 */
#include "tavlo/hub/routes/floor.hpp"

#include "staff_operation.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/floor.hpp"

namespace tavlo::hub::routes::floor {

namespace fl = store::floor;
using core::floor::Area;
using core::floor::AreaInput;
using core::floor::Floor;
using core::floor::JoinInput;
using core::floor::Table;
using core::floor::TableInput;

// The staff member found is not used: being signed in is enough to see the floor, and no
// permission is asked for.
Task<Response> get(Request& rq) {
    co_await CurrentStaff::from(rq);
    // Areas and tables come from one snapshot, so no table names an area
    // that the same answer leaves out.
    co_return co_await rq.read([](store::Db db) { return fl::floor(db); }, Status::ok);
}

// The order of the steps decides which error a caller sees. A malformed body is refused before a
// missing right, and a missing right before the validation errors.
Task<Response> create_area(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<AreaInput>();
    me.require(Permission::manage_menu);
    // The input is moved into validate, so only the validated value may be used from here on.
    auto valid = AreaInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    // The closure captures by reference, which holds because this coroutine awaits the write and
    // its locals live until it ends.
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::create_area(tx, *valid, me.id); },
                                Status::created);
}

// Works as create_area does, with the area's id from the path. The id is not checked here; an
// unknown one is left to the store call, and the route documents 404 for it.
Task<Response> update_area(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto input = co_await rq.body<AreaInput>();
    me.require(Permission::manage_menu);
    auto valid = AreaInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::update_area(tx, id, *valid, me.id); },
                                Status::ok);
}

// Without a body there is nothing to validate, so the right is checked at once. Success has no
// content, and an area that is not empty is documented as a 409.
Task<Response> archive_area(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::archive_area(tx, id, me.id); },
                                Status::no_content);
}

// The documented 404 can only concern something named in the body, as this path carries no id.
Task<Response> create_table(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<TableInput>();
    me.require(Permission::manage_menu);
    auto valid = TableInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::create_table(tx, *valid, me.id); },
                                Status::created);
}

// Takes the same TableInput as create_table, so an update passes through the same validation rules
// as a new table.
Task<Response> update_table(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto input = co_await rq.body<TableInput>();
    me.require(Permission::manage_menu);
    auto valid = TableInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::update_table(tx, id, *valid, me.id); },
                                Status::ok);
}

// The staff id goes to the store along with the table's id, as in the other writes here.
Task<Response> archive_table(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::archive_table(tx, id, me.id); },
                                Status::no_content);
}

// The path names the host and the body names the table pushed against it; swapping the two
// arguments of join_tables would move the order the wrong way. Waiting staff do this during
// service, so take_orders is enough.
Task<Response> join_table(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string host = rq.param(0);
    auto input = co_await rq.body<JoinInput>();
    me.require(Permission::take_orders);
    // The body has no validate step here. A request that names the host itself, say table A in
    // both places, reaches join_tables as it is, and the documented 422 covers it.
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return fl::join_tables(tx, host, input.table_id, me.id); }, Status::ok);
}

// The id may be that of a host or of a joined table. The handler does not tell them apart and
// leaves the two cases to split_table.
Task<Response> split_table(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::take_orders);
    co_return co_await rq.write([&](store::Transaction& tx) { return fl::split_table(tx, id, me.id); },
                                Status::no_content);
}

// op fills in what the operations share, among it the "floor" tag. Its arguments are the operation
// id, the summary, the request body, the replies and, where needed, the parameters; {} stands for
// an empty summary and std::nullopt for no body.
void add_routes(RouteTable& table) {
    const StaffOperations op{"floor"};
    table.add({.method = Method::get,
               .path = "/floor",
               .handler = get,
               .operation = op("getFloor", "Areas and tables, with each table's open order.", std::nullopt,
                               {openapi::reply<Floor>(200)})});
    table.add({.method = Method::post,
               .path = "/areas",
               .handler = create_area,
               .operation = op("createArea", {}, openapi::body<AreaInput>(), {openapi::reply<Area>(201)})});
    // param(0) in the handler is the {id} of this path; a segment placed before it would shift the
    // index.
    table.add({.method = Method::patch,
               .path = "/areas/{id}",
               .handler = update_area,
               .operation = op("updateArea", {}, openapi::body<AreaInput>(),
                               {openapi::reply<Area>(200), openapi::error(404)})});
    // The 204 goes with openapi::empty, since archive_area answers with Status::no_content.
    table.add({.method = Method::delete_,
               .path = "/areas/{id}",
               .handler = archive_area,
               .operation = op("archiveArea", {}, std::nullopt,
                               {openapi::empty(204), openapi::error(409, "`area_not_empty`")})});
    table.add({.method = Method::post,
               .path = "/tables",
               .handler = create_table,
               .operation = op("createTable", {}, openapi::body<TableInput>(),
                               {openapi::reply<Table>(201), openapi::error(404)})});
    // Update and creation share a body type, so a change to TableInput alters both documented
    // requests.
    table.add({.method = Method::patch,
               .path = "/tables/{id}",
               .handler = update_table,
               .operation = op("updateTable", {}, openapi::body<TableInput>(),
                               {openapi::reply<Table>(200), openapi::error(404)})});
    table.add({.method = Method::delete_,
               .path = "/tables/{id}",
               .handler = archive_table,
               .operation = op("archiveTable", {}, std::nullopt,
                               {openapi::empty(204), openapi::error(409, "`table_in_use`")})});
    // This row alone describes its id parameter, because path and body both name a table and a
    // client must know which one is the host.
    table.add({.method = Method::post,
               .path = "/tables/{id}/join",
               .handler = join_table,
               .operation = op("joinTable",
                               "Joins tables: `tableId` is pushed against this one to seat one party. It\n"
                               "shows as taken and takes no order of its own; its open order, if any,\n"
                               "merges into this table's (or moves here when this one is free).",
                               openapi::body<JoinInput>(),
                               {openapi::reply<Table>(200, "The host table"), openapi::error(404),
                                openapi::error(409, "`table_already_joined`, or `order_has_payments` / "
                                                    "`order_has_discount` (about the joining table's order)"),
                                openapi::error(422, "`tableId: same_table`")},
                               {openapi::Param{.name = "id",
                                               .in = openapi::In::path,
                                               .description = "The table that hosts the party and its order",
                                               .required = true}})});
    // Unlike the join, the split returns no table, so a client has to read the floor again to see
    // the result.
    table.add({.method = Method::post,
               .path = "/tables/{id}/split",
               .handler = split_table,
               .operation = op("splitTable",
                               "Splits joined tables: a joined table leaves its host; a host lets go of\n"
                               "every table joined to it. The order stays on the host.",
                               std::nullopt,
                               {openapi::empty(204), openapi::error(404), openapi::error(409, "`table_not_joined`")})});
}

}  // namespace tavlo::hub::routes::floor
