// One connection of the push channel: the conversation with the push
// server, over the connection that `open` makes and the network base's
// WebSocket.

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/json/parser.hpp"
#include "tavlo/net/any_stream.hpp"
#include "tavlo/net/websocket.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/messages.hpp"
#include "tavlo_online/socket.hpp"
#include "tavlo_online/socket_connect.hpp"

namespace tavlo::plugins::tavlo_online::socket {

namespace beast = boost::beast;
using Ws = net::WebSocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// What the reader hands to the connection's loop.
struct Incoming {
    // `text` is a text frame and `other` a binary one, whose content is dropped. `ended` means the
    // peer finished the stream, `failed` any other read error.
    enum class Kind { text, other, ended, failed } kind = Kind::other;
    std::string text;
    boost::system::error_code error;
};

using Inbound = asio::experimental::channel<void(boost::system::error_code, Incoming)>;

// A peer may leave by a WebSocket close, a plain end of the TCP stream, or without TLS's own
// goodbye (a truncated stream). They all count as an ending, not a failure.
bool is_end(const boost::system::error_code& ec) {
    return Ws::closed(ec) || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::ssl::error::stream_truncated;
}

// Reads frames and hands them on one at a time, until the stream fails or
// the loop closes the channel.
asio::awaitable<void> reader(Ws& ws, Inbound& inbound) {
    for (;;) {
        Ws::Message got = co_await ws.read();
        const boost::system::error_code ec = got.error;
        Incoming in;
        if (ec) {
            in.kind = is_end(ec) ? Incoming::Kind::ended : Incoming::Kind::failed;
            in.error = ec;
        } else if (got.text) {
            in.kind = Incoming::Kind::text;
            in.text = std::move(got.data);
        }
        // The error is handed on like a frame, so the loop learns why reading stopped. As a tuple,
        // a closed channel gives an error code instead of an exception.
        auto [sent] = co_await inbound.async_send(boost::system::error_code{}, std::move(in),
                                                  asio::as_tuple(asio::use_awaitable));
        if (sent || ec) co_return;
    }
}

// Closes the stream and the channel however the loop ends, so that the
// reader ends too.
struct Closer {
    Ws& ws;
    Inbound& inbound;
    // Closing the channel releases a reader that waits to hand on a frame; closing the socket
    // releases one that waits for data. Without both, the joint wait in `over` could hang on a
    // connection that is still alive. Socket errors are ignored, as it may be closed already.
    ~Closer() {
        inbound.close();
        boost::system::error_code ec;
        ws.stream().tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        ws.stream().tcp().socket().close(ec);
    }
};

asio::awaitable<std::expected<void, Error>> write(Ws& ws, const std::string& text) {
    const boost::system::error_code ec = co_await ws.write(text);
    if (ec) co_return std::unexpected(closed(ec.message()));
    co_return std::expected<void, Error>{};
}

// Hands one message to the handler; an order that cannot be read is left in
// the inbox and passed over.
asio::awaitable<std::optional<Error>> hand_on(const Ctx& ctx, const cloud::Cloud& cloud,
                                              const std::shared_ptr<Shared>& shared, cloud::Message message) {
    // `handle` consumes its argument, but the message is still needed below to note it as
    // unreadable.
    cloud::Message copy = message;
    auto r = co_await handle(ctx, cloud, shared, std::move(copy));
    if (r) co_return std::nullopt;
    if (is_unreadable(r.error())) {
        note_unreadable(*shared, message, r.error());
        co_return std::nullopt;
    }
    // Any other failure ends the connection. After the reconnect the inbox is fetched again, which
    // gives a message still in it another try.
    co_return r.error();
}

// Holds references into the frame of `session`, so it must not outlive that coroutine. `last_seen`
// is renewed by the loop for frames and by the control handler for pings and pongs; the keep-alive
// check reads it.
struct Conversation {
    const Ctx& ctx;
    const cloud::Cloud& cloud;
    const std::string& channel;
    const std::shared_ptr<Shared>& shared;
    Clock::time_point last_seen = Clock::now();
};

// One text frame; an error ends the connection.
asio::awaitable<std::optional<Error>> on_frame(Ws& ws, Conversation& c, const std::string& text,
                                               std::chrono::milliseconds& period, bool& restart_timer) {
    // Deep nesting would overflow the stack of the recursive walks below.
    if (core::json::nested_deeper_than(text, core::json::Parser::kMaxDepth)) {
        refused(*c.shared, std::nullopt, "unreadable", "A message could not be read: recursion limit exceeded.");
        co_return std::nullopt;
    }
    auto frame = nlohmann::json::parse(text, nullptr, false);
    // Invalid JSON yields a discarded value, which is not an object either, so both are passed
    // over without ending the connection.
    if (!frame.is_object()) co_return std::nullopt;
    auto ev = frame.find("event");
    if (ev == frame.end() || !ev->is_string()) co_return std::nullopt;
    std::optional<std::string> on_channel;
    if (auto ch = frame.find("channel"); ch != frame.end()) {
        if (!ch->is_string()) co_return std::nullopt;
        on_channel = ch->get<std::string>();
    }
    // Stays null when the frame has no data; the branches below must cope with that.
    nlohmann::json raw;
    if (auto d = frame.find("data"); d != frame.end()) raw = *d;
    const std::string event = ev->get<std::string>();

    // The channel signature is made for this connection's socket id, so it can only be asked for
    // now and cannot be kept for the next connection.
    if (event == "pusher:connection_established") {
        const nlohmann::json d = data(raw);
        if (!d.is_object() || !d.contains("socket_id") || !d["socket_id"].is_string())
            co_return closed(std::string("no socket id"));
        if (d.contains("activity_timeout")) {
            if (auto secs = activity_seconds(d["activity_timeout"])) {
                // A timeout of 45 gives 45 ping units, by default 45 s. An unusable value leaves
                // the current period and tick alone.
                period = c.shared->timing.ping_unit * *secs;
                restart_timer = true;
            }
        }
        auto auth = co_await c.cloud.authorize_channel(d["socket_id"].get<std::string>(), c.channel);
        api_answered(*c.shared, auth ? nullptr : &auth.error());
        if (!auth) co_return auth.error();
        if (auto w = co_await write(ws, subscribe_frame(*auth, c.channel)); !w) co_return w.error();
        co_return std::nullopt;
    }
    if (event == "pusher_internal:subscription_succeeded") {
        c.shared->online.store(true);
        // Fetched only once subscribed: what came earlier is in the inbox and what comes later is
        // pushed. The other way round, an order arriving between the two steps would be missed.
        // Frames pushed meanwhile wait until this one is done, and a message may arrive both ways.
        auto inbox = co_await c.cloud.inbox();
        api_answered(*c.shared, inbox ? nullptr : &inbox.error());
        if (!inbox) co_return inbox.error();
        for (auto& m : *inbox) {
            // One unreadable entry must not keep the rest of the inbox from being handled.
            if (!m) {
                note_unreadable(*c.shared, m.error());
                continue;
            }
            if (auto e = co_await hand_on(c.ctx, c.cloud, c.shared, std::move(*m))) co_return e;
        }
        auto beat = co_await c.cloud.heartbeat(true);
        // Only logged: the subscription works without it, so the connection stays up.
        if (!beat) log::line("tavlo online: heartbeat: " + beat.error().to_string());
        co_return std::nullopt;
    }
    if (event == "message") {
        // A message must name the hub's own channel; one with another channel or none is ignored.
        if (!on_channel || *on_channel != c.channel) co_return std::nullopt;
        auto message = core::json::from_value<cloud::Message>(data(raw));
        if (!message) {
            log::line("tavlo online: unreadable message: " + message.error().to_string());
            refused(*c.shared, std::nullopt, "unreadable",
                    "A message could not be read: " + message.error().to_string() + ".");
            co_return std::nullopt;
        }
        co_return co_await hand_on(c.ctx, c.cloud, c.shared, std::move(*message));
    }
    // This ping is a JSON text frame of the channel protocol, separate from the WebSocket's
    // control frames, so the WebSocket layer does not answer it.
    if (event == "pusher:ping") {
        if (auto w = co_await write(ws, pong_frame()); !w) co_return w.error();
        co_return std::nullopt;
    }
    if (event == "pusher:error") co_return closed(data(raw));
    // Other events need no answer. That includes the pong to our own ping, whose arrival has
    // already renewed `last_seen`.
    co_return std::nullopt;
}

// The connection's loop: frames and keep-alive ticks, until an error.
// (Always an error; optional only because the parallel wait wants a
// default-constructible result.)
asio::awaitable<std::optional<Error>> converse(Ws& ws, Inbound& inbound, Conversation& c) {
    Closer closer{ws, inbound};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::chrono::milliseconds period = c.shared->timing.ping_unit * 30;
    auto next_tick = Clock::now() + period;
    c.last_seen = Clock::now();
    for (;;) {
        // The deadline is absolute, so incoming frames do not push the next ping back.
        timer.expires_at(next_tick);
        auto got = co_await (inbound.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) {
            // Silence is judged only at ticks. With a 30 s period and the last sign of life at 1
            // s, the ticks at 30 and 60 s still ping, and the one at 90 s finds 89 s, more than
            // the 60 allowed, and ends the connection.
            if (Clock::now() - c.last_seen > 2 * period) co_return closed(std::string("the cloud went quiet"));
            if (auto w = co_await write(ws, ping_frame()); !w) co_return w.error();
            // Counted from the planned time, not from now, so that small delays do not add up.
            next_tick += period;
            continue;
        }
        Incoming in = std::move(std::get<0>(got));
        switch (in.kind) {
            case Incoming::Kind::ended: co_return closed(std::string("closed by the cloud"));
            case Incoming::Kind::failed:
                if (in.error == beast::websocket::error::message_too_big)
                    refused(*c.shared, std::nullopt, "unreadable",
                            "A message was larger than the hub reads; the connection was closed.");
                co_return closed(in.error.message());
            // A binary frame still proves that the server is alive; `continue` goes on with the
            // outer loop.
            case Incoming::Kind::other: c.last_seen = Clock::now(); continue;
            case Incoming::Kind::text: break;
        }
        c.last_seen = Clock::now();
        bool restart = false;
        if (auto e = co_await on_frame(ws, c, in.text, period, restart)) co_return e;
        // A new period applies from now on; otherwise the tick planned with the old one would
        // still come first.
        if (restart) next_tick = Clock::now() + period;
    }
}

// Upgrades the connection, then runs the loop and the reader side by side until both have ended.
// The control handler keeps a reference to `c`, which `session` declares before `ws` and which
// therefore outlives it.
asio::awaitable<Error> over(Ws& ws, const Target& target, Conversation& c) {
    // Pings and pongs of the WebSocket layer count as signs of life.
    ws.on_control([&c](Ws::Control, std::string_view) { c.last_seen = Clock::now(); });
    // The opening within its time; no idle limit or pings of the layer's own.
    ws.set_options({.handshake_timeout = std::chrono::seconds(15)});
    // The upgrade does not heed an abort on its own: closing the socket ends
    // it, so that a server that never answers cannot hold up a stop.
    bool answered = false;
    auto upgrade = [&]() -> asio::awaitable<boost::system::error_code> {
        const auto ec = co_await ws.handshake(target.host + ":" + std::to_string(target.port), target.path);
        // Set before the race cancels `on_abort`. That cancellation looks the same as an abort
        // from outside, and without the flag a successful upgrade would close its own socket.
        answered = true;
        co_return ec;
    };
    auto on_abort = [&]() -> asio::awaitable<void> {
        // A timer that never expires: only a cancellation wakes it.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (!answered) ws.stream().tcp().socket().close(ignored);
    };
    auto upgraded = co_await (upgrade() || on_abort());
    if (upgraded.index() == 1) co_return closed(std::string("aborted"));
    if (const auto ec = std::get<0>(upgraded)) co_return closed(ec.message());
    // The channel has no buffer, so a send completes only when the loop receives. The reader thus
    // gets at most one frame ahead of a slow handler.
    Inbound inbound(co_await asio::this_coro::executor);
    // The loop's return does not cancel the reader; its `Closer` makes the reader end, and only
    // then is the result here.
    std::optional<Error> ended = co_await (converse(ws, inbound, c) && reader(ws, inbound));
    co_return std::move(*ended);
}

}  // namespace

// The parameters are taken by value because `c` refers to them across every wait below.
asio::awaitable<Error> session(Ctx ctx, cloud::Cloud cloud, std::string channel, Target target,
                               std::shared_ptr<Shared> shared) {
    Conversation c{ctx, cloud, channel, shared};
    auto stream = co_await open(target);
    if (!stream) co_return std::move(stream.error());
    Ws ws(std::move(*stream));
    co_return co_await over(ws, target, c);
}

}  // namespace tavlo::plugins::tavlo_online::socket
