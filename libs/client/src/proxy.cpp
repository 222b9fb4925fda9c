/*
 * Runs an HTTP proxy on the loopback interface through which a local window reaches the hub over
 * the pinned link. start binds a port and spawns accept_loop, which gives each connection a strand
 * and a serve coroutine. serve reads requests one after another, checks the local token, puts in
 * the device token and calls forward, which sends the request through link::send and streams the
 * answer back with relay. WebSocket upgrades leave this path for bridge_ws. Failures travel back
 * to serve in an Ending, which it reports once the loop is over.
 */
#include "tavlo/client/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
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

#include <tuple>

#include "failure.hpp"
#include "reach.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/net/blocking.hpp"
#include "tavlo/net/error_body.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::client::proxy {

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// How a connection of the window ended, when it was not the usual way.
struct Ending {
    // A view holds no copy, so it must be set from a literal or other text that outlives the
    // connection.
    std::string_view where;
    boost::system::error_code ec;
};

// The hub connection of a finished exchange is ended with close_notify
// aside, so that the window's next request need not wait for it.
void part(const asio::any_io_executor& ex, std::unique_ptr<link::Stream> stream) {
    // The lambda captures nothing: the stream is a parameter and moves into the coroutine frame,
    // which outlives the lambda object.
    auto farewell = [](std::unique_ptr<link::Stream> s) -> asio::awaitable<void> { co_await link::goodbye(*s); };
    asio::co_spawn(ex, farewell(std::move(stream)), asio::detached);
}

// Passes the hub's answer to the window as it arrives. False when either
// side failed (`ending` says which, unless it was the usual end): the
// window's connection must then end.
asio::awaitable<bool> relay(link::Answer& answer, detail::WindowStream& conn, const Limits& limits,
                            std::optional<Ending>& ending) {
    http::response<http::buffer_body> out;
    out.base() = answer.parser->get().base();
    // No data with more set tells the serializer that a body will follow in pieces. For an answer
    // without a body the parser is done already and more starts out false.
    out.body().data = nullptr;
    out.body().more = !answer.parser->is_done();
    http::response_serializer<http::buffer_body> sr{out};
    // Renewed before each write below, so the limit applies to one stalled step and not to the
    // length of the whole answer.
    conn.tcp().expires_after(limits.write_timeout);
    auto [hec, hn] = co_await http::async_write_header(conn, sr, tuple_awaitable);
    (void)hn;
    if (hec) {
        ending = Ending{"writing an answer to the window", hec};
        co_return false;
    }
    auto& hub = answer.stream->tcp();
    char chunk[16384];
    while (!sr.is_done()) {
        if (!answer.parser->is_done()) {
            auto& in = answer.parser->get().body();
            in.data = chunk;
            in.size = sizeof chunk;
            hub.expires_after(answer.read_limit);
            // What has come is passed on at once.
            auto [rec, rn] =
                co_await http::async_read_some(*answer.stream, answer.buffer, *answer.parser, tuple_awaitable);
            // Time spent writing to a slow window does not count against the hub.
            hub.expires_never();
            (void)rn;
            if (rec == http::error::need_buffer) rec = {};
            if (rec) {
                // Cut off mid-answer, the usual codes included: the window got less than announced.
                ending = Ending{"reading an answer from the main POS",
                                client::detail::ordinary_end(rec) ? http::error::partial_message : rec};
                co_return false;
            }
            out.body().data = chunk;
            // The parser lowered size to the room left, so the difference is what arrived: 15384
            // left of 16384 passes on 1000 bytes.
            out.body().size = sizeof chunk - answer.parser->get().body().size;
            out.body().more = !answer.parser->is_done();
        } else {
            // The hub's answer is complete but the serializer is not: no data and nothing more to
            // come lets it finish the message.
            out.body().data = nullptr;
            out.body().size = 0;
            out.body().more = false;
        }
        conn.tcp().expires_after(limits.write_timeout);
        auto [wec, wn] = co_await http::async_write(conn, sr, tuple_awaitable);
        (void)wn;
        if (wec == http::error::need_buffer) wec = {};
        if (wec) {
            ending = Ending{"writing an answer to the window", wec};
            co_return false;
        }
    }
    conn.tcp().expires_never();
    // An answer that rules out keep-alive, such as one with Connection: close, ends the window's
    // connection too.
    co_return out.keep_alive();
}

