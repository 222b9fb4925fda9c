/*
 * Answers the open health check with the latest event number, the hub's id, the location name and
 * the fingerprint. The event number is read first and the rest on one connection; any store error
 * ends the answer.
 */
#include "tavlo/hub/routes/health.hpp"

#include "tavlo/hub/hub_id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::health {

Task<Response> get(Request& rq) {
    // Taken from the state before the store work starts and copied into the answer at the end.
    const auto fingerprint = rq.state().fingerprint();
    co_return co_await rq.run(
        [&](store::Db db) -> std::expected<Health, store::Error> {
            Health h;
            auto seq = store::events::latest_seq(db);
            if (!seq) return std::unexpected(seq.error());
            h.seq = *seq;
            // The id and the name are read on one connection, outside any transaction.
            return db.with([&](store::Connection& conn) -> std::expected<Health, store::Error> {
                // On a store without an id this call creates and saves one, so the first health
                // check can write.
                auto id = hub_id(conn);
                if (!id) return std::unexpected(id.error());
                h.hub_id = std::move(*id);
                auto location = store::setup::location(conn);
                if (!location) return std::unexpected(location.error());
                // Before a location exists the name keeps its default, and the check still
                // succeeds.
                if (*location) h.name = (*location)->name;
                h.fingerprint = fingerprint;
                return h;
            });
        },
        Status::ok);
}

// Access::open lets a caller in without a device token, so Health must hold only what anyone may
// read.
void add_routes(RouteTable& table) {
    table.add({
        .method = Method::get,
        .path = "/health",
        .handler = get,
        .access = Access::open,
        .operation =
            openapi::Operation{
                .id = "getHealth",
                .tag = "system",
                .summary = "Liveness and version info. Public (no device token).",
                .responses = {openapi::reply<Health>(200, "The hub is up"), openapi::error(500, "Database error")},
                .security = openapi::kPublic,
            },
    });
}

}  // namespace tavlo::hub::routes::health
