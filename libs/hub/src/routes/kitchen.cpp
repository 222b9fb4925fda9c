/*
 * Serves the kitchen board and takes status changes for items on it. Both handlers first identify
 * the caller, then check what was sent, and then hand the work to the store through the request
 * object. Reading goes through run, and changing goes through write, which supplies a transaction.
 * add_routes ties the handlers to their paths and describes them for the API specification.
 */
#include "tavlo/hub/routes/kitchen.hpp"

#include <boost/url/params_encoded_view.hpp>

#include <algorithm>
#include <utility>

#include "query_reader.hpp"
#include "tavlo/core/kitchen.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/kitchen.hpp"

namespace tavlo::hub::routes::kitchen {

namespace {

namespace ck = core::kitchen;

using query_reader::form_decode;

}  // namespace

std::expected<BoardQuery, std::string> parse_query(std::string_view query_string) {
    BoardQuery q;
    boost::urls::params_encoded_view params(boost::core::string_view(query_string.data(), query_string.size()));
    for (auto p : params) {
        // The key is compared after decoding, so an escaped spelling of it matches too; other keys
        // are skipped and may repeat.
        if (form_decode(p.key) != "stationId") continue;
        // Presence is tested, not content: `stationId=&stationId=2` fails, because the empty first
        // value already counts as given.
        if (q.station_id) return std::unexpected("duplicate field `stationId`");
        // A bare `stationId` without '=' gives an empty string, which is not the same as leaving
        // the key out.
        q.station_id = p.has_value ? form_decode(p.value) : std::string();
    }
    return q;
}

Task<Response> board(Request& rq) {
    // The result is dropped, since the board needs no actor; the call is here for its check of the
    // caller.
    co_await KitchenActor::from(rq);
    // The router has checked the query's percent-encoding already.
    auto query = parse_query(rq.query_string());
    if (!query)
        co_return make_response(Status::bad_request, "Failed to deserialize query string: " + query.error(),
                                "text/plain; charset=utf-8");
    // Reads only, on one connection outside any transaction.
    co_return co_await rq.run([&](store::Db db) { return store::kitchen::board(db, query->station_id); },
                              Status::ok);
}

Task<Response> set_items(Request& rq) {
    auto actor = co_await KitchenActor::from(rq);
    auto input = co_await rq.body<ck::ItemStatusInput>();
    // input is moved from here, so later code has to use valid. The lambda below borrows valid and
    // actor, which stay in the coroutine frame until the awaited write ends.
    auto valid = ck::ItemStatusInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(std::move(valid.error()));
    co_return co_await rq.write(
        [&](store::Transaction& tx) {
            return store::kitchen::set_status(tx, valid->item_ids, valid->status, actor.device_id, actor.staff_id);
        },
        Status::no_content);
}

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/kitchen",
        .handler = board,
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
    table.add({
        .method = Method::post,
        .path = "/kitchen/items",
        .handler = set_items,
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
