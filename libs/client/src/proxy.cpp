#include "tavlo/client/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdlib>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tavlo/net/api.hpp"
#include "tavlo/net/blocking.hpp"
#include "tavlo/net/error_body.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::client::proxy {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The hub refuses bodies past 15 MiB; a window never sends more.
constexpr std::uint64_t kBodyLimit = 64ull << 20;

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Passes the hub's answer to the window as it arrives. False when either
// side failed: the window's connection must then end.
asio::awaitable<bool> relay(link::Answer& answer, beast::tcp_stream& conn) {
    http::response<http::buffer_body> out;
    out.base() = answer.parser->get().base();
    out.body().data = nullptr;
    out.body().more = !answer.parser->is_done();
    http::response_serializer<http::buffer_body> sr{out};
    auto [hec, hn] = co_await http::async_write_header(conn, sr, tuple_awaitable);
    (void)hn;
    if (hec) co_return false;
    char chunk[16384];
    while (!sr.is_done()) {
        if (!answer.parser->is_done()) {
            auto& in = answer.parser->get().body();
            in.data = chunk;
            in.size = sizeof chunk;
            auto [rec, rn] = co_await http::async_read(*answer.stream, answer.buffer, *answer.parser, tuple_awaitable);
            (void)rn;
            if (rec == http::error::need_buffer) rec = {};
            if (rec) co_return false;
            out.body().data = chunk;
            out.body().size = sizeof chunk - answer.parser->get().body().size;
            out.body().more = !answer.parser->is_done();
        } else {
            out.body().data = nullptr;
            out.body().size = 0;
            out.body().more = false;
        }
        auto [wec, wn] = co_await http::async_write(conn, sr, tuple_awaitable);
        (void)wn;
        if (wec == http::error::need_buffer) wec = {};
        if (wec) co_return false;
    }
    co_return out.keep_alive();
}

template <class Body>
asio::awaitable<bool> answer_with(beast::tcp_stream& conn, http::response<Body> res) {
    auto [ec, n] = co_await http::async_write(conn, res, tuple_awaitable);
    (void)n;
    co_return !ec && res.keep_alive();
}

// Sends the prepared request to the hub and writes its answer, or the
// proxy's own, to the window.
asio::awaitable<bool> forward(const std::shared_ptr<Shared>& shared, link::Request req, beast::tcp_stream& conn,
                              bool keep_alive) {
    link::Request retry = req;
    auto answer = co_await link::send(shared->address(), shared->tls_config, std::move(req));
    if (!answer && answer.error().is<link::Unreachable>()) {
        // Nothing of the request reached the hub: it may have moved.
        if (auto moved = co_await rediscover(shared)) {
            answer = co_await link::send(*moved, shared->tls_config, std::move(retry));
        }
    }
    if (!answer) {
        auto res = answer.error().is<link::CertificateChanged>()
                       ? error(http::status::bad_gateway, "hub_certificate_changed",
                               "The main POS presented a different certificate. Pair this device again.")
                       : error(http::status::service_unavailable, "hub_unreachable",
                               "Can't reach the main POS. Retrying\u2026");
        res.keep_alive(keep_alive);
        co_return co_await answer_with(conn, std::move(res));
    }
    const bool kept = co_await relay(*answer, conn);
    co_return kept && keep_alive;
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(shared->runtime.io), tuple_awaitable);
        if (!acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: go on, without spinning.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        beast::tcp_stream conn(std::move(socket));
        auto ex = conn.get_executor();
        asio::co_spawn(ex, detail::serve(std::move(conn), shared), asio::detached);
    }
}

}  // namespace

void RunningProxy::stop() {
    auto acceptor = acceptor_;
    asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
}

