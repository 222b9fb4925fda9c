#include "tavlo/hub/routes/health.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "tavlo/store/database_check.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/health.hpp"
#include "tavlo/hub/state_inner.hpp"

namespace tavlo::hub::routes::health {

namespace {

// Writers outside the hub move no commit count: a kept read serves this
// long at most.
constexpr auto kKeptFor = std::chrono::milliseconds(100);

// The last read while no commit came since, answered on the network
// thread without a trip to the pool.
std::optional<store::devices::HealthFacts> kept(Inner& in, std::uint64_t commits) {
    std::lock_guard lk(in.health_mu);
    if (!in.health || in.health->commits != commits || std::chrono::steady_clock::now() - in.health->at >= kKeptFor)
        return std::nullopt;
    return in.health->facts;
}

void keep(Inner& in, std::uint64_t commits, std::chrono::steady_clock::time_point at,
          const store::devices::HealthFacts& facts) {
    std::lock_guard lk(in.health_mu);
    in.health = Inner::HealthRead{.commits = commits, .at = at, .facts = facts};
}

}  // namespace

Task<Response> get(Request& rq) {
    // A damaged database is said here, where registers and stations look
    // first, in the words the log used.
    if (const auto& path = rq.state().store().path()) {
        if (auto damaged = store::found_damaged(*path))
            co_return ApiError(Status::internal_server_error, "database_damaged", std::move(*damaged)).to_response();
    }
    const auto fingerprint = rq.state().fingerprint();
    Inner& in = rq.state().inner();
    const store::Pool& pool = rq.state().store().pool();
    // Taken before the read: a commit visible by then is in it, and any
    // later one moves the count past it.
    const std::uint64_t commits = pool.commits();
    const auto at = std::chrono::steady_clock::now();
    std::optional<store::devices::HealthFacts> held = kept(in, commits);
    if (!held) {
        // One statement reads the stored id with the rest, consistent on
        // its own without a snapshot around it; the id is made once, on the
        // first ask, and every later read writes nothing.
        auto read = [](store::Db db) { return store::devices::health_facts(db); };
        held = co_await rq.run(read);
        if (!held->hub_id) {
            auto make = [](store::Transaction& tx) { return store::devices::hub_id(tx); };
            held->hub_id = co_await rq.write(make);
        }
        keep(in, commits, at, *held);
    }
    store::devices::HealthFacts facts = std::move(*held);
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
