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
//       .handler = write<Valid<IngredientInput>>(create, Status::created),  // a step (routes/adapter.hpp)
//       .identity = Identity::staff,
//       .permission = Permission::manage_inventory,
//       .operation = openapi::Operation{...},   // see openapi.hpp
//   });
//
// Only a public row's handler is a coroutine Task<Response>(Request&).
//
// A row is the whole policy of its route: .identity (device authentication
// unless Identity::none, then the staff or screen identity), .permission,
// .version (the order's If-Match), .idempotency, .body_limit, and .scopes, which lets kitchen
// screens or table tablets call it. The router refuses a path parameter that
// is not UTF-8 before any handler runs.

#include <cstddef>
#include <concepts>
#include <expected>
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

// What a step read of the request before the row's permission is asked
// (its query and body records), handed to the step; none for a step that
// reads nothing ahead.
using StepInput = std::shared_ptr<void>;

// What serves a route, as one step of the router's chain. Every protected
// request passes one chain in one trip to the blocking pool: the device, the
// idempotency key's claim, the staff or screen identity, the path, the
// step's input (the query and the body read), the row's permission, then
// the step (src/trip.hpp). A step's work is synchronous on that trip (the
// validation and the store work); a slow check runs with the chain's reads,
// and what needs the network side (printing, a device's probe) runs after
// the step. Only a public row (pairing, /health, the upgrade) is a coroutine
// of its own (own), run by the router without the chain.
struct Step {
    enum class On { read, write, run, own };
    On on = On::read;
    // Whether the step reads the JSON body (through Request::body_now).
    bool reads_body = false;
    // Whether the body of any type is read before the chain (an upload),
    // through Request::raw_body_now.
    bool any_body = false;
    // The query and the body read before the permission; the refusal of
    // either (400, 413, 415, 422 "invalid_body") is the request's answer.
    std::function<std::expected<StepInput, Response>(Request&)> input;
    // read and run: f(db); write: f(tx); each with what runs after it.
    std::function<StepAnswer(Request&, store::Db, StepInput&)> read;
    std::function<StepAnswer(Request&, store::Transaction&, StepInput&)> write;
    // A write's slow check before its transaction (a PIN's Argon2 check or
    // hash, an upload's decoding): with the chain's reads, which then run on
    // the Argon2 pool, so that the trip is still one and no thread of the
    // blocking pool waits on Argon2. What it finds replaces the input, for
    // the write; a throw is the step's refusal.
    std::function<void(Request&, store::Db, StepInput&)> check;
    // own: a public row's coroutine.
    std::function<Task<Response>(Request&)> own;
};

// A row's step; a coroutine Task<Response>(Request&) serves a public row.
class Handler {
public:
    Handler() = default;
    template <class F>
        requires(!std::same_as<std::decay_t<F>, Handler> && std::is_invocable_r_v<Task<Response>, F&, Request&>)
    Handler(F f) : step_(own(std::move(f))) {}
    explicit Handler(std::shared_ptr<const Step> step) : step_(std::move(step)) {}

    explicit operator bool() const { return step_ != nullptr; }
    const Step& step() const { return *step_; }

private:
    template <class F>
    static std::shared_ptr<const Step> own(F f) {
        auto step = std::make_shared<Step>();
        step->on = Step::On::own;
        step->own = std::move(f);
        return step;
    }
    std::shared_ptr<const Step> step_;
};

// A step of its own, which reads nothing before the row's permission (the
// typed steps of routes/adapter.hpp read their query and body first).
// reads_body: the JSON body is read before the chain (Request::body_now);
// any_body: the body of any type (Request::raw_body_now).
//
// own_write: f(Request&, store::Transaction&) -> StepAnswer in the
// request's one write transaction.
template <class F>
Handler own_write(F f, bool reads_body = true, bool any_body = false) {
    auto step = std::make_shared<Step>();
    step->on = Step::On::write;
    step->reads_body = reads_body;
    step->any_body = any_body;
    step->write = [f = std::move(f)](Request& rq, store::Transaction& tx, StepInput&) { return f(rq, tx); };
    return Handler(std::move(step));
}
// own_run: f(Request&, store::Db) -> Response, or a StepAnswer with what
// runs on the network side after it (a printer's probe, a plugin's
// answer), on a pooled connection, each statement on its own.
template <class F>
Handler own_run(F f, bool reads_body = false, bool any_body = false) {
    auto step = std::make_shared<Step>();
    step->on = Step::On::run;
    step->reads_body = reads_body;
    step->any_body = any_body;
    step->read = [f = std::move(f)](Request& rq, store::Db db, StepInput&) -> StepAnswer {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, Request&, store::Db>, StepAnswer>) {
            return f(rq, db);
        } else {
            return {f(rq, db)};
        }
    };
    return Handler(std::move(step));
}

// Who a route needs before its handler runs, resolved by the router in this
// order after the device: none (a public route: no device authentication),
// the paired device or the hub's window, a signed-in staff member, a
// kitchen or table screen or any staff member, or a kitchen actor (a kitchen
// screen, or staff with use_kitchen).
enum class Identity { none, device, staff, staff_or_screen, kitchen };

// How a request meets idempotency: keyed (a POST must send a key, which is
// claimed and its answer kept; for a step in the same transaction as its
// work; other methods never meet it), keyed_when_sent (a key is the
// caller's choice: a request that sends one is keyed as a POST is, one
// without runs as it always did; the whole-order PUT, whose resend after a
// lost answer must not meet its own change as another's), or none (no key,
// nothing kept: answers not worth replaying or carrying a secret).
enum class Idempotency { keyed, keyed_when_sent, none };

// Of whom a row's permission is asked (Route::permission_of).
enum class PermissionOf { every_caller, staff_callers };

// The version a write of the row may name in If-Match: none, or the order of
// the path's first parameter (tavlo/hub/order_version.hpp), checked in the
// write's transaction after the claim and the permission, before the step;
// its 412 is kept under a key like any refusal of the step.
enum class Version { none, order };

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
    // The staff permission of the route, asked by the chain of the signed-in
    // staff member once the query and the body are read, before the step
    // (and its validation) runs.
    std::optional<core::staff::Permission> permission{};
    // Of whom the permission is asked: every caller (the row's identity is
    // staff), or only a staff caller where a screen needs none (a table
    // tablet): the step learns who calls after its validation and asks it
    // through staff_auth::staff_caller; the chain answers 500 for such a
    // step that answers without asking.
    PermissionOf permission_of = PermissionOf::every_caller;
    Version version = Version::none;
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
