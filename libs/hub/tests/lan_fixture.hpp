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

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

#include "hub_fixture.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/tls.hpp"
#include "tavlo/net/token.hpp"

namespace tavlo::hub::testing {

// An HTTP/1.1 client over TLS on one keep-alive connection. It accepts the
// hub's self-signed certificate only when its SHA-256 is `fingerprint`.
// Compiled once in the fixture library: its Beast and TLS code is heavy.
class TlsClient {
public:
    // `setup` may change the client's connection before its handshake.
    TlsClient(const tcp::endpoint& at, std::string fingerprint, const std::function<void(SSL*)>& setup = {});
    TlsClient(TlsClient&&) noexcept;
    TlsClient& operator=(TlsClient&&) noexcept;
    ~TlsClient();

    // Why the handshake failed; empty when it succeeded.
    const boost::system::error_code& handshake_error() const;
    // The fingerprint of the certificate the hub showed.
    const std::string& seen_fingerprint() const;
    std::string alpn();

    Reply send(Method method, const std::string& target, const std::string& body = {}, const Headers& headers = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
