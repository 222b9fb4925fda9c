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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include <deque>

#include "failure.hpp"
#include "reach.hpp"
#include "tavlo/net/any_stream.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client::proxy::detail {

namespace websocket = beast::websocket;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Both sides are one type (plain TCP to the window, TLS to the hub under
// it), so the copying code is compiled once. No permessage-deflate: the
// hub never offers it, and the window's offer is declined as before.
using Socket = websocket::stream<net::AnyStream, false>;
using WindowSocket = Socket;
using HubSocket = Socket;
using Clock = std::chrono::steady_clock;

// A ping or pong on its way to the other side.
struct Control {
    websocket::frame_type kind;
    websocket::ping_data payload;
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
        window.next_layer().tcp().socket().close(ignored);
        hub.next_layer().tcp().socket().cancel(ignored);
        watchdog.cancel();
    }

    // Called by each worker as it ends; the last one closes up.
    void done() {
        if (--working > 0 || !stopping) return;
        if (failure) client::detail::report(failure->first, failure->second);
        auto farewell = [](std::shared_ptr<Pair> self) -> asio::awaitable<void> {
            co_await link::goodbye(self->hub.next_layer());
        };
        asio::co_spawn(window.get_executor(), farewell(shared_from_this()), asio::detached);
    }

    // Control frames heard on one side go to the other, one at a time.
    void on_control(websocket::frame_type kind, beast::string_view payload, bool from_window) {
        (from_window ? window_heard : hub_heard) = Clock::now();
        if (kind == websocket::frame_type::close || stopping) return;
        Outbox& box = from_window ? to_hub : to_window;
        if (box.queue.size() >= kControlBacklog) return;
        box.queue.push_back(Control{kind, websocket::ping_data(payload.data(), payload.size())});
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
            auto [ec] = c.kind == websocket::frame_type::ping ? co_await to.async_ping(c.payload, tuple_awaitable)
                                                              : co_await to.async_pong(c.payload, tuple_awaitable);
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
    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await from.async_read(buffer, tuple_awaitable);
        (void)n;
        if (pair->stopping) break;
        if (rec == websocket::error::closed) {
            // Pass the close on, then end.
            auto reason = from.reason();
            auto [cec] = co_await to.async_close(reason, tuple_awaitable);
            pair->note(writing, cec);
            break;
        }
        if (rec) {
            pair->note(reading, rec);
            break;
        }
        (from_window ? pair->window_heard : pair->hub_heard) = Clock::now();
        to.text(from.got_text());
        auto [wec, wn] = co_await to.async_write(buffer.data(), tuple_awaitable);
        (void)wn;
        if (wec) {
            pair->note(writing, wec);
            break;
        }
        buffer.consume(buffer.size());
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
    window.read_message_max(limits.window_message_limit);
    window.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    // The hello must come as soon as the hub would want it.
    auto& window_tcp = window.next_layer().tcp();
    window_tcp.expires_after(limits.hello_timeout);
    auto [aec] = co_await window.async_accept(req, tuple_awaitable);
    if (aec) co_return drop(window_tcp, "opening the window's feed", aec);

    // The first message must be a text hello; a control frame first ends it too.
    bool control_first = false;
    window.control_callback([&](websocket::frame_type, beast::string_view) {
        control_first = true;
        // The read goes on after this callback: only closing stops it.
        boost::system::error_code ignored;
        window_tcp.socket().close(ignored);
    });
    beast::flat_buffer first;
    auto [rec, rn] = co_await window.async_read(first, tuple_awaitable);
    (void)rn;
    window_tcp.expires_never();
    window.control_callback();
    if (control_first) co_return drop(window_tcp);
    if (rec) co_return drop(window_tcp, "waiting for the window's hello", rec);
    if (!window.got_text()) co_return drop(window_tcp);
    auto hello = nlohmann::ordered_json::parse(beast::buffers_to_string(first.data()), nullptr, false);
    if (hello.is_discarded()) co_return drop(window_tcp);
    if (!good_hello(hello, shared->local_token)) {
        window.text(true);
        window_tcp.expires_after(limits.write_timeout);
        auto [wec, wn] = co_await window.async_write(asio::buffer(kUnauthorizedFrame), tuple_awaitable);
        (void)wec;
        (void)wn;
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
    auto& hub_tcp = pair->hub.next_layer().tcp();
    pair->hub.read_message_max(limits.hub_message_limit);
    hub_tcp.expires_after(limits.hub_handshake_timeout);
    const std::string ws_target = std::string(net::kApiPrefix) + "/ws";
    auto [hec] = co_await pair->hub.async_handshake(std::string(pin::kServerName), ws_target, tuple_awaitable);
    if (!hec) {
        pair->hub.text(true);
        const std::string text = hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        hub_tcp.expires_after(limits.write_timeout);
        auto [sec, sn] = co_await pair->hub.async_write(asio::buffer(text), tuple_awaitable);
        (void)sn;
        hec = sec;
    }
    hub_tcp.expires_never();
    if (hec) {
        client::detail::report_end("opening the main POS's feed", hec);
        boost::system::error_code ignored;
        pair->window.next_layer().tcp().socket().close(ignored);
        co_await link::goodbye(pair->hub.next_layer());
        co_return;
    }

    std::weak_ptr<Pair> weak = pair;
    pair->window.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        if (auto p = weak.lock()) p->on_control(kind, payload, true);
    });
    pair->hub.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
        if (auto p = weak.lock()) p->on_control(kind, payload, false);
    });
    auto ex = co_await asio::this_coro::executor;
    pair->working = 2;
    asio::co_spawn(ex, Pair::watch(pair), asio::detached);
    asio::co_spawn(ex, copy(pair, pair->window, pair->hub, true), asio::detached);
    co_await copy(pair, pair->hub, pair->window, false);
}

}  // namespace tavlo::client::proxy::detail