// Writes an answer of the proxy's own and tells whether the connection can take another request:
// false after a failed write or when the answer itself announces the close.
template <class Body>
asio::awaitable<bool> answer_with(detail::WindowStream& conn, http::response<Body> res, const Limits& limits,
                                  std::optional<Ending>& ending) {
    conn.tcp().expires_after(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(conn, res, tuple_awaitable);
    conn.tcp().expires_never();
    (void)n;
    if (ec) ending = Ending{"writing an answer to the window", ec};
    co_return !ec && res.keep_alive();
}

// Sends the prepared request to the hub and writes its answer, or the
// proxy's own, to the window.
asio::awaitable<bool> forward(const std::shared_ptr<Shared>& shared, link::Request req, detail::WindowStream& conn,
                              bool keep_alive, std::optional<Ending>& ending) {
    const auto& limits = shared->runtime.limits;
    const link::Deadlines deadlines{.write = limits.write_timeout, .read = limits.hub_read_timeout};
    // Nothing of the request reaches the hub when the connection fails, so
    // a second attempt elsewhere sends it once; the first takes the original.
    const link::Request retry = req;
    int attempts = 0;
    // Refers to req, retry and attempts in this coroutine's frame, which stays alive until the
    // co_await below is over. The first call moves req away, so a later one has to use the copy.
    auto attempt = [&](Endpoint at) {
        if (attempts++ == 0) return link::send(at, shared->tls_config, std::move(req), deadlines);
        return link::send(at, shared->tls_config, retry, deadlines);
    };
    auto answer = co_await detail::reach<link::Answer>(shared, attempt, false);
    if (!answer) {
        client::detail::report("forwarding a request", answer.error().to_string());
        // A changed certificate calls for pairing again and gets its own code; the other failures
        // share the 503 that tells the window to retry.
        auto res = answer.error().is<link::CertificateChanged>()
                       ? error(http::status::bad_gateway, "hub_certificate_changed",
                               "The main POS presented a different certificate. Pair this device again.")
                       : error(http::status::service_unavailable, "hub_unreachable",
                               "Can't reach the main POS. Retrying\u2026");
        res.keep_alive(keep_alive);
        co_return co_await answer_with(conn, std::move(res), limits, ending);
    }
    const bool kept = co_await relay(*answer, conn, limits, ending);
    // Whatever became of the window, the hub's connection ends politely.
    part(conn.get_executor(), std::move(answer->stream));
    // Both sides must agree: relay speaks for the hub's answer and the writes, keep_alive for the
    // window's request.
    co_return kept && keep_alive;
}

// After refusing a body it did not read, the proxy stops sending and reads
// past what the window still sends for a moment, so that closing does not
// reset the connection before the window has read the answer.
asio::awaitable<void> linger(detail::WindowStream& conn) {
    boost::system::error_code ignored;
    conn.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // Set once for the whole loop, so a window that goes on sending is cut off after two seconds
    // or about 32 MiB, whichever comes first.
    conn.tcp().expires_after(std::chrono::seconds(2));
    char scratch[16384];
    for (std::size_t total = 0; total < (32u << 20);) {
        auto [ec, n] = co_await conn.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec) break;
        total += n;
    }
    conn.tcp().expires_never();
}

asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(shared->runtime.io), tuple_awaitable);
        // RunningProxy::stop closes the acceptor, which ends the pending accept with an error.
        // This check tells that end from a passing failure, which is retried.
        if (!acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: go on, without spinning.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        detail::WindowStream conn(beast::tcp_stream(std::move(socket)));
        auto ex = conn.get_executor();
        asio::co_spawn(ex, detail::serve(std::move(conn), shared), asio::detached);
    }
}

}  // namespace

