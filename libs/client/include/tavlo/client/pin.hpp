#pragma once

// TLS client configurations for a station's connections to its hub. A hub's
// certificate is self-signed, so it is judged by the SHA-256 fingerprint of
// its DER instead of by a certificate authority; the handshake's signatures
// are still checked by OpenSSL, so the hub must hold the pinned key.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tavlo::client::pin {

// SHA-256 of the DER bytes as 64 lowercase hexadecimal characters.
std::string fingerprint(std::span<const std::uint8_t> der);

// The fingerprint of the last certificate judged, shared with whoever made it.
class Slot {
public:
    void store(std::string fp) {
        std::lock_guard lock(mutex_);
        value_ = std::move(fp);
    }
    std::optional<std::string> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> value_;
};

// The server-certificate verifier: accepts an end-entity certificate whose
// fingerprint begins with `expected` (any certificate when it is empty) and
// records every fingerprint it sees.
class Pinned {
public:
    Pinned(std::string expected, std::shared_ptr<Slot> seen) : expected_(std::move(expected)), seen_(std::move(seen)) {}

    // None to accept, else the refusal text.
    std::optional<std::string> judge(std::span<const std::uint8_t> der) const;

    const std::string& expected() const { return expected_; }

private:
    std::string expected_;
    std::shared_ptr<Slot> seen_;
};

// One shared, read-only client configuration: TLS 1.2 and 1.3, ALPN
// "http/1.1", no client certificate, the pinned verifier in place of CA checks.
class Config {
public:
    Config(std::shared_ptr<boost::asio::ssl::context> ctx, Pinned verifier)
        : ctx_(std::move(ctx)), verifier_(std::move(verifier)) {}

    boost::asio::ssl::context& context() const { return *ctx_; }
    const Pinned& verifier() const { return verifier_; }

    // Arms a new stream: the server name "tavlo-hub" and the pinned verifier.
    // A refusal's text lands in `refusal` (the handshake itself only says
    // "certificate verify failed").
    template <class Stream>
    void arm(boost::asio::ssl::stream<Stream>& stream, std::shared_ptr<std::string> refusal) const {
        arm_native(stream.native_handle());
        stream.set_verify_mode(boost::asio::ssl::verify_peer);
        stream.set_verify_callback(
            [this, refusal](bool, boost::asio::ssl::verify_context& vc) { return verify(vc, *refusal); });
    }

private:
    void arm_native(SSL* ssl) const;
    bool verify(boost::asio::ssl::verify_context& vc, std::string& refusal) const;

    std::shared_ptr<boost::asio::ssl::context> ctx_;
    Pinned verifier_;
};

using ConfigPtr = std::shared_ptr<const Config>;

inline constexpr std::string_view kServerName = "tavlo-hub";
inline constexpr std::string_view kShortPin = "pin at least 16 hex chars";

// The pinned configuration; a pin shorter than 16 characters is refused
// with kShortPin and nothing is built.
std::expected<ConfigPtr, std::string> client_config(std::string_view pin);

// A configuration that accepts any certificate, and the slot in which it
// records what it saw.
std::pair<ConfigPtr, std::shared_ptr<Slot>> trust_on_first_use();

// The configuration around a verifier of `pin` (lower-cased, possibly empty).
ConfigPtr build(std::string_view pin, std::shared_ptr<Slot> slot);

}  // namespace tavlo::client::pin
