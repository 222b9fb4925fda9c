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
#include "tavlo/hub/order_version.hpp"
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

// A touch that no transaction of the request carries, after it.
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
    co_await rq.blocking(Placement::writes, [st, live, &key, &res] { end_claim(*st, *live, key, res); });
    co_return res;
}

// What a phase says: go on to the next phase; answer, which ends the
// chain with the request's answer; or hold, which ends the chain with a
// refusal that a keyed request gives in the claim's place.
struct Verdict {
    enum class Go { next, answer, hold };
    Go go = Go::next;
    Response res{};

    static Verdict next() { return {}; }
    static Verdict answer(Response r) { return {Go::answer, std::move(r)}; }
    static Verdict hold(Response r) { return {Go::hold, std::move(r)}; }
    bool goes_on() const { return go == Go::next; }
};

Response answer_of(std::exception_ptr e) { return error::answer_exception(std::move(e)); }

// The phases in their order, each run only while every phase before it went
// on: the one place that decides what going on means.
template <class... Phase>
Verdict chain(Phase&&... phase) {
    Verdict v;
    ((v.goes_on() ? void(v = phase()) : void()), ...);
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
    std::optional<Response> front;
    // Under a key, a refusal of the identity, the path or the step's check
    // waits here for the claim, in whose place it is answered and kept.
    std::optional<Response> held;
    // What the step read ahead of the permission, or what its check found.
    StepInput input;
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
        switch (route.idempotency) {
        case Idempotency::keyed: return rq.method() == Method::post;
        // Sent at all, even empty: an unusable key is refused, never ignored.
        case Idempotency::keyed_when_sent: return rq.header("idempotency-key").has_value();
        case Idempotency::none: return false;
        }
        return false;
    }

    // ------------------------------------------------ on the network side

    // The bearer token's form, and on the local listener the start-up token.
    std::optional<Response> bearer() {
        auto header = rq.header("authorization");
        const auto t = header ? net::bearer_token(*header) : std::nullopt;
        if (!t) return auth::unauthorized().to_response();
        if (!network && !net::same_token(*t, rq.state().token())) return auth::unauthorized().to_response();
        token = std::string(*t);
        if (rq.peer()) ip = rq.peer()->address;
        now = core::id::now_ms();
        return std::nullopt;
    }

    // The key, then the body read whole (a keyed request's at most kMaxBody);
    // a network request's refusal waits for its device.
    Task<std::optional<Response>> key_and_body() {
        if (keyed) {
            const auto h = rq.header("idempotency-key");
            if (!h || !idempotency::valid_key(*h)) {
                front = (rq.method() == Method::post ? idempotency::missing_key() : idempotency::unusable_key())
                            .to_response();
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

    // ------------------------------------------------ on the pool, before the writes

    Verdict device(store::Db db) {
        if (!network) return Verdict::next();
        try {
            due = authenticate_in(rq, db, token, ip, now, route.scopes);
        } catch (...) {
            return Verdict::answer(answer_of(std::current_exception()));
        }
        return Verdict::next();
    }

    Verdict key_refused() {
        if (!front) return Verdict::next();
        return Verdict::answer(*std::exchange(front, std::nullopt));
    }

    // A refusal of a later phase: answered at once, or under a key held for
    // the claim.
    Verdict refused(Response r) const { return keyed ? Verdict::hold(std::move(r)) : Verdict::answer(std::move(r)); }

    Verdict identity(store::Db db) {
        try {
            staff_auth::establish(rq, route.identity, db);
        } catch (...) {
            Response r = answer_of(std::current_exception());
            // Before the caller is known the refusal says nothing of the
            // request: not kept, so the same key after a sign-in runs it.
            if (code(r.status) == 401) return Verdict::answer(std::move(r));
            return refused(std::move(r));
        }
        return Verdict::next();
    }

    // The request's hash, with the caller the identity names.
    void hashed() {
        if (!keyed) return;
        const auto staff = idempotency::staff_text(rq);
        hash = idempotency::request_hash(idempotency::caller_text(rq.extensions().get<auth::CurrentDevice>()), staff,
                                         rq.body_text());
    }

    Verdict path_checked() {
        if (auto r = path_refusal(rq)) return refused(std::move(*r));
        return Verdict::next();
    }

    // The step's query and body, read ahead of the permission.
    Verdict read_input() {
        if (!step.input) return Verdict::next();
        try {
            auto in = step.input(rq);
            if (!in) return refused(std::move(in.error()));
            input = std::move(*in);
        } catch (...) {
            return refused(answer_of(std::current_exception()));
        }
        return Verdict::next();
    }

    // The row's permission, of the staff member the identity established.
    Verdict permission() {
        if (!route.permission || route.permission_of != PermissionOf::every_caller) return Verdict::next();
        try {
            staff_auth::staff_of(rq).require(*route.permission);
        } catch (...) {
            return refused(answer_of(std::current_exception()));
        }
        return Verdict::next();
    }

    // A write's slow check (a PIN), beside the reads.
    Verdict checked(store::Db db) {
        if (!step.check) return Verdict::next();
        try {
            step.check(rq, db, input);
        } catch (...) {
            return refused(answer_of(std::current_exception()));
        }
        return Verdict::next();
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
            Verdict v = [&] {
                if (step.on != Step::On::read) return read_chain(store::Db(*st), done);
                detail::Snapshot snap(*st);
                return read_chain(store::Db(snap.conn()), done);
            }();
            if (!v.goes_on()) done = StepAnswer{std::move(v.res)};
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
                     [&] {
                         done = read_step(db);
                         return Verdict::next();
                     });
    }

    // ------------------------------------------------ a write, or a keyed read or run

    // Where the reads before the writes run, and the writes after them: a
    // slow check on the Argon2 pool, else the writers' pool.
    Placement placement() const { return step.check ? Placement::pins : Placement::writes; }

    // What only reads, outside the store's queue of writes, so that the
    // writes' turn holds the writes alone. A session ended in between is
    // the same as one ended just after this request.
    std::optional<StepAnswer> lookups() {
        try {
            const store::Db db(*st);
            Verdict v = chain([&] { return device(db); }, [&] { return key_refused(); },
                              [&] { return identity(db); });
            if (v.go != Verdict::Go::answer) hashed();
            if (v.goes_on())
                v = chain([&] { return path_checked(); }, [&] { return read_input(); },
                          [&] { return permission(); }, [&] { return checked(db); });
            switch (v.go) {
            case Verdict::Go::next: break;
            case Verdict::Go::hold: held = std::move(v.res); break;
            case Verdict::Go::answer: touch_later(); return StepAnswer{std::move(v.res)};
            }
            return std::nullopt;
        } catch (...) {
            touch_later();
            throw;
        }
    }

    // The lookups, then the writes as one work of the store's queue, told
    // once the group that carried them is on the disk; then, for a keyed
    // step that only reads or runs, that step outside the queue.
    StepAnswer lookups_then_writes() {
        if (auto answered = lookups()) return std::move(*answered);
        auto written = store::queued(*st, [this](store::Transaction& tx) { return writes(tx); });
        if (!written) {
            // The group's commit failed, and this request's writes with it.
            drop_live();
            touch_later();
            throw api_error(written.error());
        }
        if (!*written) return after_claim();
        return std::move(**written);
    }

    // One transaction with the device's last-seen time, the claim, the step
    // and the kept answer.
    std::optional<StepAnswer> writes(store::Transaction& tx) {
        try {
            // In the request's own transaction; a failed touch refuses nothing.
            if (due) (void)store::devices::touch(store::Tx(tx), *due, ip);
            if (keyed) {
                if (auto refused = claim(tx)) return StepAnswer{std::move(*refused)};
                if (step.on != Step::On::write) {
                    claim_alone(tx);
                    return std::nullopt;
                }
            }
            return write(tx);
        } catch (...) {
            touch_later();
            throw;
        }
    }

    // Checked here, written once with the answer at the end: the turn keeps
    // every other writer out in between. Another request's key answers with
    // the device's touch alone committed.
    std::optional<Response> claim(store::Transaction& tx) {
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
            return answer_of(std::current_exception());
        }
    }

    // A keyed step that only reads or runs (a backup) claims its key in a
    // savepoint of its own and goes on after the group's commit, outside any
    // transaction: a long copy never holds the writers behind it.
    void claim_alone(store::Transaction& tx) {
        auto kept = store::idempotency::keep(store::Tx(tx), key, method, path, hash, now, std::nullopt, {}, run());
        if (!kept) throw api_error(kept.error());
        hold_live();
        if (auto c = tx.commit(); !c) {
            drop_live();
            throw api_error(c.error());
        }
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
        std::optional<store::Savepoint> step_writes;
        if (keyed) {
            auto s = tx.savepoint();
            if (!s) throw api_error(s.error());
            step_writes.emplace(std::move(*s));
        }
        StepAnswer done;
        try {
            if (held) {
                done = StepAnswer{std::move(*held)};
            } else {
                if (route.version == Version::order) check_order_version(store::Tx(tx), rq.param(0), rq);
                done = step.write(rq, tx, input);
                asked(done);
            }
        } catch (const ApiError& e) {
            // Under a claim a refusal is an answer like any other: kept
            // with the claim, without what the step had written.
            if (!keyed || idempotency::releases(e.status_code())) throw;
            if (auto r = std::exchange(step_writes, std::nullopt)->rollback(); !r) throw api_error(r.error());
            done = StepAnswer{e.to_response()};
        }
        if (step_writes) {
            if (auto r = step_writes->release(); !r) throw api_error(r.error());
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

    // After claim_alone, outside the queue: the step, then its answer kept
    // (a 5xx gives the key up), all in this same trip.
    StepAnswer after_claim() {
        StepAnswer done;
        try {
            if (held) {
                done = StepAnswer{std::move(*held)};
            } else {
                done = on_its_db();
            }
        } catch (...) {
            done = StepAnswer{answer_of(std::current_exception())};
        }
        // An answer that comes after the trip is kept then.
        if (!done.after) {
            end_claim(*st, live(), key, done.res);
            live_held = false;
        }
        return done;
    }

    // A touch that no transaction of the request carries, after it.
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
        done = co_await rq.blocking(Placement::pool, std::move(reads));
    } else {
        auto writes = [&t] { return t.lookups_then_writes(); };
        done = co_await rq.blocking(t.placement(), std::move(writes));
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
