// The realtime feed through the proxy: the window's WebSocket, whose hello
// carries the local token, joined to one of our own to the hub, whose hello
// carries the device token. After the hello every message passes unchanged,
// the protocol's pings and pongs included: the hub ends a feed that it has
// not heard from for a while, and the window's keep-alive must reach it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <string_view>

#include "failure.hpp"
#include "reach.hpp"
#include "tavlo/net/any_stream.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/net/websocket.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client::proxy::detail {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Both sides are one type (plain TCP to the window, TLS to the hub under
// it), so the copying code is compiled once. No permessage-deflate: the
// hub never offers it, and the window's offer is declined as before.
using Socket = net::WebSocket;
using WindowSocket = Socket;
using HubSocket = Socket;
using Clock = std::chrono::steady_clock;

// A ping or pong on its way to the other side.
struct Control {
    Socket::Control kind;
    std::string payload;
};

// At most this many control frames wait for one side; a flood beyond it
// is not passed on (each side's own answers to pings still go out).
constexpr std::size_t kControlBacklog = 16;

// One direction's outgoing control frames.
struct Outbox {
    std::deque<Control> queue;
    bool busy = false;
};

// Both sockets of a bridged feed. Everything runs on the window
// connection's strand. When either direction stops, both end: the window's
// socket is closed, the hub's pending operations are cancelled, and once
// nothing is at work any more the hub connection ends with close_notify.
struct Pair : std::enable_shared_from_this<Pair> {
    WindowSocket window;
    HubSocket hub;
    const Limits limits;
    asio::steady_timer watchdog;
    Clock::time_point window_heard = Clock::now();
    Clock::time_point hub_heard = Clock::now();
    Outbox to_hub;
    Outbox to_window;
    int working = 0;  // directions and control senders still running
    bool stopping = false;
    std::optional<std::pair<std::string_view, std::string>> failure;  // the first one

    Pair(WindowSocket w, link::Stream&& h, const Limits& l)
        : window(std::move(w)), hub(std::move(h)), limits(l), watchdog(window.get_executor()) {}

    void note(std::string_view where, const boost::system::error_code& ec) {
        if (!failure && !stopping && !client::detail::ordinary_end(ec)) failure.emplace(where, ec.message());
    }

    void stop() {
        if (stopping) return;
        stopping = true;
        boost::system::error_code ignored;
        window.stream().tcp().socket().close(ignored);
        hub.stream().tcp().socket().cancel(ignored);
        watchdog.cancel();
    }

    // Called by each worker as it ends; the last one closes up.
    void done() {
        if (--working > 0 || !stopping) return;
        if (failure) client::detail::report(failure->first, failure->second);
        auto farewell = [](std::shared_ptr<Pair> self) -> asio::awaitable<void> {
            co_await link::goodbye(self->hub.stream());
        };
        asio::co_spawn(window.get_executor(), farewell(shared_from_this()), asio::detached);
    }

    // Control frames heard on one side go to the other, one at a time.
    void on_control(Socket::Control kind, std::string_view payload, bool from_window) {
        (from_window ? window_heard : hub_heard) = Clock::now();
        if (kind == Socket::Control::close || stopping) return;
        Outbox& box = from_window ? to_hub : to_window;
        if (box.queue.size() >= kControlBacklog) return;
        box.queue.push_back(Control{kind, std::string(payload)});
        if (box.busy) return;
        box.busy = true;
        ++working;
        auto self = shared_from_this();
        if (from_window) {
            asio::co_spawn(window.get_executor(), send_controls(self, hub, box, "passing a ping to the main POS"),
                           asio::detached);
        } else {
            asio::co_spawn(window.get_executor(), send_controls(self, window, box, "passing a ping to the window"),
                           asio::detached);
        }
    }

    static asio::awaitable<void> send_controls(std::shared_ptr<Pair> self, Socket& to, Outbox& box,
                                               std::string_view where) {
        while (!box.queue.empty() && !self->stopping) {
            const Control c = box.queue.front();
            box.queue.pop_front();
            boost::system::error_code ec;
            if (c.kind == Socket::Control::ping) {
                ec = co_await to.ping(c.payload);
            } else {
                ec = co_await to.pong(c.payload);
            }
            if (ec) {
                self->note(where, ec);
                self->stop();
            }
        }
        box.busy = false;
        self->done();
    }

    // Either side silent for too long ends the feed.
    static asio::awaitable<void> watch(std::shared_ptr<Pair> self) {
        while (!self->stopping) {
            const auto due = std::min(self->window_heard, self->hub_heard) + self->limits.feed_silence;
            if (Clock::now() >= due) {
                const bool window_quiet = self->window_heard <= self->hub_heard;
                self->failure.emplace(window_quiet ? "the window's feed" : "the main POS's feed",
                                      "silent for too long");
                self->stop();
                break;
            }
            self->watchdog.expires_at(due);
            co_await self->watchdog.async_wait(tuple_awaitable);
        }
    }
};

