#include "trip.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <limits>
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
#include "tavlo/hub/state_inner.hpp"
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

// A write's reads parse and hash its body: up to this size that is quick
// enough to run on an idle write lane, which then skips a thread's wake-up.
constexpr std::size_t kQuickBody = 16 * 1024;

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
void end_claim(const store::Store& st, idempotency::LiveClaims& live, const std::string& key, const Response& res) {
    const auto status = static_cast<std::uint16_t>(code(res.status));
    const store::Blob body(res.body.begin(), res.body.end());
    auto ended = store::transact(st, [&](store::Tx t) {
        return idempotency::releases(status) ? store::idempotency::release(t, key)
                                             : store::idempotency::complete(t, key, status, body);
    });
    if (!ended) error::report("idempotency: ", ended.error().to_string());
    // No longer running: a claim whose ending failed is taken over by age.
    live.drop(key);
}

Task<Response> finish(Request& rq, Response res, const std::string& key) {
    const store::Store* st = &rq.state().store();
    idempotency::LiveClaims* live = &rq.state().inner().live_claims;
    co_await rq.blocking_write([st, live, &key, &res] { end_claim(*st, *live, key, res); });
    co_return res;
}

// What a phase answers: none to go on to the next phase, or the request's
// answer, which ends the chain.
using Verdict = std::optional<Response>;

Verdict answer(std::exception_ptr e) { return error::answer_exception(std::move(e)); }

// The phases in their order, each run only while every phase before it went
// on: the one place that decides what going on means.
template <class... Phase>
Verdict chain(Phase&&... phase) {
    Verdict v;
    ((v ? void() : void(v = phase())), ...);
    return v;
}

// One protected request on its way through the chain: what its phases read
// and leave for the next ones.
struct Trip {
    const Route& route;
    Request& rq;
    const Step& step;
    const store::Store* st;
    bool keyed;
    bool network;
    std::string token;
    std::optional<std::string> ip;
    std::int64_t now = 0;
    std::string key;
    std::string method;
    std::string path;
    std::string hash;
    // The device's last-seen time, when it is due.
    std::optional<std::string> due;
    // The key's or the body's refusal, answered after the device.
    Verdict front;
    // Under a key, a refusal of the identity, the path or the step's check
    // waits here for the claim, in whose place it is answered and kept.
    Verdict held;
    // What the step read ahead of the permission, or what its check found.
    StepInput input;
    // A keyed step that only reads or runs goes on off the lane.
    bool off_lane = false;
    // The key is in this run's live claims until its answer is kept.
    bool live_held = false;

    Trip(const Route& r, Request& q)
        : route(r), rq(q), step(r.handler.step()), st(&q.state().store()), keyed(is_keyed(r, q)),
          network(q.from_network()) {}

    Trip(const Trip&) = delete;
    Trip& operator=(const Trip&) = delete;
    // A trip ended before its answer was kept (its coroutine dropped) runs no more.
    ~Trip() {
        if (live_held) live().drop(key);
    }

    static bool is_keyed(const Route& route, const Request& rq) {
        return rq.method() == Method::post && route.idempotency != Idempotency::none;
    }

    // ------------------------------------------------ on the network side

    // The bearer token's form, and on the local listener the start-up token.
    Verdict bearer() {
        auto header = rq.header("authorization");
        const auto t = header ? net::bearer_token(*header) : std::nullopt;
        if (!t) return auth::unauthorized().to_response();
        if (!network && !net::same_token(*t, rq.state().token())) return auth::unauthorized().to_response();
        token = std::string(*t);
        if (rq.peer()) ip = rq.peer()->address;
        now = core::id::now_ms();
        return std::nullopt;
    }

