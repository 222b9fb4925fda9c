#pragma once

// The one adapter of the route handlers. A row names what its handler needs
// (identity, permission, query record, body record) and a plain function of
// them does the route's store work:
//
//   table.add({.method = Method::post, .path = "/areas",
//              .handler = write<Valid<AreaInput>>(
//                  [](store::Transaction& tx, const Call& c, AreaInput valid) {
//                      return store::floor::create_area(tx, valid, c.staff().id);
//                  }, Status::created),
//              .identity = Identity::staff, .permission = Permission::manage_menu, ...});
//
// The adapter reads the query record (the plain-text 400) and the body (415
// / 400 / 413 / 422 "invalid_body") as the chain's input phase; the chain
// then asks the row's permission (403), and the step validates a Valid<T>
// body (422 "validation_failed") and calls the function on the blocking
// pool: read
// in one snapshot, write in one transaction (committed with the key's
// answer), run on a pooled connection. Its value is the answer with the
// given status (204 when it returns nothing); an error it returns goes
// through the conversion table. All of it after the identity is one
// synchronous Step, which the router runs together with device
// authentication and the idempotency claim in one trip to the pool
// (http/src/trip.hpp).

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavlo/core/order.hpp"
#include "tavlo/core/validation.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/hub/order_version.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"

namespace tavlo::hub::routes {

// The request as a plain function sees it.
struct Call {
    Request& rq;

