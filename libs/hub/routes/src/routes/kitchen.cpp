/*
 * Registers two kitchen routes: a read of the board, for one station or all, and a write that sets
 * one status on a list of items. Both admit a kitchen identity with the kds scope, documented as
 * device or staff, so the write takes its actor from c.kitchen() rather than c.staff().
 */
#include "tavlo/hub/routes/kitchen.hpp"

#include <algorithm>
#include <utility>

#include "adapter.hpp"
#include "tavlo/core/kitchen.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/kitchen.hpp"

namespace tavlo::hub::routes::kitchen {

namespace {

namespace ck = core::kitchen;

}  // namespace

// Without `stationId` in the query, the missing value is passed on to the board read, which is
// documented to cover all work areas.
BoardQuery BoardQuery::read(QueryReader& q) { return {q.text("stationId")}; }

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/kitchen",
        .handler = run<NoBody, BoardQuery>([](store::Db db, const Call&, const BoardQuery& q) {
            // Reads only, on one connection outside any transaction.
            return store::kitchen::board(db, q.station_id);
        }),
        .identity = Identity::kitchen,
        .scopes = scope::kds,
        .operation =
            Operation{
                .id = "kitchenBoard",
                .tag = "kitchen",
                .params = {query("stationId", "One work area; omit for all of them.",
                                 inline_schema({{"type", {"string", "null"}}}))},
                .responses = {reply<ck::KitchenBoard>(200), openapi::error(403)},
                .security = kDeviceOrStaff,
            },
    });
    // All listed items get the same status within one transaction.
    table.add({
        .method = Method::post,
        .path = "/kitchen/items",
        .handler = write<Valid<ck::ItemStatusInput>>(
            [](store::Transaction& tx, const Call& c, auto valid) {
                // Both ids go to the store, so a change can be tied to the device, the staff
                // member or both.
                const KitchenActor& actor = c.kitchen();
                return store::kitchen::set_status(tx, valid.item_ids, valid.status, actor.device_id, actor.staff_id);
            },
            Status::no_content),
        .identity = Identity::kitchen,
        .scopes = scope::kds,
        .operation =
            Operation{
                .id = "setKitchenItemStatus",
                .tag = "kitchen",
                .request = body<ck::ItemStatusInput>(),
                .responses = {empty(204), openapi::error(403), openapi::error(422)},
                .security = kDeviceOrStaff,
            },
    });
}

}  // namespace tavlo::hub::routes::kitchen
