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
// router runs it with device authentication, the identity and the
// idempotency claim in one trip to the pool (see src/trip.hpp); the row's
// handler runs the same step behind the layers when a request does not fit
// that trip.
struct Step {
    enum class On { read, write, run };
    On on = On::read;
    // Whether the step reads the JSON body (through Request::body_now).
    bool reads_body = false;
    // The query's refusal, checked before the body is read.
    std::function<std::optional<Response>(const Request&)> query_refusal;
    // read and run: f(db); write: f(tx) with what to do after the commit.
    std::function<Response(Request&, store::Db)> read;
    std::function<StepAnswer(Request&, store::Transaction&)> write;
};

// What serves a route: a coroutine of the request, and for most rows the
// step it runs, so that the router may run that step in one trip.
class Handler {
public:
    using Run = std::function<Task<Response>(Request&)>;
    Handler() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, Handler> && std::is_invocable_r_v<Task<Response>, F&, Request&>)
    Handler(F f) : run_(std::move(f)) {}
    Handler(Run run, std::shared_ptr<const Step> step) : run_(std::move(run)), step_(std::move(step)) {}

    Task<Response> operator()(Request& rq) const { return run_(rq); }
    explicit operator bool() const { return static_cast<bool>(run_); }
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

// How a POST meets the idempotency layer: keyed (a key is claimed before the
// handler, its answer kept), none (no key, nothing kept: answers not worth
// replaying or carrying a secret), or claimed in the handler's first write
// transaction (a route whose effects all happen in its writes), so that a
// keyed POST commits once. Other methods never meet it.
enum class Idempotency { keyed, none, in_write };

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