    // The key, then the body read whole (a keyed POST's at most kMaxBody);
    // a network request's refusal waits for its device.
    Task<Verdict> key_and_body() {
        if (keyed) {
            const auto h = rq.header("idempotency-key");
            if (!h || !idempotency::valid_key(*h)) {
                front = idempotency::missing_key().to_response();
            } else {
                key = std::string(*h);
                if (!co_await rq.read_body(idempotency::kMaxBody)) front = idempotency::body_too_large().to_response();
            }
        } else if (step.reads_body) {
            const auto type = rq.header("content-type");
            // A failure is the step's body error; a body not of JSON is
            // refused by the step with 415 before it is read.
            if (type && json::is_json_content_type(*type)) (void)co_await rq.read_body();
        } else if (step.any_body) {
            (void)co_await rq.read_body();  // a failure is the step's to answer
        }
        if (!network && front) co_return std::move(front);
        std::string_view p = rq.path();
        if (p.starts_with(kApiPrefix)) p.remove_prefix(kApiPrefix.size());
        path = std::string(p);
        method = std::string(to_string(rq.method()));
        co_return std::nullopt;
    }

    // ------------------------------------------------ on the pool, before the lane

    Verdict device(store::Db db) {
        if (!network) return std::nullopt;
        try {
            due = authenticate_in(rq, db, token, ip, now, route.scopes);
        } catch (...) {
            return answer(std::current_exception());
        }
        return std::nullopt;
    }

    Verdict key_refused() { return std::move(front); }

    // A refusal of a later phase: answered at once, or under a key held for
    // the claim.
    Verdict hold(Verdict v) {
        if (!v || !keyed) return v;
        if (!held) held = std::move(v);
        return std::nullopt;
    }

    Verdict identity(store::Db db) {
        try {
            staff_auth::establish(rq, route.identity, db);
        } catch (...) {
            Verdict refused = answer(std::current_exception());
            // Before the caller is known the refusal says nothing of the
            // request: not kept, so the same key after a sign-in runs it.
            if (refused && code(refused->status) == 401) return refused;
            return hold(std::move(refused));
        }
        return std::nullopt;
    }

    // The request's hash, with the caller the identity names.
    Verdict hashed() {
        if (!keyed) return std::nullopt;
        const auto staff = idempotency::staff_text(rq);
        hash = idempotency::request_hash(idempotency::caller_text(rq.extensions().get<auth::CurrentDevice>()), staff,
                                         rq.body_text());
        return std::nullopt;
    }

    Verdict path_checked() {
        if (held) return std::nullopt;
        return hold(path_refusal(rq));
    }

    // The step's query and body, read ahead of the permission.
    Verdict read_input() {
        if (!step.input || held) return std::nullopt;
        try {
            auto in = step.input(rq);
            if (!in) return hold(std::move(in.error()));
            input = std::move(*in);
        } catch (...) {
            return hold(answer(std::current_exception()));
        }
        return std::nullopt;
    }

    // The row's permission, of the staff member the identity established.
    Verdict permission() {
        if (!route.permission || route.permission_of != PermissionOf::every_caller || held) return std::nullopt;
        try {
            staff_auth::staff_of(rq).require(*route.permission);
        } catch (...) {
            return hold(answer(std::current_exception()));
        }
        return std::nullopt;
    }

    // A write's slow check (a PIN), beside the reads.
    Verdict checked(store::Db db) {
        if (!step.check || held) return std::nullopt;
        try {
            step.check(rq, db, input);
        } catch (...) {
            return hold(answer(std::current_exception()));
        }
        return std::nullopt;
    }

    // ------------------------------------------------ the step

    // A row whose permission only a staff caller needs has its step ask it
    // once it knows who calls: one that answers without asking is a fault
    // answered 500 (its writes rolled back), never a silent pass.
    void asked(const StepAnswer& done) const {
        if (!route.permission || route.permission_of != PermissionOf::staff_callers) return;
        if (code(done.res.status) >= 300 || rq.permission_asked()) return;
        error::report("route: ", std::string(to_string(route.method)) + " " + route.path +
                                     " answered without asking its permission");
        throw ApiError::internal();
    }

    StepAnswer read_step(store::Db db) {
        StepAnswer done = step.read(rq, db, input);
        asked(done);
        return done;
    }

