#pragma once

// The hub's own TLS identity: a self-signed P-256 certificate and its key,
// kept as two PEM files in the data folder, and the server context made
// from them for the network listener.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace tavlo::hub::tls {

inline constexpr const char* kCertFile = "hub-cert.pem";
inline constexpr const char* kKeyFile = "hub-key.pem";

// A failure to make, write or read the identity, or to build the server
// context: the file system's error, or std::errc::io_error with the TLS
// library's text.
struct Error {
    std::error_code code;
    std::string message;
    const std::string& to_string() const { return message; }
};

class Identity {
public:
    // Reads the certificate and key from `dir`. When either file is missing,
    // makes a new key and certificate and replaces both files first. An
    // unreadable or damaged file is an error and is never replaced.
    static std::expected<Identity, Error> load_or_create(const std::filesystem::path& dir);

    // TLS 1.2 and 1.3, no client certificates, ALPN "http/1.1" only. Fails
    // when the key does not fit the certificate.
    std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> server_config() const;

    // DER of the certificate, and of the key as PKCS#8.
    const std::vector<std::uint8_t>& certificate() const { return certificate_; }
    const std::vector<std::uint8_t>& private_key() const { return private_key_; }
    // SHA-256 of the certificate's DER, 64 lowercase hexadecimal characters.
    const std::string& fingerprint() const { return fingerprint_; }

    Identity(std::vector<std::uint8_t> certificate, std::vector<std::uint8_t> private_key);

private:
    std::vector<std::uint8_t> certificate_;
    std::vector<std::uint8_t> private_key_;
    std::string fingerprint_;
};

// SHA-256 of a certificate's DER bytes as the hub publishes it.
std::string fingerprint_of(const std::vector<std::uint8_t>& der);

}  // namespace tavlo::hub::tls
