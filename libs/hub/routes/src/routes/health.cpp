#include "tavlo/hub/routes/health.hpp"

#include "tavlo/store/database_check.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/health.hpp"

namespace tavlo::hub::routes::health {

Task<Response> get(Request& rq) {
    // A damaged database is said here, where registers and stations look
    // first, in the words the log used.
    if (const auto& path = rq.state().store().path()) {
        if (auto damaged = store::found_damaged(*path))
            co_return ApiError(Status::internal_server_error, "database_damaged", std::move(*damaged)).to_response();
    }
    const auto fingerprint = rq.state().fingerprint();
    // One statement reads the stored id with the rest, consistent on its own
    // without a snapshot around it; the id is made once, on the first ask,
    // and every later read writes nothing.
    auto read = [](store::Db db) { return store::devices::health_facts(db); };
    store::devices::HealthFacts facts = co_await rq.run(read);
    if (!facts.hub_id) {
        auto make = [](store::Transaction& tx) { return store::devices::hub_id(tx); };
        facts.hub_id = co_await rq.write(make);
    }
    Health h;
    h.seq = facts.seq;
    h.name = std::move(facts.name);
    h.hub_id = std::move(*facts.hub_id);
    h.fingerprint = fingerprint;
    co_return json_answer(h, Status::ok);
}

void add_routes(RouteTable& table) {
    table.add({
        .method = Method::get,
        .path = "/health",
        .handler = get,
        .identity = Identity::none,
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
