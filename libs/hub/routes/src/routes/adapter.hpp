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
// By the time the handler runs, the router has resolved the identity and
// refused an unreadable path. The adapter then reads the query record (the
// plain-text 400), the body (415 / 400 / 413 / 422 "invalid_body"), checks
// the row's permission (403), validates a Valid<T> body (422
// "validation_failed"), and calls the function on the blocking pool: read
// in one snapshot, write in one transaction (committed with the key's
// answer), run on a pooled connection. Its value is the answer with the
// given status (204 when it returns nothing); an error it returns goes
// through the conversion table. All of it after the identity is one
// synchronous Step, which the router runs together with device
// authentication and the idempotency claim in one trip to the pool
// (http/src/trip.hpp).

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavlo/core/validation.hpp"
#include "tavlo/hub/current_device.hpp"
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

// A step of its own (own_write, checked_write, own_run) reads the identity
// through Call, the query through query_of, and asks the row's permission
// with staff_auth::permit after reading its body; the chain answers 500 for
// a step that answers without asking it.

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

// The body of the step: read before it, permitted, then validated.
template <class Body>
Kept<Body> step_body(Request& rq) {
    if constexpr (std::is_same_v<Body, NoBody>) {
        staff_auth::permit(rq);
        return NoBody{};
    } else {
        auto raw = rq.body_now<typename BodyOf<Body>::Read>();
        staff_auth::permit(rq);
        return body_value<Body>(std::move(raw));
    }
}

template <On on, class Body, class Query, class F>
Handler make(F f, Status status) {
    auto step = std::make_shared<Step>();
    step->on = on;
    step->reads_body = !std::is_same_v<Body, NoBody>;
    if constexpr (on == On::write) {
        step->write = [f, status](Request& rq, store::Transaction& tx) -> StepAnswer {
            const Call c{rq};
            auto q = query_of<Query>(rq);
            if (!q) return {std::move(q.error())};
            auto b = step_body<Body>(rq);
            auto work = [&](store::Transaction& t) { return invoke(f, t, c, *q, b); };
            if constexpr (std::is_void_v<detail::ValueOf<decltype(work), store::Transaction&>>) {
                detail::unwrap(work, tx);
                return {no_content()};
            } else {
                return {json_answer(detail::unwrap(work, tx), status)};
            }
        };
    } else {
        step->read = [f, status](Request& rq, store::Db db) -> StepAnswer {
            const Call c{rq};
            auto q = query_of<Query>(rq);
            if (!q) return {std::move(q.error())};
            auto b = step_body<Body>(rq);
            auto work = [&](store::Db d) { return invoke(f, d, c, *q, b); };
            if constexpr (std::is_void_v<detail::ValueOf<decltype(work), store::Db>>) {
                detail::unwrap(work, db);
                return {no_content()};
            } else {
                return {json_answer(detail::unwrap(work, db), status)};
            }
        };
    }
    return Handler(std::move(step));
}

}  // namespace adapter_detail

// A write step with a slow check before its transaction (a PIN's Argon2
// check or hash): check(Request&, store::Db) -> C runs with the chain's
// reads on the Argon2 pool, reading the body, permitting and validating
// in that order; write(Request&, store::Transaction&, C&) -> StepAnswer
// then runs on the write lane in the same trip. any_body: the body of any
// type (an upload), through Request::raw_body_now.
template <class Check, class Write>
Handler checked_write(Check check, Write write, bool reads_body = true, bool any_body = false) {
    using C = std::invoke_result_t<Check&, Request&, store::Db>;
    struct Found {
        std::shared_ptr<C> value;
    };
    auto step = std::make_shared<Step>();
    step->on = Step::On::write;
    step->reads_body = reads_body;
    step->any_body = any_body;
    step->check = [check = std::move(check)](Request& rq, store::Db db) {
        rq.extensions().insert(Found{std::make_shared<C>(check(rq, db))});
    };
    step->write = [write = std::move(write)](Request& rq, store::Transaction& tx) -> StepAnswer {
        const Found* found = rq.extensions().get<Found>();
        if (!found) throw ApiError::internal();
        return write(rq, tx, *found->value);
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