// Ends the accepting alone; connections already open run on. The close is posted to the acceptor's
// strand so that it cannot run alongside accept_loop, and the captured pointer keeps the acceptor
// alive until then.
void RunningProxy::stop() {
    auto acceptor = acceptor_;
    asio::post(acceptor->get_executor(), [acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    });
}

// Checks the pin before opening a socket, so an unusable fingerprint fails early with
// invalid_argument. Port 0 lets the system choose a free port, which local_endpoint then reads
// back; the loopback address keeps other machines from connecting.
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

    // A new token for each start, kept in shared for the check in serve and given to the caller in
    // RunningProxy, so that the window can present it.
    std::string token = random_token();
    auto shared = std::make_shared<Shared>(std::move(target.hub_id), std::move(target.device_token), token,
                                           std::move(*tls), target.address, std::move(rt));
    // The loop holds its own references to the acceptor and to shared, so both stay alive as long
    // as it runs.
    asio::co_spawn(acceptor->get_executor(), accept_loop(acceptor, shared), asio::detached);
    return RunningProxy(std::move(token), local, std::move(shared), std::move(acceptor));
}

std::string random_token() { return net::generate_token(); }

std::optional<std::string> bearer(const http::request_header<>& req) {
    const auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    const auto token = net::bearer_token(it->value());
    if (!token) return std::nullopt;
    // Copied so that the result does not depend on the lifetime of the request.
    return std::string(*token);
}

http::response<http::string_body> error(http::status status, std::string_view code, std::string_view message) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    // Lets a page from another origin read the error; a browser would otherwise withhold it from
    // the script.
    res.set(http::field::access_control_allow_origin, "*");
    res.body() = net::error_body(code, message);
    res.prepare_payload();
    return res;
}

bool is_upgrade(const http::request_header<>& req) {
    const auto it = req.find(http::field::upgrade);
    return it != req.end() && beast::iequals(it->value(), "websocket");
}

// Looks for the hub by id in case it has moved, and saves the address it finds in shared. The
// browse takes up to two seconds and blocks, so it is run through run_blocking and not on the
// connection's strand. When nothing usable is found, the saved address stays as it was.
asio::awaitable<std::optional<Endpoint>> rediscover(const std::shared_ptr<Shared>& shared) {
    auto browse = shared->runtime.discover;
    // Made outside the co_await: g++ 12 destroys a lambda temporary of a
    // co_await expression twice, and a browse holding state would go with it.
    auto browsing = net::run_blocking(shared->runtime.blocking, [browse] { return browse(std::chrono::milliseconds(2000)); });
    auto found = co_await std::move(browsing);
    if (!found) co_return std::nullopt;
    for (const auto& hub : *found) {
        if (hub.id != shared->hub_id) continue;
        if (hub.addresses.empty()) co_return std::nullopt;
        boost::system::error_code ec;
        // In a list made by found_hub the front address is IPv4 whenever the hub has one.
        const auto ip = asio::ip::make_address(hub.addresses.front(), ec);
        if (ec) co_return std::nullopt;
        const Endpoint moved(ip, hub.port);
        shared->set_address(moved);
        co_return moved;
    }
    co_return std::nullopt;
}

namespace detail {

asio::awaitable<void> serve(WindowStream conn, std::shared_ptr<Shared> shared) {
    const Limits& limits = shared->runtime.limits;
    // Outlives the parser of a single round: bytes read past the end of one request belong to the
    // next.
    beast::flat_buffer buffer;
    std::optional<Ending> ending;
    bool refused_body = false;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.header_limit);
        conn.tcp().expires_after(limits.header_timeout);
        auto [hec, hn] = co_await http::async_read_header(conn, buffer, parser, tuple_awaitable);
        conn.tcp().expires_never();
        (void)hn;
        if (hec) {
            // A keep-alive connection that stays quiet is simply done.
            if (hec != beast::error::timeout || parser.got_some() || buffer.size() > 0) {
                ending = Ending{"reading a request from the window", hec};
            }
            break;
        }
        const auto& head = parser.get();
        const std::string_view path = path_of(head.target());

