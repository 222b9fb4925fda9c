#pragma once

// The network side in tests: a hub whose network listener runs on
// 127.0.0.1 with a port chosen by the operating system, a TLS client that
// pins the hub's fingerprint, and paired devices made straight in the store.
//
//   class MyLan : public tavlo::hub::testing::LanHubTest {};
//   TEST_F(MyLan, Works) {
//       const std::string token = pair_device("d1", "register");
//       auto r = lan(Method::get, "/orders", token);
//   }

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

#include "hub_fixture.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/tls.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::hub::testing {

// An HTTP/1.1 client over TLS on one keep-alive connection. It accepts the
// hub's self-signed certificate only when its SHA-256 is `fingerprint`.
class TlsClient {
public:
    // `setup` may change the client's connection before its handshake.
    TlsClient(const tcp::endpoint& at, std::string fingerprint, const std::function<void(SSL*)>& setup = {})
        : ctx_(boost::asio::ssl::context::tls_client), stream_(io_, ctx_), fingerprint_(std::move(fingerprint)) {
        stream_.set_verify_mode(boost::asio::ssl::verify_peer);
        stream_.set_verify_callback([this](bool, boost::asio::ssl::verify_context& vc) {
            X509_STORE_CTX* store = vc.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) != 0) return false;  // the hub sends no chain
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            const int n = i2d_X509(cert, nullptr);
            std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
            unsigned char* p = der.data();
            i2d_X509(cert, &p);
            seen_ = tls::fingerprint_of(der);
            return seen_ == fingerprint_;
        });
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(stream_.native_handle(), alpn, sizeof alpn);
        if (setup) setup(stream_.native_handle());
        stream_.next_layer().connect(at);
        timeval tv{5, 0};
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(stream_.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        stream_.handshake(boost::asio::ssl::stream_base::client, handshake_error_);
    }

    // Why the handshake failed; empty when it succeeded.
    const boost::system::error_code& handshake_error() const { return handshake_error_; }
    // The fingerprint of the certificate the hub showed.
    const std::string& seen_fingerprint() const { return seen_; }
    std::string alpn() {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
        return std::string(reinterpret_cast<const char*>(proto), len);
    }

    Reply send(Method method, const std::string& target, const std::string& body = {}, const Headers& headers = {}) {
        if (handshake_error_) throw std::runtime_error("TLS handshake failed: " + handshake_error_.message());
        http::request<http::string_body> req{wire::verb_of(method), target, 11};
        req.set(http::field::host, "tavlo-hub");
        for (const auto& [k, v] : headers) req.insert(k, v);
        req.body() = body;
        if (!body.empty() || method == Method::post || method == Method::put || method == Method::patch)
            req.prepare_payload();
        http::write(stream_, req);
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        parser.skip(method == Method::head);
        http::read(stream_, buffer_, parser);
        auto msg = parser.release();
        Reply r;
        r.status = msg.result_int();
        r.headers = msg.base();
        r.body = std::move(msg.body());
        return r;
    }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context ctx_;
    boost::asio::ssl::stream<tcp::socket> stream_;
    beast::flat_buffer buffer_;
    std::string fingerprint_;
    std::string seen_;
    boost::system::error_code handshake_error_;
};

class LanHubTest : public HubTest {
protected:
    void configure(HubConfig& config) override {
        config.lan = LanConfig{.dir = dir(), .addr = {asio::ip::address_v4::loopback(), 0}, .advertise = false};
    }

    const tcp::endpoint& lan_addr() { return *hub().lan_addr; }
    TlsClient lan_client(const std::function<void(SSL*)>& setup = {}) {
        return TlsClient(lan_addr(), hub().fingerprint.value_or(""), setup);
    }
    // A request under /api/v1 on the network listener with a bearer token.
    Reply lan(Method method, const std::string& path, const std::string& token,
              const std::optional<std::string>& json = std::nullopt, const Headers& headers = {}) {
        Headers all{{"authorization", "Bearer " + token}};
        if (json) all.emplace_back("content-type", "application/json");
        all.insert(all.end(), headers.begin(), headers.end());
        return lan_client().send(method, std::string(kApiPrefix) + path, json.value_or(""), all);
    }

    // Runs statements on the hub's database.
    void exec(const std::string& sql) {
        auto conn = store().pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        if (auto r = (**conn).execute_script(sql); !r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
    }
    // Runs one statement with its values bound, never spliced into the text.
    template <class A, class... B>
    void exec(std::string_view sql, const A& first, const B&... rest) {
        auto conn = store().pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        if (auto r = (**conn).execute(sql, first, rest...); !r) {
            throw std::runtime_error(r.error().to_string() + " in: " + std::string(sql));
        }
    }
    // The first column of the first row, "NULL" for null, "none" without a row.
    std::string one(const std::string& sql) {
        auto conn = store().pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        auto st = (**conn).query(sql);
        if (!st) throw std::runtime_error(st.error().to_string() + " in: " + sql);
        auto row = st->step();
        if (!row || !*row) return "none";
        return st->is_null(0) ? "NULL" : st->text(0);
    }
    // Pairs a device of `kind` and returns its token.
    std::string pair_device(const std::string& id, const std::string& kind) {
        const std::string token = generate_token();
        exec("INSERT INTO device (id, name, kind, token_hash, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1)", id,
             "Device " + id, kind, net::hash_token(token));
        return token;
    }
};

}  // namespace tavlo::hub::testing