asio::awaitable<void> copy(std::shared_ptr<Pair> pair, Socket& from, Socket& to, bool from_window) {
    const std::string_view reading = from_window ? "reading the window's feed" : "reading the main POS's feed";
    const std::string_view writing = from_window ? "writing to the main POS's feed" : "writing to the window's feed";
    for (;;) {
        const auto got = co_await from.read();
        if (pair->stopping) break;
        if (Socket::closed(got.error)) {
            // Pass the close on, then end.
            const auto reason = from.reason();
            const auto cec = co_await to.close(reason.code, reason.text);
            pair->note(writing, cec);
            break;
        }
        if (got.error) {
            pair->note(reading, got.error);
            break;
        }
        (from_window ? pair->window_heard : pair->hub_heard) = Clock::now();
        const auto wec = co_await to.write(got.data, got.text);
        if (wec) {
            pair->note(writing, wec);
            break;
        }
    }
    pair->stop();
    pair->done();
}

bool good_hello(const nlohmann::ordered_json& hello, std::string_view local_token) {
    if (!hello.is_object()) return false;
    const auto type = hello.find("type");
    const auto token = hello.find("token");
    if (type == hello.end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") return false;
    if (token == hello.end() || !token->is_string()) return false;
    return net::same_token(token->get_ref<const std::string&>(), local_token);
}

// Ends a bridge before the hub's side is open, reporting a failure once.
void drop(beast::tcp_stream& s, std::string_view where = {}, const boost::system::error_code& ec = {}) {
    if (!where.empty()) client::detail::report_end(where, ec);
    boost::system::error_code ignored;
    s.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> bridge_ws(std::shared_ptr<Shared> shared, WindowStream conn,
                                http::request<http::empty_body> req) {
    const Limits& limits = shared->runtime.limits;
    // The switch is answered at once, before any token is seen; the key is
    // all that is asked of the request.
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_version, "13");
    WindowSocket window(std::move(conn));
    window.set_options({.max_message = limits.window_message_limit});
    // The hello must come as soon as the hub would want it.
    auto& window_tcp = window.stream().tcp();
    window_tcp.expires_after(limits.hello_timeout);
    const auto aec = co_await window.accept(req);
    if (aec) co_return drop(window_tcp, "opening the window's feed", aec);

    // The first message must be a text hello; a control frame first ends it too.
    bool control_first = false;
    window.on_control([&](Socket::Control, std::string_view) {
        control_first = true;
        // The read goes on after this callback: only closing stops it.
        boost::system::error_code ignored;
        window_tcp.socket().close(ignored);
    });
    const auto first = co_await window.read();
    window_tcp.expires_never();
    window.on_control({});
    if (control_first) co_return drop(window_tcp);
    if (first.error) co_return drop(window_tcp, "waiting for the window's hello", first.error);
    if (!first.text) co_return drop(window_tcp);
    auto hello = nlohmann::ordered_json::parse(first.data, nullptr, false);
    if (hello.is_discarded()) co_return drop(window_tcp);
    if (!good_hello(hello, shared->local_token)) {
        window_tcp.expires_after(limits.write_timeout);
        (void)co_await window.write(kUnauthorizedFrame);
        co_return drop(window_tcp);
    }
    hello["token"] = shared->device_token;

    auto attempt = [&](Endpoint at) { return link::connect(shared->tls_config, at); };
    auto tls = co_await reach<std::unique_ptr<link::Stream>>(shared, attempt, true);
    if (!tls) {
        client::detail::report("opening the main POS's feed", tls.error().to_string());
        co_return drop(window_tcp);
    }

    auto pair = std::make_shared<Pair>(std::move(window), std::move(**tls), limits);
    auto& hub_tcp = pair->hub.stream().tcp();
    pair->hub.set_options({.max_message = limits.hub_message_limit});
    hub_tcp.expires_after(limits.hub_handshake_timeout);
    const std::string ws_target = std::string(net::kApiPrefix) + "/ws";
    auto hec = co_await pair->hub.handshake(pin::kServerName, ws_target);
    if (!hec) {
        const std::string text = hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        hub_tcp.expires_after(limits.write_timeout);
        hec = co_await pair->hub.write(text);
    }
    hub_tcp.expires_never();
    if (hec) {
        client::detail::report_end("opening the main POS's feed", hec);
        boost::system::error_code ignored;
        pair->window.stream().tcp().socket().close(ignored);
        co_await link::goodbye(pair->hub.stream());
        co_return;
    }

    std::weak_ptr<Pair> weak = pair;
    pair->window.on_control([weak](Socket::Control kind, std::string_view payload) {
        if (auto p = weak.lock()) p->on_control(kind, payload, true);
    });
    pair->hub.on_control([weak](Socket::Control kind, std::string_view payload) {
        if (auto p = weak.lock()) p->on_control(kind, payload, false);
    });
    auto ex = co_await asio::this_coro::executor;
    pair->working = 2;
    asio::co_spawn(ex, Pair::watch(pair), asio::detached);
    asio::co_spawn(ex, copy(pair, pair->window, pair->hub, true), asio::detached);
    co_await copy(pair, pair->hub, pair->window, false);
}

}  // namespace tavlo::client::proxy::detail
