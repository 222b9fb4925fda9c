// The network listener: TLS identity at start, handshake, ALPN and the
// fingerprint a station pins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "lan_fixture.hpp"

namespace tavlo::hub {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the hub's network listener over TLS and checks it from the client's side. The tests compare
// what a client sees in the handshake with the fingerprint the hub holds and the one its health
// answer reports. The fixture classes alter the configuration or the identity files in
// configure(), so that the start meets them already in place. Depending on the state of the files
// the hub makes a new identity, runs without the network listener, or does not start at all; the
// last case calls start() directly, as there is no running hub for a fixture to hold.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 0777;
}

class Lan : public testing::LanHubTest {};

TEST_F(Lan, StationPinsTheHealthFingerprintOverTls) {
    ASSERT_TRUE(hub().fingerprint);
    EXPECT_THAT(*hub().fingerprint, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(hub().state().fingerprint(), hub().fingerprint);
    EXPECT_EQ(hub().state().lan_port(), lan_addr().port());

    testing::TlsClient c = lan_client();
    ASSERT_FALSE(c.handshake_error()) << c.handshake_error().message();
    EXPECT_EQ(c.alpn(), "http/1.1");
    EXPECT_EQ(c.seen_fingerprint(), *hub().fingerprint);
    const auto r = c.send(Method::get, "/api/v1/health");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.json()["fingerprint"], *hub().fingerprint);
    // The same connection serves the next request.
    EXPECT_EQ(c.send(Method::get, "/api/v1/health").status, 200u);

    // The local listener reports the same fingerprint.
    EXPECT_EQ(get("/health").json()["fingerprint"], *hub().fingerprint);

    // A station pinning another fingerprint does not get through.
    testing::TlsClient wrong(lan_addr(), std::string(64, '0'));
    // 64 zeros have the length and alphabet of a real fingerprint, so the pin is refused for its
    // value and not for its form.
    EXPECT_TRUE(wrong.handshake_error());
}

TEST_F(Lan, Tls11IsRefusedAndOthersAreServedAllTheSame) {
    testing::TlsClient old = lan_client([](SSL* ssl) {
        // Current OpenSSL does not complete TLS 1.1 at its default security level. Level 0 lets
        // this client really offer it, so that the refusal comes from the hub.
        SSL_set_security_level(ssl, 0);
        SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
        SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
    });
    ASSERT_TRUE(old.handshake_error());
    // This is OpenSSL's text for the alert a peer sends when it rejects the offered version.
    EXPECT_THAT(old.handshake_error().message(), HasSubstr("protocol version"));

    // A null list clears the protocols the client would offer, so nothing is negotiated and alpn()
    // is empty; HTTP must be served all the same.
    testing::TlsClient no_alpn = lan_client([](SSL* ssl) { SSL_set_alpn_protos(ssl, nullptr, 0); });
    ASSERT_FALSE(no_alpn.handshake_error()) << no_alpn.handshake_error().message();
    EXPECT_EQ(no_alpn.alpn(), "");
    EXPECT_EQ(no_alpn.send(Method::get, "/api/v1/health").status, 200u);

    testing::TlsClient tls12 = lan_client([](SSL* ssl) { SSL_set_max_proto_version(ssl, TLS1_2_VERSION); });
    ASSERT_FALSE(tls12.handshake_error()) << tls12.handshake_error().message();
    EXPECT_EQ(tls12.send(Method::get, "/api/v1/health").status, 200u);
}

TEST_F(Lan, PlainHttpOnTheNetworkListenerGetsNoAnswer) {
    Client plain(lan_addr());
    plain.write_raw("GET /api/v1/health HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_TRUE(plain.closed_by_server());
    // A fresh TLS client shows that the failed handshake ended one connection and not the
    // listener.
    EXPECT_EQ(lan_client().send(Method::get, "/api/v1/health").status, 200u);
}

TEST_F(Lan, ShutdownClosesTlsConnectionsAndPendingHandshakes) {
    testing::TlsClient idle = lan_client();
    // The answered request proves this connection is past its handshake, so shutdown meets one
    // established and one pending connection.
    ASSERT_EQ(idle.send(Method::get, "/api/v1/health").status, 200u);
    Client handshaking(lan_addr());  // connected, never says hello
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub().shutdown());
    // Neither client closes by itself, so a shutdown that waited for them would run past this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_TRUE(handshaking.closed_by_server());
}

class LanSilentClient : public testing::LanHubTest {
protected:
    void configure(HubConfig& config) override {
        LanHubTest::configure(config);
        config.limits.handshake_timeout = std::chrono::milliseconds(300);
    }
};

TEST_F(LanSilentClient, ClientThatSendsNothingIsClosedAtTheHandshakeLimit) {
    Client silent(lan_addr());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.closed_by_server(std::chrono::milliseconds(3000)));
    // The clock is read after the connect, when the hub's 300 ms may already be running. 250 ms
    // leaves room for that and still rules out an immediate close.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    EXPECT_EQ(lan_client().send(Method::get, "/api/v1/health").status, 200u);
}