    const CurrentStaff& staff() const { return staff_auth::staff_of(rq); }
    const KitchenActor& kitchen() const { return staff_auth::kitchen_of(rq); }
    // The paired device behind the request; none for the hub's own window.
    const core::device::Device* device() const { return auth::current_device(rq); }
    // Path parameter i, decoded; the router has refused one that is not UTF-8.
    const std::string& id(std::size_t i = 0) const { return rq.param(i); }
};

struct NoQuery {
    static NoQuery read(QueryReader&) { return {}; }
};
struct NoBody {};
// A body record that the adapter validates before the function sees it:
// T::validate(T) or t.validate(), giving std::expected<V, ValidationErrors>.
template <class T>
struct Valid {};

// The order an answer returns: the order itself, or a result's `order`.
template <class T>
const core::order::Order* order_in(const T& v) {
    if constexpr (std::is_same_v<T, core::order::Order>) {
        return &v;
    } else if constexpr (requires { { v.order } -> std::convertible_to<const core::order::Order&>; }) {
        return &v.order;
    } else {
        return nullptr;
    }
}

// The JSON answer, with the ETag of the order it returns (order_version.hpp).
template <class T>
Response order_answer(const T& value, Status status = Status::ok) {
    Response res = json_answer(value, status);
    if (const auto* o = order_in(value)) res.headers.set(field::etag, order_tag(o->revision));
    return res;
}

// A function may answer a StepAnswer of its own (with what runs after the
// commit, a print), or a Response, given as it stands.

// The bytes of a body of any type (an upload): its refusal, the server's
// plain-text 413 or 400, comes before the permission like a JSON body's.
struct RawBody {
    std::string_view bytes;
};

// The query record Q of the request, or the plain-text 400 of the reader.
template <class Query>
std::expected<Query, Response> query_of(const Request& rq) {
    QueryReader reader(rq.query_string());
    Query q = Query::read(reader);
    if (reader.failure()) return std::unexpected(query_refusal(*reader.failure()));
    return q;
}

namespace adapter_detail {

template <class B>
struct BodyOf {
    using Read = B;
    static constexpr bool validates = false;
};
template <class B>
struct BodyOf<Valid<B>> {
    using Read = B;
    static constexpr bool validates = true;
};

// A body read ahead, or why it could not be.
template <class B>
std::expected<B, Response> read_body(Request& rq) {
    if constexpr (std::is_same_v<B, NoBody>) {
        return NoBody{};
    } else if constexpr (std::is_same_v<B, RawBody>) {
        auto body = rq.raw_body_now();
        if (!body) {
            const auto& e = body.error();
            return std::unexpected(make_response(
                e.kind == BodyError::Kind::too_large ? Status::payload_too_large : Status::bad_request,
                "Failed to buffer the request body: " + e.cause, "text/plain; charset=utf-8"));
        }
        return RawBody{*body};
    } else {
        return rq.body_now<B>();
    }
}

template <class T>
T checked(std::expected<T, core::validation::ValidationErrors> r) {
    if (!r) throw ApiError::validation(std::move(r.error()));
    return std::move(*r);
}

}  // namespace adapter_detail

// A body record validated by its own rule (T::validate(T) or t.validate()),
// or the 422 "validation_failed" of its errors; for handlers of their own.
template <class B>
auto validated(B b) {
    if constexpr (requires { B::validate(std::move(b)); }) {
        return adapter_detail::checked(B::validate(std::move(b)));
    } else {
        return adapter_detail::checked(std::move(b).validate());
    }
}

namespace adapter_detail {

template <class Body>
auto body_value(typename BodyOf<Body>::Read raw) {
    if constexpr (BodyOf<Body>::validates) {
        return validated(std::move(raw));
    } else {
        return raw;
    }
}

template <class Body>
using BodyValue = decltype(body_value<Body>(std::declval<typename BodyOf<Body>::Read>()));

template <class F, class S, class Q, class B>
decltype(auto) invoke(F& f, S&& s, const Call& c, Q& q, B& b) {
    constexpr bool no_query = std::is_same_v<Q, NoQuery>;
    constexpr bool no_body = std::is_same_v<B, NoBody>;
    if constexpr (no_query && no_body) {
        return f(std::forward<S>(s), c);
    } else if constexpr (no_query) {
        return f(std::forward<S>(s), c, std::move(b));
    } else if constexpr (no_body) {
        return f(std::forward<S>(s), c, q);
    } else {
        return f(std::forward<S>(s), c, q, std::move(b));
    }
}

using On = Step::On;

template <class Body>
using Kept = std::conditional_t<std::is_same_v<Body, NoBody>, NoBody, BodyValue<Body>>;

// The query and the body as read ahead of the permission.
template <class Query, class Body>
struct Input {
    // Made by make_shared, which clang 14 cannot give an aggregate.
    Input(Query q, typename BodyOf<Body>::Read b) : query(std::move(q)), body(std::move(b)) {}
    Query query;
    typename BodyOf<Body>::Read body;
};

template <class Query, class Body>
std::function<std::expected<StepInput, Response>(Request&)> input_of() {
    return [](Request& rq) -> std::expected<StepInput, Response> {
        auto q = query_of<Query>(rq);
        if (!q) return std::unexpected(std::move(q.error()));
        auto b = read_body<typename BodyOf<Body>::Read>(rq);
        if (!b) return std::unexpected(std::move(b.error()));
        return std::make_shared<Input<Query, Body>>(std::move(*q), std::move(*b));
    };
}

template <class Query, class Body>
Input<Query, Body>& input_in(StepInput& in) {
    return *static_cast<Input<Query, Body>*>(in.get());
}

// The body of the step, validated now that the permission was asked.
template <class Body>
Kept<Body> step_body(typename BodyOf<Body>::Read& raw) {
    if constexpr (std::is_same_v<Body, NoBody>) {
        return NoBody{};
    } else {
        return body_value<Body>(std::move(raw));
    }
}

// The function's value as the step's answer.
template <class W, class S>
StepAnswer answer_of(W& work, S&& s, Status status) {
    using R = std::invoke_result_t<W&, S>;
    if constexpr (std::is_same_v<R, StepAnswer>) {
        return work(std::forward<S>(s));
    } else if constexpr (std::is_same_v<R, Response>) {
        return {work(std::forward<S>(s))};
    } else if constexpr (std::is_void_v<detail::ValueOf<W, S>>) {
        detail::unwrap(work, std::forward<S>(s));
        return {no_content()};
    } else {
        return {order_answer(detail::unwrap(work, std::forward<S>(s)), status)};
    }
}

template <On on, class Body, class Query, class F>
Handler make(F f, Status status) {
    auto step = std::make_shared<Step>();
    step->on = on;
    step->reads_body = !std::is_same_v<Body, NoBody>;
    step->input = input_of<Query, Body>();
    if constexpr (on == On::write) {
        step->write = [f, status](Request& rq, store::Transaction& tx, StepInput& in) -> StepAnswer {
            const Call c{rq};
            auto& read = input_in<Query, Body>(in);
            auto b = step_body<Body>(read.body);
            auto work = [&](store::Transaction& t) { return invoke(f, t, c, read.query, b); };
            return answer_of(work, tx, status);
        };
    } else {
        step->read = [f, status](Request& rq, store::Db db, StepInput& in) -> StepAnswer {
            const Call c{rq};
            auto& read = input_in<Query, Body>(in);
            auto b = step_body<Body>(read.body);
            auto work = [&](store::Db d) { return invoke(f, d, c, read.query, b); };
            return answer_of(work, db, status);
        };
    }
    return Handler(std::move(step));
}

}  // namespace adapter_detail

// A write step with a slow check before its transaction (a PIN's Argon2
// check or hash, an upload's decoding): its body is read ahead of the
// permission as any step's; check(Request&, store::Db[, body]) -> C then
// runs with the chain's reads on the Argon2 pool (a Valid<T> body validated
// first), and write(Request&, store::Transaction&, C&) -> StepAnswer on the
// store's one write queue in the same trip. RawBody: the body of any type (an upload).
// own_body (with NoBody): the check reads the JSON body itself, for a row
// without a permission whose check refuses its caller first.
template <class Body = NoBody, class Check, class Write>
Handler checked_write(Check check, Write write, bool own_body = false) {
    using adapter_detail::BodyOf;
    using Read = typename BodyOf<Body>::Read;
    using Ahead = adapter_detail::Input<NoQuery, Body>;
    auto found = [check = std::move(check)](Request& rq, store::Db db, Ahead& in) {
        if constexpr (std::is_same_v<Body, NoBody>) {
            return check(rq, db);
        } else if constexpr (std::is_same_v<Read, RawBody>) {
            return check(rq, db, in.body);
        } else {
            return check(rq, db, adapter_detail::step_body<Body>(in.body));
        }
    };
    using C = std::invoke_result_t<decltype(found)&, Request&, store::Db, Ahead&>;
    auto step = std::make_shared<Step>();
    step->on = Step::On::write;
    step->reads_body = own_body || (!std::is_same_v<Body, NoBody> && !std::is_same_v<Read, RawBody>);
    step->any_body = std::is_same_v<Read, RawBody>;
    step->input = adapter_detail::input_of<NoQuery, Body>();
    step->check = [found = std::move(found)](Request& rq, store::Db db, StepInput& in) {
        in = std::make_shared<C>(found(rq, db, adapter_detail::input_in<NoQuery, Body>(in)));
    };
    step->write = [write = std::move(write)](Request& rq, store::Transaction& tx, StepInput& in) -> StepAnswer {
        if (!in) throw ApiError::internal();
        return write(rq, tx, *static_cast<C*>(in.get()));
    };
    return Handler(std::move(step));
}

// Each takes its body record first, then its query record: read<Body,
// Query>, write<Body, Query>, run<Body, Query>, either NoBody / NoQuery.
//
// f(store::Db, const Call&[, const Query&][, body]) inside one read snapshot.
template <class Body = NoBody, class Query = NoQuery, class F>
Handler read(F f, Status status = Status::ok) {
    return adapter_detail::make<adapter_detail::On::read, Body, Query>(std::move(f), status);
}
// f(store::Transaction&, const Call&[, const Query&][, body]) in one write transaction.
template <class Body = NoBody, class Query = NoQuery, class F>
Handler write(F f, Status status = Status::ok) {
    return adapter_detail::make<adapter_detail::On::write, Body, Query>(std::move(f), status);
}
// f(store::Db, const Call&[, const Query&][, body]) on a pooled connection, each statement on its own.
template <class Body = NoBody, class Query = NoQuery, class F>
Handler run(F f, Status status = Status::ok) {
    return adapter_detail::make<adapter_detail::On::run, Body, Query>(std::move(f), status);
}

}  // namespace tavlo::hub::routes
