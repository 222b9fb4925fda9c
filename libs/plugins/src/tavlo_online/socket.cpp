// The push channel's task, and the rules of its connections: where they
// go, the frames the hub sends, the waits between them.

#include "tavlo_online/socket.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/json/parser.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The slot may still hold a task that has ended, for instance after an unlink; its handle is
// replaced, so a later call brings the channel back. The lambda holds its own copies of `ctx` and
// `shared`, since the task outlives this call.
void ensure_socket(const std::shared_ptr<Shared>& shared, const Ctx& ctx) {
    std::lock_guard lock(shared->socket_mutex);
    if (shared->socket_task && !shared->socket_task->finished()) return;
    shared->socket_task = Task::spawn(shared->runtime.io, [ctx, shared] { return run_socket(ctx, shared); });
}

asio::awaitable<void> offline_notice(cloud::Cloud cloud, std::chrono::milliseconds deadline) {
    // The race cancels its loser, so a heartbeat still pending at the deadline is dropped and a
    // quick one does not sit out the timer.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    (void)co_await (cloud.heartbeat(false) || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<void> reconnect_wait(const Shared& shared, std::chrono::milliseconds d) {
    if (shared.timing.on_reconnect_wait) shared.timing.on_reconnect_wait(d);
    co_await sleep_for(d);
}

}  // namespace

// Every round asks for the link again, so a changed address or token takes effect at the next
// reconnect. The back-off and the refused text live outside the loop because they must carry over
// from round to round.
asio::awaitable<void> run_socket(Ctx ctx, std::shared_ptr<Shared> shared) {
    socket::Backoff backoff(shared->timing);
    std::optional<std::string> refused;  // the refused address already written about
    for (;;) {
        auto linked = co_await link_if_enabled(ctx, shared);
        // A failed lookup ends the task just as a missing link does; it is not retried here.
        // `ensure_socket` can start a new task later.
        if (!linked || !*linked) {
            shared->online.store(false);
            co_return;
        }
        const Linked l = std::move(**linked);
        auto target = socket::target(l.link.reverb);
        if (!target) {
            // The link names a push server the hub does not talk to: the
            // channel stays down (the tick's heartbeat still runs) until a new
            // link names another one.
            shared->online.store(false);
            // An empty `refused` differs from any text, so the first refusal is logged and the
            // same one is not repeated at each retry.
            if (refused != target.error()) {
                log::line("tavlo online: " + target.error());
                refused = target.error();
            }
            // Zero lifetime counts as a quick failure, so the waits keep growing while the address
            // stays refused.
            co_await reconnect_wait(*shared, backoff.after(Clock::duration::zero()));
            continue;
        }
        // Forgotten once an address is accepted, so that a later refusal is logged again even if
        // its text is the same.
        refused.reset();

        cloud::Cloud cloud(shared->client, l.link.cloud_url, l.token);
        const auto started = Clock::now();
        Error ended = co_await socket::session(ctx, cloud, l.link.channel, *target, shared);
        // Cleared before the notice, which may take seconds, so that nobody reads the channel as
        // up in the meantime.
        shared->online.store(false);
        co_await offline_notice(cloud, shared->timing.offline_notice);
        // The one error that is not retried: the link is dropped and the task ends. All others are
        // logged and lead to another round.
        if (ended.kind() == Error::Kind::not_connected) {
            log::line("tavlo online: the cloud no longer knows this hub; disconnected");
            (void)co_await forget(ctx);
            co_return;
        }
        log::line("tavlo online: " + ended.to_string());
        co_await reconnect_wait(*shared, backoff.after(Clock::now() - started));
    }
}

namespace socket {

namespace {

// Compares the name without regard to case, then reads the host as an address, "[::1]" as "::1".
// No name is looked up: a host that is neither "localhost" nor an address counts as not loopback.
bool is_loopback(const std::string& host) {
    if (core::text::ascii_lower(host) == "localhost") return true;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(bare, ec);
    return !ec && addr.is_loopback();
}

}  // namespace

std::string Target::url() const {
    return std::string(tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(port) + path;
}

std::expected<Target, std::string> target(const cloud::Reverb& reverb) {
    Target t;
    t.tls = reverb.scheme == "https";
    t.host = reverb.host;
    t.port = reverb.port;
    t.path = "/app/" + reverb.key + "?protocol=7&client=tavlo-hub&version=" + std::string(net::kVersion);
    if (!t.tls && !is_loopback(t.host))
        return std::unexpected("refusing the push channel at " + t.url() + ": it must be wss");
    return t;
}

nlohmann::json data(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The depth is measured on the raw text, before the recursive parser runs; text nested too
        // deeply becomes null like text that is not JSON.
        if (core::json::nested_deeper_than(text, core::json::Parser::kMaxDepth)) return nullptr;
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return nullptr;
        return parsed;
    }
    return value;
}

Error closed(const std::string& text) { return Error::cloud("socket: " + text); }

Error closed(const nlohmann::json& value) {
    // Bytes that are not valid UTF-8 are replaced, because the default handler would throw on
    // them.
    return Error::cloud("socket: " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// For example 5 gives 10, 300 gives 120 and 30.0 gives 30, while 30.5, -1 and "30" give none.
std::optional<std::int64_t> activity_seconds(const nlohmann::json& v) {
    std::int64_t secs = 0;
    // Asked first because the library's integer test is also true for unsigned values. The cap
    // comes before the cast, which could otherwise turn a huge number negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        secs = u > 120 ? 120 : static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        secs = v.get<std::int64_t>();
        if (secs < 0) return std::nullopt;
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // Written as a negation so that NaN, which fails every comparison, is turned away too.
        if (!(d >= 0) || std::floor(d) != d) return std::nullopt;
        secs = d > 120 ? 120 : static_cast<std::int64_t>(d);
    } else {
        return std::nullopt;
    }
    return std::clamp<std::int64_t>(secs, 10, 120);
}

std::string subscribe_frame(const std::string& auth, const std::string& channel) {
    return nlohmann::json{{"data", {{"auth", auth}, {"channel", channel}}}, {"event", "pusher:subscribe"}}.dump();
}

std::string ping_frame() { return R"({"data":{},"event":"pusher:ping"})"; }

std::string pong_frame() { return R"({"data":{},"event":"pusher:pong"})"; }

// With the default timing, quick failures wait 1, 2, 4, 8, 16, 32 and then 60 s each time, as 64
// is cut to the ceiling. After a connection of more than 60 s the wait is 1 s again and the
// following one 2 s; exactly 60 s does not reset it.
std::chrono::milliseconds Backoff::after(Clock::duration lived) {
    if (lived > reset_) next_ = first_;
    const auto wait = next_;
    next_ = std::min(next_ * 2, max_);
    return wait;
}

}  // namespace socket

}  // namespace tavlo::plugins::tavlo_online
