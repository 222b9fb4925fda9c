// The realtime feed through the proxy: the window's WebSocket, whose hello
// carries the local token, joined to one of our own to the hub, whose hello
// carries the device token. After the hello every message passes unchanged.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/net/api.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client::proxy::detail {

namespace websocket = beast::websocket;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using WindowSocket = websocket::stream<beast::tcp_stream>;
using HubSocket = websocket::stream<link::Stream>;

// Both sockets, closed together when either direction stops.
struct Pair {
    WindowSocket window;
    HubSocket hub;
    bool closed = false;

    Pair(WindowSocket w, link::Stream&& h) : window(std::move(w)), hub(std::move(h)) {}

    void close() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(window).socket().close(ignored);
        beast::get_lowest_layer(hub).socket().close(ignored);
    }
};

template <class From, class To>
asio::awaitable<void> copy(std::shared_ptr<Pair> pair, From& from, To& to) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [rec, n] = co_await from.async_read(buffer, tuple_awaitable);
        (void)n;
        if (rec == websocket::error::closed && !pair->closed) {
            // Pass the close on, then end.
            auto reason = from.reason();
            co_await to.async_close(reason, tuple_awaitable);
            break;
        }
        if (rec) break;
        to.text(from.got_text());
        auto [wec, wn] = co_await to.async_write(buffer.data(), tuple_awaitable);
        (void)wn;
        if (wec) break;
        buffer.consume(buffer.size());
    }
    pair->close();
}

bool good_hello(const nlohmann::ordered_json& hello, std::string_view local_token) {
    if (!hello.is_object()) return false;
    const auto type = hello.find("type");
    const auto token = hello.find("token");
    if (type == hello.end() || !type->is_string() || type->get_ref<const std::string&>() != "hello") return false;
    if (token == hello.end() || !token->is_string()) return false;
    return net::same_token(token->get_ref<const std::string&>(), local_token);
}

void drop(beast::tcp_stream& s) {
    boost::system::error_code ignored;
    s.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> bridge_ws(std::shared_ptr<Shared> shared, beast::tcp_stream conn,
                                http::request<http::empty_body> req) {
    // The switch is answered at once, before any token is seen; the key is
    // all that is asked of the request.
    req.set(http::field::connection, "upgrade");
    req.set(http::field::sec_websocket_version, "13");
    WindowSocket window(std::move(conn));
    window.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    auto [aec] = co_await window.async_accept(req, tuple_awaitable);
    if (aec) co_return drop(beast::get_lowest_layer(window));

    // The first message must be a text hello; a control frame first ends it too.
    bool control_first = false;
    window.control_callback([&](websocket::frame_type, beast::string_view) {
        control_first = true;
        // The read goes on after this callback: only closing stops it.
        boost::system::error_code ignored;
        beast::get_lowest_layer(window).socket().close(ignored);
    });
    beast::flat_buffer first;
    auto [rec, rn] = co_await window.async_read(first, tuple_awaitable);
    (void)rn;
    window.control_callback();
    if (rec || control_first || !window.got_text()) co_return drop(beast::get_lowest_layer(window));
    auto hello = nlohmann::ordered_json::parse(beast::buffers_to_string(first.data()), nullptr, false);
    if (hello.is_discarded()) co_return drop(beast::get_lowest_layer(window));
    if (!good_hello(hello, shared->local_token)) {
        window.text(true);
        auto [wec, wn] = co_await window.async_write(asio::buffer(kUnauthorizedFrame), tuple_awaitable);
        (void)wec;
        (void)wn;
        co_return drop(beast::get_lowest_layer(window));
    }
    hello["token"] = shared->device_token;

    auto tls = co_await link::connect(shared->tls_config, shared->address());
    if (!tls) {
        if (auto moved = co_await rediscover(shared)) tls = co_await link::connect(shared->tls_config, *moved);
    }
    if (!tls) co_return drop(beast::get_lowest_layer(window));

    auto pair = std::make_shared<Pair>(std::move(window), std::move(**tls));
    const std::string ws_target = std::string(net::kApiPrefix) + "/ws";
    auto [hec] = co_await pair->hub.async_handshake(std::string(pin::kServerName), ws_target, tuple_awaitable);
    if (hec) co_return pair->close();
    pair->hub.text(true);
    const std::string text = hello.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto [sec, sn] = co_await pair->hub.async_write(asio::buffer(text), tuple_awaitable);
    (void)sn;
    if (sec) co_return pair->close();

    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, copy(pair, pair->window, pair->hub), asio::detached);
    co_await copy(pair, pair->hub, pair->window);
}

}  // namespace tavlo::client::proxy::detail