    // A step that only reads: in one snapshot, or (run) on a pooled connection.
    StepAnswer on_its_db() {
        if (step.on != Step::On::read) return read_step(store::Db(*st));
        detail::Snapshot snap(*st);
        return read_step(store::Db(snap.conn()));
    }

    // ------------------------------------------------ the unkeyed read: one trip to the pool

    StepAnswer read() {
        StepAnswer done;
        try {
            const Verdict v = [&] {
                if (step.on != Step::On::read) return read_chain(store::Db(*st), done);
                detail::Snapshot snap(*st);
                return read_chain(store::Db(snap.conn()), done);
            }();
            if (v) done = StepAnswer{std::move(*v)};
        } catch (...) {
            touch_later();
            throw;
        }
        touch_later();
        return done;
    }

    Verdict read_chain(store::Db db, StepAnswer& done) {
        return chain([&] { return device(db); }, [&] { return identity(db); }, [&] { return path_checked(); },
                     [&] { return read_input(); }, [&] { return permission(); },
                     [&]() -> Verdict {
                         done = read_step(db);
                         return std::nullopt;
                     });
    }

    // ------------------------------------------------ a write, or a keyed read or run

    // On the pool: what only reads, so that the lane's turn holds the writes
    // alone. A session ended in between is the same as one ended just after
    // this request.
    std::optional<StepAnswer> lookups() {
        try {
            const store::Db db(*st);
            Verdict v = chain([&] { return device(db); }, [&] { return key_refused(); },
                              [&] { return identity(db); }, [&] { return hashed(); }, [&] { return path_checked(); },
                              [&] { return read_input(); }, [&] { return permission(); },
                              [&] { return checked(db); });
            if (v) {
                touch_later();
                return StepAnswer{std::move(*v)};
            }
            return std::nullopt;
        } catch (...) {
            touch_later();
            throw;
        }
    }

    // On the lane: one transaction with the device's last-seen time, the
    // claim, the step and the kept answer, committed once.
    StepAnswer on_lane() {
        try {
            auto tx = st->begin();
            if (!tx) throw api_error(tx.error());
            // In the request's own transaction; a failed touch refuses nothing.
            if (due) (void)store::devices::touch(store::Tx(*tx), *due, ip);
            if (keyed) {
                if (auto refused = claim(*tx)) return StepAnswer{std::move(*refused)};
                if (step.on != Step::On::write) {
                    claim_alone(*tx);
                    return {};
                }
            }
            return write(*tx);
        } catch (...) {
            touch_later();
            throw;
        }
    }

    // Checked here, written once with the answer at the end: the turn keeps
    // every other writer out in between. Another request's key answers with
    // the device's touch alone committed.
    Verdict claim(store::Transaction& tx) {
        // A request of this run that still runs is never taken over, however long it takes.
        const std::int64_t age = live().holds(key) ? std::numeric_limits<std::int64_t>::max()
                                                   : idempotency::kTakeoverAfterMs;
        auto c = store::idempotency::check(store::Tx(tx), key, method, path, hash, now, age);
        if (!c) throw api_error(c.error());
        if (std::holds_alternative<Claimed>(*c)) return std::nullopt;
        if (auto done = tx.commit(); !done) throw api_error(done.error());
        try {
            return idempotency::refused(*c);
        } catch (...) {
            return answer(std::current_exception());
        }
    }

    // A keyed step that only reads or runs (a backup) claims its key in a
    // commit of its own and goes on off the lane, outside any transaction:
    // a long copy never holds the writers behind it.
    void claim_alone(store::Transaction& tx) {
        auto kept = store::idempotency::keep(store::Tx(tx), key, method, path, hash, now, std::nullopt, {}, run());
        if (!kept) throw api_error(kept.error());
        hold_live();
        if (auto c = tx.commit(); !c) {
            drop_live();
            throw api_error(c.error());
        }
        off_lane = true;
    }

    idempotency::LiveClaims& live() const { return rq.state().inner().live_claims; }
    void hold_live() {
        live().add(key);
        live_held = true;
    }
    void drop_live() {
        if (std::exchange(live_held, false)) live().drop(key);
    }
    const std::string& run() const { return rq.state().inner().run; }

