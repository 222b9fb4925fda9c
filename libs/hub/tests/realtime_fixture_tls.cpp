// The realtime tests' WebSocket client over TLS.

#include "realtime_ws_client.ipp"

namespace tavlo::hub::testing {

template class BasicWsClient<asio::ssl::stream<tcp::socket>>;

TlsWsClient::TlsWsClient(const tcp::endpoint& at, std::string fingerprint)
    : BasicWsClient(context()), fingerprint_(std::move(fingerprint)) {
    auto& tls = ws_.next_layer();
    tls.set_verify_mode(asio::ssl::verify_peer);
    // The pin alone decides: OpenSSL's own verdict, the unnamed bool, is ignored, and a
    // certificate above depth 0, such as an issuer sent along, is refused.
    tls.set_verify_callback([this](bool, asio::ssl::verify_context& vc) {
        X509_STORE_CTX* store = vc.native_handle();
        if (X509_STORE_CTX_get_error_depth(store) != 0) return false;
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        const int n = i2d_X509(cert, nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy of
        // der's start.
        i2d_X509(cert, &p);
        return tls::fingerprint_of(der) == fingerprint_;
    });
    tls.next_layer().connect(at);
    beast::error_code ec;
    // A refused certificate lands in ec instead of throwing, and the WebSocket handshake is then
    // skipped.
    tls.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) handshake();
}

asio::ssl::context& TlsWsClient::context() {
    static asio::ssl::context ctx(asio::ssl::context::tls_client);
    return ctx;
}

}  // namespace tavlo::hub::testing
