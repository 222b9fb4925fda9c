/*
 * Opens the byte stream that the push channel's WebSocket runs on. The host is resolved first;
 * then `tls` decides between a bare TCP connection and one with a TLS handshake on top. Both ways
 * end in the same stream type, so the conversation above need not know which it got. Network
 * errors come back as values through `closed`.
 */
#include "tavlo_online/socket_connect.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

namespace tavlo::plugins::tavlo_online::socket {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool is_ip(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

// "[::1]" becomes "::1": the brackets belong to the URL, while the resolver and the certificate
// check want the bare address.
std::string resolver_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

asio::awaitable<std::expected<net::AnyStream, Error>> open(const Target& target) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(resolver_host(target.host), std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(closed(ec.message()));

    if (!target.tls) {
        beast::tcp_stream plain(ex);
        plain.expires_after(std::chrono::seconds(15));
        co_await plain.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(closed(ec.message()));
        // The deadline would otherwise stay armed and cut off the long-lived conversation later.
        plain.expires_never();
        co_return net::AnyStream(std::move(plain));
    }

    // May be local: the OpenSSL session made from it keeps its own reference to the underlying
    // context.
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths(ec);
    if (ec) co_return std::unexpected(closed(ec.message()));
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) co_return std::unexpected(closed(ec.message()));
    beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
    // The server must prove this host name (or address), not merely any name
    // that a trusted authority signed.
    stream.set_verify_callback(asio::ssl::host_name_verification(resolver_host(target.host)));
    // The TLS server name extension carries host names only, so it is left out for an address.
    if (!is_ip(resolver_host(target.host)) &&
        !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
        co_return std::unexpected(closed(std::string("cannot name the server for TLS")));
    }
    auto& lowest = beast::get_lowest_layer(stream);
    // Set once, so the connect attempts and the handshake share the same 15 s.
    lowest.expires_after(std::chrono::seconds(15));
    co_await lowest.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(closed(ec.message()));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(closed(ec.message()));
    lowest.expires_never();
    co_return net::AnyStream(std::move(stream));
}

}  // namespace tavlo::plugins::tavlo_online::socket
