#include "tavlo/hub/routes/health.hpp"

#include "tavlo/store/devices.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::health {

namespace {

std::expected<Health, store::Error> read(store::Db db, std::string hub_id) {
    Health h;
    auto seq = store::events::latest_seq(db);
    if (!seq) return std::unexpected(seq.error());
    h.seq = *seq;
    h.hub_id = std::move(hub_id);
    auto location = store::setup::location(db);
    if (!location) return std::unexpected(location.error());
    if (*location) h.name = (*location)->name;
    return h;
}

}  // namespace

Task<Response> get(Request& rq) {
    const auto fingerprint = rq.state().fingerprint();
    // The id is made once, on the first ask; every later read writes nothing.
    auto stored = [](store::Db db) { return store::devices::stored_hub_id(db); };
    std::optional<std::string> id = co_await rq.run(stored);
    if (!id) {
        auto make = [](store::Transaction& tx) { return store::devices::hub_id(tx); };
        id = co_await rq.write(make);
    }
    const std::string hub_id = std::move(*id);
    auto answer = [&hub_id](store::Db db) { return read(db, hub_id); };
    Health h = co_await rq.read(answer);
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
