#include "tavlo/hub/routes/health.hpp"

#include "tavlo/store/devices.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::health {

namespace {

// Everything but the hub id, read on db.
std::expected<Health, store::Error> read(store::Db db) {
    Health h;
    auto seq = store::events::latest_seq(db);
    if (!seq) return std::unexpected(seq.error());
    h.seq = *seq;
    auto location = store::setup::location(db);
    if (!location) return std::unexpected(location.error());
    if (*location) h.name = (*location)->name;
    return h;
}

}  // namespace

Task<Response> get(Request& rq) {
    const auto fingerprint = rq.state().fingerprint();
    // One snapshot reads the stored id with the rest; the id is made once,
    // on the first ask, and every later read writes nothing.
    auto answer = [](store::Db db) -> std::expected<std::pair<Health, std::optional<std::string>>, store::Error> {
        auto id = store::devices::stored_hub_id(db);
        if (!id) return std::unexpected(id.error());
        auto h = read(db);
        if (!h) return std::unexpected(h.error());
        return std::pair{std::move(*h), std::move(*id)};
    };
    auto [h, id] = co_await rq.read(answer);
    if (!id) {
        auto make = [](store::Transaction& tx) { return store::devices::hub_id(tx); };
        id = co_await rq.write(make);
    }
    h.hub_id = std::move(*id);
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
