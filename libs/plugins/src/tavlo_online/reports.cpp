#include "tavlo_online/reports.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/plugins/log.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo_online/cloud.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

// Tries of a report that the service refuses, before it is settled.
constexpr int kRefusedTries = 3;

// One request to the service about one order.
struct Report {
    std::string order_id;
    std::string what;  // "the acceptance", "the status \"ready\""
    bool answer = false;
    bool accept = false;
    nlohmann::json body;  // of an answer
    std::string status;   // of a status report
};

Result<void> send_once(const cloud::Cloud& cloud, const Report& r, int* answered) {
    if (r.answer) co_return co_await cloud.answer_order(r.order_id, r.accept, r.body, answered);
    co_return co_await cloud.order_status(r.order_id, r.status, answered);
}

std::chrono::milliseconds waiting(Shared& shared, std::int64_t seq) {
    std::lock_guard lock(shared.retry_mutex);
    return shared.retry_seq == seq ? shared.retry_wait : std::chrono::milliseconds(0);
}

void failed(Shared& shared, std::int64_t seq) {
    std::lock_guard lock(shared.retry_mutex);
    if (shared.retry_seq == seq) {
        shared.retry_wait = std::min(shared.retry_wait * 2, shared.timing.retry_max);
    } else {
        shared.retry_seq = seq;
        shared.retry_wait = shared.timing.retry_first;
    }
}

void settled(Shared& shared) {
    std::lock_guard lock(shared.retry_mutex);
    shared.retry_seq = 0;
    shared.retry_wait = std::chrono::milliseconds(0);
}

Result<void> deliver(const cloud::Cloud& cloud, Shared& shared, std::int64_t seq, const Report& r) {
    auto pause = shared.timing.refused_pause;
    for (int attempt = 1;; ++attempt) {
        int answered = 0;
        auto sent = co_await send_once(cloud, r, &answered);
        if (sent) co_return ok();
        if (sent.error().kind() != Error::Kind::not_connected && refused_for_good(answered)) {
            if (attempt < kRefusedTries) {
                co_await sleep_for(pause);
                pause *= 2;
                continue;
            }
            log::line("tavlo online: the cloud refused " + r.what + " of order " + r.order_id + " (" +
                      sent.error().to_string() + "); it is not sent again");
            co_return ok();
        }
        failed(shared, seq);
        co_return sent;
    }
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

bool refused_for_good(int status) {
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

Result<void> report(Ctx ctx, std::shared_ptr<Shared> shared, store::events::Event event) {
    co_await sleep_for(waiting(*shared, event.seq));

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
            r.what = r.accept ? "the acceptance" : "the rejection";
            r.body = {{"readyAt", value_or_null(event.payload, "readyAt")},
                      {"reason", value_or_null(event.payload, "reason")},
                      {"status", *status}};
            auto sent = co_await deliver(cloud, *shared, event.seq, r);
            if (!sent) co_return sent;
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
            r.what = "the status \"" + r.status + "\"";
            auto sent = co_await deliver(cloud, *shared, event.seq, r);
            if (!sent) co_return sent;
        }
    }
    settled(*shared);
    co_return ok();
}

}  // namespace tavlo::plugins::tavlo_online
