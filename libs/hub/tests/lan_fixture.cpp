/*
 * Connects to the hub over TLS and sends HTTP requests on that one connection. The constructor
 * does the whole set-up, from certificate check to handshake, and stores a failed handshake
 * instead of throwing it. Tests can then inspect the error and the certificate's fingerprint,
 * while send refuses to work on such a connection. Requests and replies go through the exchange
 * helpers.
 */
#include "lan_fixture.hpp"

#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <vector>

#include "exchange.hpp"

namespace tavlo::hub::testing {

// The stream is built from io and ctx, so both must be declared before it.
struct TlsClient::Impl {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::stream<tcp::socket> stream{io, ctx};
    // Kept between replies, since a read may take in more bytes than one reply needs.
    boost::beast::flat_buffer buffer;
    std::string fingerprint;
    std::string seen;
    boost::system::error_code handshake_error;
};

TlsClient::TlsClient(const tcp::endpoint& at, std::string fingerprint, const std::function<void(SSL*)>& setup)
    : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.fingerprint = std::move(fingerprint);
    d.stream.set_verify_mode(boost::asio::ssl::verify_peer);
    // Replaces the usual chain check: the library's own verdict is ignored and only the
    // fingerprint counts. The captured reference survives a move of the client because Impl lives
    // on the heap.
    d.stream.set_verify_callback([&d](bool, boost::asio::ssl::verify_context& vc) {
        X509_STORE_CTX* store = vc.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) != 0) return false;  // the hub sends no chain
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        // The first call only measures; the second writes and advances its pointer, hence the copy
        // p.
        const int n = i2d_X509(cert, nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(cert, &p);
        d.seen = tls::fingerprint_of(der);
        return d.seen == d.fingerprint;
    });
    // Each protocol name is preceded by its length, here 8 for "http/1.1".
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(d.stream.native_handle(), alpn, sizeof alpn);
    // Runs after the defaults are set, so a test can override them.
    if (setup) setup(d.stream.native_handle());
    d.stream.next_layer().connect(at);
    timeval tv{5, 0};
    ::setsockopt(d.stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(d.stream.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    d.stream.handshake(boost::asio::ssl::stream_base::client, d.handshake_error);
}

// Defaulted here, where Impl is complete, as unique_ptr needs to destroy it.
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;
TlsClient::~TlsClient() = default;

const boost::system::error_code& TlsClient::handshake_error() const { return impl_->handshake_error; }
const std::string& TlsClient::seen_fingerprint() const { return impl_->seen; }

std::string TlsClient::alpn() {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(impl_->stream.native_handle(), &proto, &len);
    return std::string(reinterpret_cast<const char*>(proto), len);
}

Reply TlsClient::send(Method method, const std::string& target, const std::string& body, const Headers& headers) {
    Impl& d = *impl_;
    if (d.handshake_error) throw std::runtime_error("TLS handshake failed: " + d.handshake_error.message());
    exchange::write_request(d.stream, method, target, "tavlo-hub", body, headers);
    // A reply to HEAD has no body even if its headers announce a length.
    return exchange::read_reply(d.stream, d.buffer, method == Method::head);
}

}  // namespace tavlo::hub::testing
