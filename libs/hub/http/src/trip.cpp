#include "trip.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tavlo/core/id.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/idempotency.hpp"
#include "tavlo/hub/scope.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/idempotency.hpp"

namespace tavlo::hub {

namespace trip {

namespace {

using store::idempotency::Claim;
using store::idempotency::Claimed;

bool keyed(const Route& route, const Request& rq) {
    return rq.method() == Method::post && route.idempotency != Idempotency::none;
}

// The device of a network request, attached to the request; its id when
// its last seen time is due.
std::optional<std::string> authenticate_in(Request& rq, store::Db db, std::string_view token,
                                           const std::optional<std::string>& ip, std::int64_t now, unsigned scopes) {
    auto found = auth::find_device(db, token);
    // A failed lookup is not a wrong token: clients drop a token on 401.
    if (!found) throw api_error(found.error());
    if (!*found) throw auth::unauthorized();
    if (!scope::allows((*found)->kind, scopes)) throw auth::forbidden();
    std::optional<std::string> due;
    if (auth::touch_due(**found, ip, now)) due = (*found)->id;
    rq.extensions().insert(auth::CurrentDevice{std::move(**found)});
    return due;
}

// A touch that no transaction of the request carries, after it on the write lane.
void touch_later(const Request& rq, std::string device_id, std::optional<std::string> ip) {
    rq.write_later([state = rq.state(), id = std::move(device_id), ip = std::move(ip)] {
        auth::touch(state.store(), id, ip);
    });
}

// The answer given after a claim's commit (a print after a payment): kept
// under the key, or the key given up for a 5xx so that a retry runs anew.
// A key whose ending fails stays claimed: it answers "request_in_progress"
// until its takeover age.
void end_claim(const store::Store& st, const std::string& key, const Response& res) {
    const auto status = static_cast<std::uint16_t>(code(res.status));
    const store::Blob body(res.body.begin(), res.body.end());
    auto ended = store::transact(st, [&](store::Tx t) {
        return idempotency::releases(status) ? store::idempotency::release(t, key)
                                             : store::idempotency::complete(t, key, status, body);
    });
    if (!ended) error::report("idempotency: ", ended.error().to_string());
}

Task<Response> finish(Request& rq, Response res, const std::string& key) {
    const store::Store* st = &rq.state().store();
    co_await rq.blocking_write([st, &key, &res] { end_claim(*st, key, res); });
    co_return res;
}

// A step answers only once its row's permission was asked: one that forgot
// to is a fault answered 500 (its writes rolled back), never a silent pass.
void hold_to_permission(const Route& route, const Request& rq, const StepAnswer& done) {
    if (!route.permission || code(done.res.status) >= 300 || rq.permission_asked()) return;
    error::report("route: ", std::string(to_string(route.method)) + " " + route.path +
                                 " answered without asking its permission");
    throw ApiError::internal();
}

// What the one write transaction gave.
struct Written {
    StepAnswer done;
    std::optional<Claim> refused;  // the key was another request's
};

}  // namespace

Task<Response> serve(const Route& route, Request& rq) {
    const Step& step = route.handler.step();
    const bool k = keyed(route, rq);
    const bool network = rq.from_network();
    auto header = rq.header("authorization");
    const auto token = header ? net::bearer_token(*header) : std::nullopt;
    if (!token) throw auth::unauthorized();
    if (!network && !net::same_token(*token, rq.state().token())) throw auth::unauthorized();

    // The key's refusals, answered after the device.
    std::optional<ApiError> refusal;
    std::string key;
    if (k) {
        const auto h = rq.header("idempotency-key");
        if (!h || !idempotency::valid_key(*h)) {
            refusal = idempotency::missing_key();
        } else {
            key = std::string(*h);
            if (!co_await rq.read_body(idempotency::kMaxBody)) refusal = idempotency::body_too_large();
        }
    } else if (step.reads_body) {
        const auto type = rq.header("content-type");
        // A failure is the step's body error; a body not of JSON is refused
        // by the step with 415 before it is read.
        if (type && json::is_json_content_type(*type)) (void)co_await rq.read_body();
    } else if (step.any_body) {
        (void)co_await rq.read_body();  // a failure is the step's to answer
    }
    if (!network && refusal) throw std::move(*refusal);

    std::optional<std::string> ip;
    if (rq.peer()) ip = rq.peer()->address;
    const std::int64_t now = core::id::now_ms();
    const std::string token_text(*token);
    const store::Store* st = &rq.state().store();

    // A step that only reads: in one snapshot, or on a pooled connection.
    auto on_its_db = [&](auto&& f) -> StepAnswer {
        if (step.on != Step::On::read) return f(store::Db(*st));
        detail::Snapshot snap(*st);
        return f(store::Db(snap.conn()));
    };

    // A keyed POST of a step that only reads still claims its key, in a write.
    if (step.on != Step::On::write && !k) {
        std::optional<std::string> due;
        // The device, the identity, the path, then the step.
        auto read = [&](store::Db db) -> StepAnswer {
            if (network) due = authenticate_in(rq, db, token_text, ip, now, route.scopes);
            staff_auth::establish(rq, route.identity, db);
            if (auto refused = path_refusal(rq)) return {std::move(*refused)};
            StepAnswer done = step.read(rq, db);
            hold_to_permission(route, rq, done);
            return done;
        };
        auto trip = [&]() -> StepAnswer {
            try {
                StepAnswer res = on_its_db(read);
                if (due) touch_later(rq, *due, ip);
                return res;
            } catch (...) {
                if (due) touch_later(rq, *due, ip);
                throw;
            }
        };
        StepAnswer done = co_await rq.blocking(std::move(trip));
        if (!done.after) co_return std::move(done.res);
        co_return co_await done.after(rq, std::move(done.res));
    }

    const std::string method(to_string(rq.method()));
    std::string_view path = rq.path();
    if (path.starts_with(kApiPrefix)) path.remove_prefix(kApiPrefix.size());
    const std::string path_text(path);

    // What only reads comes before the writers' turn, so that the turn
    // holds the writes alone: the device, the staff identity and the
    // request's hash. A refusal of the identity keeps its place after the
    // claim; a session ended in between is the same as one ended just after
    // this request.
    std::optional<std::string> due;
    std::exception_ptr identity;
    std::exception_ptr checked;  // the step's check refused
    std::string hash;
    auto reads = [&]() -> std::optional<Written> {
        try {
            const store::Db db(*st);
            if (network) due = authenticate_in(rq, db, token_text, ip, now, route.scopes);
            if (refusal) throw std::move(*refusal);
            try {
                staff_auth::establish(rq, route.identity, db);
            } catch (...) {
                if (!k) throw;  // nothing to keep it with
                identity = std::current_exception();
            }
            if (k) {
                const auto staff = idempotency::staff_text(rq);
                hash = idempotency::request_hash(idempotency::caller_text(rq.extensions().get<auth::CurrentDevice>()),
                                                 staff, rq.body_text());
            }
            // A refused identity or path answers in the write, in its place.
            if (step.check && !identity && !path_refusal(rq)) {
                try {
                    step.check(rq, db);
                } catch (...) {
                    if (!k) throw;
                    checked = std::current_exception();
                }
            }
            return std::nullopt;
        } catch (...) {
            if (due) touch_later(rq, *due, ip);
            throw;
        }
    };
    // A keyed step that only reads or runs (a backup) claims its key on the
    // lane in a commit of its own, then runs off the lane, outside any
    // transaction, and keeps its answer (a 5xx gives the key up), all in this
    // same trip: a long copy never holds the writers behind it.
    bool off_lane = false;
    auto claimed = [&](store::Transaction tx) -> Written {
        auto kept = store::idempotency::keep(store::Tx(tx), key, method, path_text, hash, now, std::nullopt, {});
        if (!kept) throw api_error(kept.error());
        if (auto c = tx.commit(); !c) throw api_error(c.error());
        off_lane = true;
        return Written{};
    };
    auto run_claimed = [&](Written& out) {
        StepAnswer& done = out.done;
        try {
            if (identity) std::rethrow_exception(identity);
            if (auto refused = path_refusal(rq)) {
                done.res = std::move(*refused);
            } else {
                done = on_its_db([&](store::Db db) { return step.read(rq, db); });
                hold_to_permission(route, rq, done);
            }
        } catch (const ApiError& e) {
            done.res = e.to_response();
        } catch (...) {
            done.res = error::answer_exception(std::current_exception());
        }
        // An answer that comes after the trip is kept then.
        if (!done.after) end_claim(*st, key, done.res);
    };
    auto writes = [&]() -> Written {
        try {
            auto tx = st->begin();
            if (!tx) throw api_error(tx.error());
            // In the request's own transaction; a failed touch refuses nothing.
            if (due) (void)store::devices::touch(store::Tx(*tx), *due, ip);
            if (k) {
                // Checked here, written once with the answer at the end: the
                // turn keeps every other writer out in between.
                auto claim = store::idempotency::check(store::Tx(*tx), key, method, path_text, hash, now,
                                                       idempotency::kTakeoverAfterMs);
                if (!claim) throw api_error(claim.error());
                if (!std::holds_alternative<Claimed>(*claim)) {
                    if (auto c = tx->commit(); !c) throw api_error(c.error());  // the touch alone
                    return Written{{}, std::move(*claim)};
                }
                if (step.on == Step::On::read || step.on == Step::On::run) return claimed(std::move(*tx));
                if (auto s = tx->conn().execute("SAVEPOINT step"); !s) throw api_error(s.error());
            }
            StepAnswer done;
            try {
                if (identity) std::rethrow_exception(identity);
                if (auto refused = path_refusal(rq)) {
                    done.res = std::move(*refused);
                } else if (checked) {
                    std::rethrow_exception(checked);
                } else {
                    done = step.write(rq, *tx);
                    hold_to_permission(route, rq, done);
                }
            } catch (const ApiError& e) {
                // Under a claim a refusal is an answer like any other: kept
                // with the claim, without what the step had written.
                if (!k || idempotency::releases(e.status_code())) throw;
                if (auto r = tx->conn().execute("ROLLBACK TO step"); !r) throw api_error(r.error());
                done = StepAnswer{e.to_response()};
            }
            // A 5xx rolls everything back, the claim with it.
            if (idempotency::releases(code(done.res.status))) {
                if (due) touch_later(rq, *due, ip);
                return Written{std::move(done), std::nullopt};
            }
            if (k) {
                // The claim with its answer, or alone when the answer comes
                // after the commit (it is then completed or released).
                std::optional<std::uint16_t> status;
                store::Blob body;
                if (!done.after) {
                    status = static_cast<std::uint16_t>(code(done.res.status));
                    body.assign(done.res.body.begin(), done.res.body.end());
                }
                auto kept = store::idempotency::keep(store::Tx(*tx), key, method, path_text, hash, now, status, body);
                if (!kept) throw api_error(kept.error());
            }
            if (auto c = tx->commit(); !c) throw api_error(c.error());
            return Written{std::move(done), std::nullopt};
        } catch (...) {
            if (due) touch_later(rq, *due, ip);
            throw;
        }
    };
    Written out = co_await rq.blocking_then_back(static_cast<bool>(step.check), std::move(reads), std::move(writes),
                                                 std::move(run_claimed), &off_lane);
    if (out.refused) co_return idempotency::refused(*out.refused);
    if (!out.done.after || idempotency::releases(code(out.done.res.status))) co_return std::move(out.done.res);
    Response res;
    try {
        res = co_await out.done.after(rq, std::move(out.done.res));
    } catch (...) {
        // Kept (or, a 5xx, given up) like any answer: the key never stays claimed.
        res = error::answer_exception(std::current_exception());
    }
    if (k) co_return co_await finish(rq, std::move(res), key);
    co_return res;
}

std::optional<Response> path_refusal(const Request& rq) {
    for (const std::string& p : rq.params()) {
        if (!core::text::is_valid_utf8(p)) {
            return make_response(Status::bad_request, "Invalid URL: the path segment is not valid UTF-8",
                                 "text/plain; charset=utf-8");
        }
    }
    return std::nullopt;
}

}  // namespace trip

}  // namespace tavlo::hub
