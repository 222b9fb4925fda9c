/*
 * Replaces the usual check of a certificate chain with a comparison of the server certificate's
 * SHA-256 fingerprint against a pin. client_config and trust_on_first_use both go through build,
 * which sets up the TLS context and the Pinned verifier. During a handshake Config::verify encodes
 * the certificate as DER and lets Pinned::judge decide, which also records the fingerprint in the
 * slot.
 */
#include "tavlo/client/pin.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "tavlo/net/token.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::client::pin {

std::string fingerprint(std::span<const std::uint8_t> der) {
    return net::sha256_hex(der);
}

// A pin matches as a prefix, and an empty one matches whatever is shown. The fingerprint is stored
// before the verdict is returned, so the slot also holds one that was refused.
std::optional<std::string> Pinned::judge(std::span<const std::uint8_t> der) const {
    std::string fp = fingerprint(der);
    const bool ok = expected_.empty() || std::string_view(fp).starts_with(expected_);
    std::string shown = fp.substr(0, 16);
    if (seen_) seen_->store(std::move(fp));
    if (ok) return std::nullopt;
    return "the main POS presented an unexpected certificate (" + shown + ")";
}

void Config::arm_native(SSL* ssl) const {
    // The hub's certificate names "tavlo-hub"; SNI carries it too.
    SSL_set_tlsext_host_name(ssl, std::string(kServerName).c_str());
}

bool Config::verify(boost::asio::ssl::verify_context& vc, std::string& refusal) const {
    X509_STORE_CTX* store = vc.native_handle();
    // Only the end-entity certificate counts; the chain, the name, the dates
    // and any authority are not looked at.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr) {
        refusal = "no server certificate";
        return false;
    }
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        refusal = "unreadable server certificate";
        return false;
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    // i2d_X509 advances the pointer it is given, so it gets a copy; the call with a null pointer
    // above just measured the length.
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    if (auto why = verifier_.judge(der)) {
        refusal = std::move(*why);
        return false;
    }
    // Clears what OpenSSL noted about the chain, such as a self-signed certificate, so that the
    // verification result reads as good.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
}

std::expected<ConfigPtr, std::string> client_config(std::string_view pin) {
    // The length check also keeps out an empty pin, which judge would match with every
    // certificate.
    if (pin.size() < 16) return std::unexpected(std::string(kShortPin));
    return build(pin, std::make_shared<Slot>());
}

std::pair<ConfigPtr, std::shared_ptr<Slot>> trust_on_first_use() {
    auto slot = std::make_shared<Slot>();
    return {build("", slot), slot};
}

ConfigPtr build(std::string_view pin, std::shared_ptr<Slot> slot) {
    std::string expected = core::text::ascii_lower(pin);
    namespace ssl = boost::asio::ssl;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // In the ALPN list a name follows its length in bytes: 8 for http/1.1.
    static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
    ctx->set_verify_mode(ssl::verify_peer);
    return std::make_shared<const Config>(std::move(ctx), Pinned(std::move(expected), std::move(slot)));
}

}  // namespace tavlo::client::pin