    StepAnswer write(store::Transaction& tx) {
        if (keyed) {
            if (auto s = tx.conn().execute("SAVEPOINT step"); !s) throw api_error(s.error());
        }
        StepAnswer done;
        try {
            if (held) {
                done = StepAnswer{std::move(*held)};
            } else {
                done = step.write(rq, tx, input);
                asked(done);
            }
        } catch (const ApiError& e) {
            // Under a claim a refusal is an answer like any other: kept
            // with the claim, without what the step had written.
            if (!keyed || idempotency::releases(e.status_code())) throw;
            if (auto r = tx.conn().execute("ROLLBACK TO step"); !r) throw api_error(r.error());
            done = StepAnswer{e.to_response()};
        }
        // A 5xx rolls everything back, the claim with it.
        if (idempotency::releases(code(done.res.status))) {
            touch_later();
            return done;
        }
        if (keyed) keep(tx, done);
        if (auto c = tx.commit(); !c) {
            drop_live();
            throw api_error(c.error());
        }
        return done;
    }

    // The claim with its answer, or alone when the answer comes after the
    // commit (it is then completed or released).
    void keep(store::Transaction& tx, const StepAnswer& done) {
        std::optional<std::uint16_t> status;
        store::Blob body;
        if (!done.after) {
            status = static_cast<std::uint16_t>(code(done.res.status));
            body.assign(done.res.body.begin(), done.res.body.end());
        }
        auto kept = store::idempotency::keep(store::Tx(tx), key, method, path, hash, now, status, body, run());
        if (!kept) throw api_error(kept.error());
        // Running until its answer after the commit is kept.
        if (done.after) hold_live();
    }

    // Off the lane, after claim_alone: the step, then its answer kept (a 5xx
    // gives the key up), all in this same trip.
    void off_lane_step(StepAnswer& done) {
        try {
            if (held) {
                done = StepAnswer{std::move(*held)};
            } else {
                done = on_its_db();
            }
        } catch (...) {
            done = StepAnswer{*answer(std::current_exception())};
        }
        // An answer that comes after the trip is kept then.
        if (!done.after) {
            end_claim(*st, live(), key, done.res);
            live_held = false;
        }
    }

    // A touch that no transaction of the request carries, after it on the lane.
    void touch_later() {
        if (due) trip::touch_later(rq, *std::exchange(due, std::nullopt), ip);
    }

    // ------------------------------------------------ after the chain

    // What a step runs after its commit (a print), whose answer is then kept.
    Task<Response> after(StepAnswer done) {
        if (!done.after || idempotency::releases(code(done.res.status))) co_return std::move(done.res);
        Response res;
        try {
            res = co_await done.after(rq, std::move(done.res));
        } catch (...) {
            // Kept (or, a 5xx, given up) like any answer: the key never stays claimed.
            res = error::answer_exception(std::current_exception());
        }
        if (keyed) {
            res = co_await finish(rq, std::move(res), key);
            live_held = false;
        }
        co_return res;
    }
};

}  // namespace

Task<Response> serve(const Route& route, Request& rq) {
    Trip t(route, rq);
    if (auto refused = t.bearer()) co_return std::move(*refused);
    if (auto refused = co_await t.key_and_body()) co_return std::move(*refused);
    StepAnswer done;
    if (t.step.on != Step::On::write && !t.keyed) {
        auto reads = [&t] { return t.read(); };
        done = co_await rq.blocking(std::move(reads));
    } else {
        auto lookups = [&t] { return t.lookups(); };
        auto on_lane = [&t] { return t.on_lane(); };
        auto off_lane = [&t](StepAnswer& d) { t.off_lane_step(d); };
        const bool checked = static_cast<bool>(t.step.check);
        const bool quick = !checked && rq.body_text().size() <= kQuickBody;
        done = co_await rq.blocking_then_back(checked, quick, std::move(lookups), std::move(on_lane), std::move(off_lane),
                                              &t.off_lane);
    }
    co_return co_await t.after(std::move(done));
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
