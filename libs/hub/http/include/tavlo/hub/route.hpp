#pragma once

// A route of the API as one row: the router, the device scopes and the
// OpenAPI document are all read from the rows, so a route cannot be served
// undocumented or documented unserved. The hub's own rows are listed by
// routes::table() (tavlo/hub/routes.hpp, in the route modules' library).
//
// A route module adds one row per handler:
//
//   table.add({
//       .method = Method::post,
//       .path = "/ingredients",                 // under /api/v1; {name} matches one segment
//       .handler = create,                      // Task<Response> create(Request&)
//       .operation = openapi::Operation{...},   // see openapi.hpp
//   });
//
// A row is the whole policy of its route: .identity (device authentication
// unless Identity::none, then the staff or screen identity), .permission,
// .idempotency of a POST, .body_limit, and .scopes, which lets kitchen
// screens or table tablets call it. The router refuses a path parameter that
// is not UTF-8 before any handler runs.

#include <cstddef>
#include <concepts>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tavlo/core/staff.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::hub {

// A route's work after its identity as one synchronous step on the blocking
// pool: the path, the query, the body (already read), the permission, the
// validation and the store work, in that order, returning the answer. The
// router runs it after device authentication, the identity and the
// idempotency claim, all in one trip to the pool (see src/trip.hpp).
struct Step {
    enum class On { read, write, run };
    On on = On::read;
    // Whether the step reads the JSON body (through Request::body_now).
    bool reads_body = false;
    // read and run: f(db); write: f(tx) with what to do after the commit.
    std::function<Response(Request&, store::Db)> read;
    std::function<StepAnswer(Request&, store::Transaction&)> write;
};

// What serves a route: a step, run by the router in one trip, or (uploads,
// PIN checks, upgrades, printing) a coroutine of the request of its own.
class Handler {
public:
    using Run = std::function<Task<Response>(Request&)>;
    Handler() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, Handler> && std::is_invocable_r_v<Task<Response>, F&, Request&>)
    Handler(F f) : run_(std::move(f)) {}
    explicit Handler(std::shared_ptr<const Step> step) : step_(std::move(step)) {}

    // A coroutine handler's run; a step has none.
    Task<Response> operator()(Request& rq) const { return run_(rq); }
    explicit operator bool() const { return run_ || step_; }
    const Step* step() const { return step_.get(); }

private:
    Run run_;
    std::shared_ptr<const Step> step_;
};

// Who a route needs before its handler runs, resolved by the router in this
// order after the device: none (a public route: no device authentication),
// the paired device or the hub's window, a signed-in staff member, a
// kitchen or table screen or any staff member, or a kitchen actor (a kitchen
// screen, or staff with use_kitchen).
enum class Identity { none, device, staff, staff_or_screen, kitchen };

// How a POST meets idempotency: keyed (a key is claimed, its answer kept;
// for a step in the same transaction as its work), or none (no key,
// nothing kept: answers not worth replaying or carrying a secret). Other
// methods never meet it.
enum class Idempotency { keyed, none };

// Device kinds that may call a route beyond registers and mobiles, which may
// call every protected route.
namespace scope {
enum Flags : unsigned { none = 0, kds = 1u << 0, table = 1u << 1 };
}

struct Route {
    Method method = Method::get;
    std::string path{};  // route template without the API prefix
    Handler handler{};
    Identity identity = Identity::device;
    // The staff permission of the route, checked after the query and body
    // are read and before the body is validated.
    std::optional<core::staff::Permission> permission{};
    std::size_t body_limit = kDefaultBodyLimit;
    unsigned scopes = scope::none;
    // The row's documented operation; only /openapi.json and /ws have none.
    std::optional<openapi::Operation> operation{};
    Idempotency idempotency = Idempotency::keyed;

    bool is_public() const { return identity == Identity::none; }
};

class RouteTable {
public:
    // Adds a row. Two rows for one method and template are a programming
    // error and stop the process.
    void add(Route route);
    const std::vector<Route>& rows() const { return rows_; }

private:
    std::vector<Route> rows_;
};

// The API prefix of every route.
inline constexpr std::string_view kApiPrefix = net::kApiPrefix;

namespace routes {

// The fallback of unmatched paths: 404 "not_found", "No such endpoint".
Task<Response> not_found(Request& rq);

}  // namespace routes

}  // namespace tavlo::hub