std::expected<RunningProxy, std::error_code> start(Target target, Runtime rt) {
    auto tls = pin::client_config(target.fingerprint);
    if (!tls) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(asio::make_strand(rt.io));
    boost::system::error_code ec;
    const Endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor->open(loopback.protocol(), ec);
    if (!ec) acceptor->bind(loopback, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));
    const Endpoint local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(std::error_code(ec.value(), std::system_category()));

    std::string token = random_token();
    auto shared = std::make_shared<Shared>(std::move(target.hub_id), std::move(target.device_token), token,
                                           std::move(*tls), target.address, std::move(rt));
    asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, shared), asio::detached);
    return RunningProxy(std::move(token), local, std::move(shared), std::move(acceptor));
}

std::string random_token() { return net::generate_token(); }

std::optional<std::string> bearer(const http::request_header<>& req) {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    const auto token = net::bearer_token(it->value());
    if (!token) return std::nullopt;
    return std::string(*token);
}

http::response<http::string_body> error(http::status status, std::string_view code, std::string_view message) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = net::error_body(code, message);
    res.prepare_payload();
    return res;
}

bool is_upgrade(const http::request_header<>& req) {
    const auto it = req.find(http::field::upgrade);
    return it != req.end() && beast::iequals(it->value(), "websocket");
}

asio::awaitable<std::optional<Endpoint>> rediscover(const std::shared_ptr<Shared>& shared) {
    auto browse = shared->runtime.discover;
    auto found = co_await net::run_blocking(shared->runtime.blocking,
                                  [browse] { return browse(std::chrono::milliseconds(2000)); });
    if (!found) co_return std::nullopt;
    for (const auto& hub : *found) {
        if (hub.id != shared->hub_id) continue;
        if (hub.addresses.empty()) co_return std::nullopt;
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(hub.addresses.front(), ec);
        if (ec) co_return std::nullopt;
        const Endpoint moved(ip, hub.port);
        shared->set_address(moved);
        co_return moved;
    }
    co_return std::nullopt;
}

namespace detail {

asio::awaitable<void> serve(beast::tcp_stream conn, std::shared_ptr<Shared> shared) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        auto [hec, hn] = co_await http::async_read_header(conn, buffer, parser, tuple_awaitable);
        (void)hn;
        if (hec) break;
        const auto& head = parser.get();
        const std::string_view path = path_of(head.target());

        if (path.ends_with("/ws") && is_upgrade(head)) {
            if (head.find(http::field::sec_websocket_key) == head.end()) {
                auto res = error(http::status::bad_request, "bad_request", "Not a WebSocket request");
                res.keep_alive(head.keep_alive() && parser.is_done());
                if (!co_await answer_with(conn, std::move(res))) break;
                continue;
            }
            http::request<http::empty_body> upgrade{head.base()};
            auto ex = conn.get_executor();
            asio::co_spawn(ex, bridge_ws(shared, std::move(conn), std::move(upgrade)), asio::detached);
            co_return;
        }

        const std::string_view route =
            path.starts_with(net::kApiPrefix) ? path.substr(net::kApiPrefix.size()) : std::string_view();
        const bool exempt = head.method() == http::verb::options || route == "/health" || route == "/openapi.json";
        if (!exempt) {
            const auto token = bearer(head);
            if (!token || !net::same_token(*token, shared->local_token)) {
                auto res = error(http::status::unauthorized, "unauthorized", "Missing or invalid device token");
                // An unread body would be taken for the next request.
                res.keep_alive(head.keep_alive() && parser.is_done());
                if (!co_await answer_with(conn, std::move(res))) break;
                continue;
            }
        }

        auto [bec, bn] = co_await http::async_read(conn, buffer, parser, tuple_awaitable);
        (void)bn;
        if (bec) break;
        link::Request req = parser.release();
        const bool keep_alive = req.keep_alive();
        if (req.method() != http::verb::options) {
            req.erase(http::field::authorization);
            req.set(http::field::authorization, "Bearer " + shared->device_token);
        }
        req.set(http::field::host, pin::kServerName);
        if (!co_await forward(shared, std::move(req), conn, keep_alive)) break;
    }
    boost::system::error_code ignored;
    conn.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn.socket().close(ignored);
}

}  // namespace detail

}  // namespace tavlo::client::proxy
