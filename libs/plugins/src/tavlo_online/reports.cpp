#include "tavlo_online/reports.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One request to the service about one order.
struct Report {
    std::string order_id;
    bool answer = false;
    bool accept = false;
    nlohmann::json body;  // of an answer
    std::string status;   // of a status report
};

Result<void> send_once(const cloud::Cloud& cloud, const Report& r, cloud::Answered* answered) {
    if (r.answer) co_return co_await cloud.answer_order(r.order_id, r.accept, r.body, answered);
    co_return co_await cloud.order_status(r.order_id, r.status, answered);
}

// How long the event must still wait before it is tried again, and the
// failure it keeps meanwhile.
std::pair<std::chrono::milliseconds, std::optional<Error>> waiting(Shared& shared, std::int64_t seq) {
    std::lock_guard lock(shared.retry_mutex);
    if (shared.retry_seq != seq) return {std::chrono::milliseconds(0), std::nullopt};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(shared.retry_due - SteadyClock::now());
    return {std::max(left, std::chrono::milliseconds(0)), shared.retry_error};
}

void failed(Shared& shared, std::int64_t seq, const Error& why, std::chrono::seconds retry_after) {
    std::lock_guard lock(shared.retry_mutex);
    if (shared.retry_seq == seq) {
        shared.retry_wait = std::min(shared.retry_wait * 2, shared.timing.retry_max);
    } else {
        shared.retry_seq = seq;
        shared.retry_wait = shared.timing.retry_first;
    }
    // The service's own word on when to come back, within reason.
    const auto asked = std::min<std::chrono::milliseconds>(retry_after, shared.timing.retry_after_max);
    shared.retry_due = SteadyClock::now() + std::max(shared.retry_wait, asked);
    shared.retry_error = why;
    if (shared.waiting_since_ms == 0) shared.waiting_since_ms = core::id::now_ms();
}

void settled(Shared& shared) {
    std::lock_guard lock(shared.retry_mutex);
    shared.retry_seq = 0;
    shared.retry_wait = std::chrono::milliseconds(0);
    shared.retry_due = {};
    shared.retry_error.reset();
    shared.waiting_since_ms = 0;
}

// Only a delivered or settled (404, 409) report lets the next event go:
// any other answer, a refusal included, is tried again later, as one the
// service may take once it is well or set up right.
Result<void> deliver(const cloud::Cloud& cloud, Shared& shared, std::int64_t seq, const Report& r) {
    cloud::Answered answered;
    auto sent = co_await send_once(cloud, r, &answered);
    api_answered(shared, sent ? nullptr : &sent.error());
    if (sent) co_return ok();
    failed(shared, seq, sent.error(), answered.retry_after);
    co_return sent;
}

// An update that would have gone to the service, had the hub been linked.
Result<void> note_unsent(const Ctx& ctx) {
    auto set = co_await ctx.kv_get(std::string(kUnsentKey));
    if (!set) co_return std::unexpected(set.error());
    if (*set) co_return ok();
    co_return co_await ctx.kv_set(std::string(kUnsentKey), "1");
}

std::optional<std::string> status_of(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("status");
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

nlohmann::json value_or_null(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    return it == payload.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

Result<void> report(Ctx ctx, std::shared_ptr<Shared> shared, store::events::Event event) {
    // The host offers the event again within a second; the wait before
    // the next try is slept out here, at most one ceiling at a time, so that
    // the loop's periodic work still runs during a long Retry-After.
    if (auto [left, kept] = waiting(*shared, event.seq); left.count() > 0) {
        const auto slept = std::min(left, shared->timing.retry_max);
        co_await sleep_for(slept);
        if (slept < left && kept) co_return std::unexpected(*kept);
    }

    const auto status = status_of(event.payload);
    if (event.type == "online_order.updated" && (status == "accepted" || status == "rejected")) {
        auto linked = co_await link(ctx, shared);
        if (!linked) co_return std::unexpected(linked.error());
        if (*linked) {
            cloud::Cloud cloud(shared->client, (*linked)->link.cloud_url, (*linked)->token);
            Report r;
            r.order_id = event.entity_id;
            r.answer = true;
            r.accept = status == "accepted";
            r.body = {{"readyAt", value_or_null(event.payload, "readyAt")},
                      {"reason", value_or_null(event.payload, "reason")},
                      {"status", *status}};
            auto sent = co_await deliver(cloud, *shared, event.seq, r);
            if (!sent) co_return sent;
        } else {
            auto noted = co_await note_unsent(ctx);
            if (!noted) co_return noted;
        }
    }

    auto read = [event](const store::Store& s)
        -> std::expected<std::optional<std::pair<std::string, std::string>>, Error> {
        auto conn = s.pool().acquire();
        if (!conn) return std::unexpected(Error(conn.error()));
        auto r = store::online_orders::progress(store::Db(**conn), event);
        if (!r) return std::unexpected(Error(r.error()));
        return std::move(*r);
    };
    auto progress = co_await ctx.blocking(std::move(read));
    if (!progress) co_return std::unexpected(progress.error());
    if (*progress) {
        auto linked = co_await link(ctx, shared);
        if (!linked) co_return std::unexpected(linked.error());
        if (*linked) {
            cloud::Cloud cloud(shared->client, (*linked)->link.cloud_url, (*linked)->token);
            Report r;
            r.order_id = (*progress)->first;
            r.status = (*progress)->second;
            auto sent = co_await deliver(cloud, *shared, event.seq, r);
            if (!sent) co_return sent;
        } else {
            auto noted = co_await note_unsent(ctx);
            if (!noted) co_return noted;
        }
    }
    settled(*shared);
    co_return ok();
}

std::expected<std::int64_t, Error> waiting_reports(const store::Store& s) {
    auto conn = s.pool().acquire();
    if (!conn) return std::unexpected(Error(conn.error()));
    store::Db db(**conn);
    auto cursor = store::plugins::cursor(db, std::string(kPluginId));
    if (!cursor) return std::unexpected(Error(cursor.error()));
    auto page = store::events::since(db, cursor->value_or(0), 500);
    if (!page) return std::unexpected(Error(page.error()));
    std::int64_t n = 0;
    for (const auto& e : *page) {
        const auto status = status_of(e.payload);
        if (e.type == "online_order.updated" && (status == "accepted" || status == "rejected")) {
            ++n;
            continue;
        }
        auto p = store::online_orders::progress(db, e);
        if (!p) return std::unexpected(Error(p.error()));
        if (*p) ++n;
    }
    return n;
}

}  // namespace tavlo::plugins::tavlo_online
