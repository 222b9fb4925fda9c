/*
 * Registers the HTTP routes for areas and tables: one read of the whole floor, create, update and
 * archive for each of the two, then join and split. Each handler is a thin lambda that hands the
 * store function what it needs (database handle or transaction, path id, body, acting staff id)
 * and returns its result as it comes. Changing the layout takes manage_menu, joining and splitting
 * take take_orders, and the read names no permission. The OpenAPI operation sits beside the
 * handler in the same row, so a new store error or status has to be added there by hand.
 */
#include "tavlo/hub/routes/floor.hpp"

#include "adapter.hpp"
#include "staff_operation.hpp"
#include "tavlo/store/floor.hpp"

namespace tavlo::hub::routes::floor {

namespace fl = store::floor;
using core::floor::Area;
using core::floor::AreaInput;
using core::floor::Floor;
using core::floor::JoinInput;
using core::floor::Table;
using core::floor::TableInput;
using store::Transaction;

void add_routes(RouteTable& table) {
    // Shared by all rows below, so they carry the same "floor" argument. The arguments after the
    // operation name are summary, request body, responses and, for join only, explicit parameters;
    // `{}` leaves out a summary, std::nullopt a request body.
    const StaffOperations op{"floor"};
    table.add({.method = Method::get,
               .path = "/floor",
               .handler = read([](store::Db db, const Call&) {
                   // Areas and tables come from one snapshot, so no table names an area
                   // that the same answer leaves out.
                   return fl::floor(db);
               }),
               .identity = Identity::staff,
               .operation = op("getFloor", "Areas and tables, with each table's open order.", std::nullopt,
                               {openapi::reply<Floor>(200)})});
    // Status::created has to agree with the 201 in the operation; the writes below that pass no
    // status document 200 instead.
    table.add({.method = Method::post,
               .path = "/areas",
               .handler = write<Valid<AreaInput>>(
                   [](Transaction& tx, const Call& c, AreaInput in) { return fl::create_area(tx, in, c.staff().id); },
                   Status::created),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("createArea", {}, openapi::body<AreaInput>(), {openapi::reply<Area>(201)})});
    // Takes the same AreaInput as the create route, so a change to that type or its validation
    // alters both.
    table.add({.method = Method::patch,
               .path = "/areas/{id}",
               .handler = write<Valid<AreaInput>>([](Transaction& tx, const Call& c, AreaInput in) {
                   // c.id() goes with the `{id}` segment of the path, so a handler that calls it
                   // needs that segment in its row.
                   return fl::update_area(tx, c.id(), in, c.staff().id);
               }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("updateArea", {}, openapi::body<AreaInput>(),
                               {openapi::reply<Area>(200), openapi::error(404)})});
    // Answers 204 with no body. An area that still has tables is a documented 409, so a client has
    // to clear it first.
    table.add({.method = Method::delete_,
               .path = "/areas/{id}",
               .handler = write([](Transaction& tx, const Call& c) { return fl::archive_area(tx, c.id(), c.staff().id); },
                                Status::no_content),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("archiveArea", {}, std::nullopt,
                               {openapi::empty(204), openapi::error(404), openapi::error(409, "`area_not_empty`")})});
    // There is no id in this path, so the documented 404 concerns something the body refers to.
    table.add({.method = Method::post,
               .path = "/tables",
               .handler = write<Valid<TableInput>>(
                   [](Transaction& tx, const Call& c, TableInput in) { return fl::create_table(tx, in, c.staff().id); },
                   Status::created),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("createTable", {}, openapi::body<TableInput>(),
                               {openapi::reply<Table>(201), openapi::error(404)})});
    table.add({.method = Method::patch,
               .path = "/tables/{id}",
               .handler = write<Valid<TableInput>>([](Transaction& tx, const Call& c, TableInput in) {
                   return fl::update_table(tx, c.id(), in, c.staff().id);
               }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("updateTable", {}, openapi::body<TableInput>(),
                               {openapi::reply<Table>(200), openapi::error(404)})});
    // Like the area's delete, but the conflict here is a table in use.
    table.add({.method = Method::delete_,
               .path = "/tables/{id}",
               .handler = write([](Transaction& tx, const Call& c) { return fl::archive_table(tx, c.id(), c.staff().id); },
                                Status::no_content),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = op("archiveTable", {}, std::nullopt,
                               {openapi::empty(204), openapi::error(404), openapi::error(409, "`table_in_use`")})});
    // The direction matters: the path names the host, the body the table that joins it. POST
    // /tables/A/join with `tableId` B calls join_tables(tx, A, B, staff), so B shows as taken and
    // the order lives on A. Whether both are the same table can't be seen from the body alone,
    // since one id comes from the path.
    table.add({.method = Method::post,
               .path = "/tables/{id}/join",
               .handler = write<JoinInput>([](Transaction& tx, const Call& c, JoinInput in) {
                   return fl::join_tables(tx, c.id(), in.table_id, c.staff().id);
               }),
               .identity = Identity::staff,
               .permission = Permission::take_orders,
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
    // The id may be either side of a join: a joined table's id frees that table alone, a host's id
    // frees all tables joined to it. A table that is neither gets the documented 409. No body is
    // needed, because the id says it all.
    table.add({.method = Method::post,
               .path = "/tables/{id}/split",
               .handler = write([](Transaction& tx, const Call& c) { return fl::split_table(tx, c.id(), c.staff().id); },
                                Status::no_content),
               .identity = Identity::staff,
               .permission = Permission::take_orders,
               .operation = op("splitTable",
                               "Splits joined tables: a joined table leaves its host; a host lets go of\n"
                               "every table joined to it. The order stays on the host.",
                               std::nullopt,
                               {openapi::empty(204), openapi::error(404), openapi::error(409, "`table_not_joined`")})});
}

}  // namespace tavlo::hub::routes::floor