// A start over identity files prepared by the test.
class LanPrepared : public testing::LanHubTest {
protected:
    // Has to be set before LanPrepared::SetUp() runs, since configure() calls it on the way to the
    // start.
    std::function<void(const fs::path&)> prepare;
    void configure(HubConfig& config) override {
        LanHubTest::configure(config);
        // Calling an empty std::function would throw, so a fixture that sets nothing starts over
        // the folder as it is.
        if (prepare) prepare(dir());
    }
};

class LanOverReadableKey : public LanPrepared {
protected:
    std::string old_key;
    void SetUp() override {
        prepare = [this](const fs::path& d) {
            // A failed ASSERT leaves just this lambda; the set-up goes on after it.
            ASSERT_TRUE(tls::Identity::load_or_create(d));
            // What remains is a key without its certificate, readable by other users of the
            // machine. Its bytes are kept to show later that the hub did not build a new
            // certificate on it.
            fs::remove(d / tls::kCertFile);
            ::chmod((d / tls::kKeyFile).c_str(), 0644);
            old_key = read(d / tls::kKeyFile);
        };
        LanPrepared::SetUp();
    }
};

TEST_F(LanOverReadableKey, RegeneratesBothFilesWithAPrivateKey) {
    EXPECT_EQ(mode_of(dir() / tls::kKeyFile), 0600u);
    EXPECT_NE(read(dir() / tls::kKeyFile), old_key);
    // With both files in place this loads the identity from disk. Equal fingerprints show that the
    // hub serves what it wrote.
    auto id = tls::Identity::load_or_create(dir());
    ASSERT_TRUE(id);
    EXPECT_EQ(hub().fingerprint, id->fingerprint());
    EXPECT_EQ(lan_client().seen_fingerprint(), id->fingerprint());
}

class LanDamagedCertificate : public LanPrepared {
protected:
    void SetUp() override {
        prepare = [](const fs::path& d) {
            ASSERT_TRUE(tls::Identity::load_or_create(d));
            // The stream is a temporary, closed at the end of the statement, so the text is on
            // disk before the hub starts.
            std::ofstream(d / tls::kCertFile) << "no certificate here\n";
        };
        LanPrepared::SetUp();
    }
};

// Unlike a missing certificate, one that is present but unreadable is not replaced: the hub
// reports it and goes on with its local listener.
TEST_F(LanDamagedCertificate, RunsLocalOnlyAndLeavesTheFiles) {
    EXPECT_FALSE(hub().lan_addr);
    EXPECT_FALSE(hub().fingerprint);
    ASSERT_TRUE(hub().lan_error);
    EXPECT_THAT(*hub().lan_error, HasSubstr(tls::kCertFile));
    EXPECT_EQ(hub().state().lan_port(), 0);
    EXPECT_EQ(read(dir() / tls::kCertFile), "no certificate here\n");
    const auto health = get("/health");
    ASSERT_EQ(health.status, 200u);
    EXPECT_TRUE(health.json()["fingerprint"].is_null());
}

class LanUnusableFolder : public testing::LanHubTest {
protected:
    void configure(HubConfig& config) override {
        LanHubTest::configure(config);
        std::ofstream(dir() / "not-a-folder") << "x";
        // The path leads through a regular file, so the folder cannot be created whatever rights
        // the test runs with. The base call comes first because lan is dereferenced here and has
        // to hold a value.
        config.lan->dir = dir() / "not-a-folder" / "tls";
    }
};

TEST_F(LanUnusableFolder, RunsLocalOnlyWithTheReason) {
    EXPECT_FALSE(hub().lan_addr);
    EXPECT_FALSE(hub().fingerprint);
    ASSERT_TRUE(hub().lan_error);
    EXPECT_THAT(*hub().lan_error, HasSubstr("not-a-folder"));
    EXPECT_EQ(get("/health").status, 200u);
}

TEST(LanStart, KeyThatDoesNotFitTheCertificateFailsTheStart) {
    TempDir data, other;
    auto store = store::Store::open(data.path() / "tavlo.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(tls::Identity::load_or_create(data.path()));
    ASSERT_TRUE(tls::Identity::load_or_create(other.path()));
    // Each file is valid by itself, but they come from two identities. Without overwrite_existing
    // the copy would fail on the key already there.
    fs::copy_file(other.path() / tls::kKeyFile, data.path() / tls::kKeyFile, fs::copy_options::overwrite_existing);
    HubConfig config{
        .token = generate_token(),
        .store = *store,
        .lan = LanConfig{.dir = data.path(), .addr = {asio::ip::address_v4::loopback(), 0}, .advertise = false}};
    auto hub = start(std::move(config));
    // A mismatched pair fails the whole start, where a damaged certificate costs just the network
    // listener.
    ASSERT_FALSE(hub.has_value());
    EXPECT_THAT(hub.error().message, HasSubstr("key"));
}

}  // namespace
}  // namespace tavlo::hub