        if (path.ends_with("/ws") && is_upgrade(head)) {
            if (head.find(http::field::sec_websocket_key) == head.end()) {
                auto res = error(http::status::bad_request, "bad_request", "Not a WebSocket request");
                res.keep_alive(head.keep_alive() && parser.is_done());
                if (!co_await answer_with(conn, std::move(res), limits, ending)) break;
                continue;
            }
            http::request<http::empty_body> upgrade{head.base()};
            // Taken before conn is moved into the bridge. The bridge owns the connection from then
            // on, hence the return that skips the closing steps at the end.
            auto ex = conn.get_executor();
            asio::co_spawn(ex, bridge_ws(shared, std::move(conn), std::move(upgrade)), asio::detached);
            co_return;
        }

        // A path outside the API prefix gives an empty route, which matches neither exempt route,
        // so it needs a token unless the method is OPTIONS.
        const std::string_view route =
            path.starts_with(net::kApiPrefix) ? path.substr(net::kApiPrefix.size()) : std::string_view();
        // Browsers send a CORS preflight, an OPTIONS request, without Authorization; asking it for
        // a token would block the real request behind it.
        const bool exempt = head.method() == http::verb::options || route == "/health" || route == "/openapi.json";
        if (!exempt) {
            const auto token = bearer(head);
            if (!token || !net::same_token(*token, shared->local_token)) {
                auto res = error(http::status::unauthorized, "unauthorized", "Missing or invalid device token");
                // An unread body would be taken for the next request.
                res.keep_alive(head.keep_alive() && parser.is_done());
                if (!co_await answer_with(conn, std::move(res), limits, ending)) break;
                continue;
            }
        }

        boost::system::error_code bec;
        // An announced length over the limit is refused without reading the body. A chunked body
        // announces none, so the parser's own limit stops it while it is read; both ways end in
        // the same 413 answer.
        if (auto length = parser.content_length(); length && *length > limits.body_limit) {
            bec = http::error::body_limit;
        } else {
            parser.body_limit(limits.body_limit);
            conn.tcp().expires_after(limits.body_timeout);
            std::size_t bn = 0;
            std::tie(bec, bn) = co_await http::async_read(conn, buffer, parser, tuple_awaitable);
            conn.tcp().expires_never();
        }
        if (bec == http::error::body_limit) {
            client::detail::report("reading a request from the window", "body over the limit, refused");
            auto res = error(http::status::payload_too_large, "payload_too_large", "Request body is too large");
            // The rest of the body is still unread, so the connection cannot carry another
            // request; linger drains it after the loop.
            res.keep_alive(false);
            co_await answer_with(conn, std::move(res), limits, ending);
            refused_body = true;
            break;
        }
        if (bec) {
            // Ended mid-body, the usual codes included: the request was cut off.
            ending = Ending{"reading a request from the window",
                            client::detail::ordinary_end(bec) ? http::error::partial_message : bec};
            break;
        }
        // release moves the message out of the parser, so head, path and route must not be used
        // from here on. keep_alive is read now because req itself is moved into forward.
        link::Request req = parser.release();
        const bool keep_alive = req.keep_alive();
        // The local token is made by this proxy and means nothing to the hub, which gets the
        // device token in its place.
        if (req.method() != http::verb::options) {
            req.erase(http::field::authorization);
            req.set(http::field::authorization, "Bearer " + shared->device_token);
        }
        req.set(http::field::host, pin::kServerName);
        if (!co_await forward(shared, std::move(req), conn, keep_alive, ending)) break;
    }
    if (ending) client::detail::report_end(ending->where, ending->ec);
    // Has to come before the shutdown of both directions, which would end the reading that linger
    // relies on.
    if (refused_body) co_await linger(conn);
    boost::system::error_code ignored;
    conn.tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn.tcp().socket().close(ignored);
}

}  // namespace detail

}  // namespace tavlo::client::proxy
