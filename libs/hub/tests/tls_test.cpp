#include "tavlo/hub/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "hub_fixture.hpp"

namespace tavlo::hub::tls {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using hub::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
}

Identity load(const fs::path& dir) {
    auto id = Identity::load_or_create(dir);
    if (!id) throw std::runtime_error(id.error().message);
    return std::move(*id);
}

TEST(TlsIdentity, FirstStartMakesBothFilesWithAPrivateKeyFile) {
    TempDir dir;
    const fs::path data = dir.path() / "nested" / "data";
    const Identity id = load(data);

    EXPECT_TRUE(fs::exists(data / kCertFile));
    EXPECT_EQ(mode_of(data / kKeyFile), 0600u);
    EXPECT_THAT(id.fingerprint(), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(id.fingerprint(), fingerprint_of(id.certificate()));
    EXPECT_THAT(read(data / kKeyFile), HasSubstr("-----BEGIN PRIVATE KEY-----"));  // PKCS#8
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);
}

TEST(TlsIdentity, CertificateIsSelfSignedP256ForTheHubNames) {
    TempDir dir;
    const Identity id = load(dir.path());
    const unsigned char* p = id.certificate().data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(id.certificate().size())),
                                                     X509_free);
    ASSERT_TRUE(cert);

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        ASSERT_EQ(gn->type, GEN_DNS);
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(dns, (std::vector<std::string>{"tavlo-hub", "localhost"}));

    struct tm from {}, to {};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert.get()), &from), 1);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &to), 1);
    EXPECT_EQ(from.tm_year + 1900, 1975);
    EXPECT_EQ(to.tm_year + 1900, 4096);
    EXPECT_EQ(to.tm_mon, 0);
    EXPECT_EQ(to.tm_mday, 1);
}

TEST(TlsIdentity, SecondStartKeepsBothFilesAndTheFingerprint) {
    TempDir dir;
    const Identity first = load(dir.path());
    const ino_t cert_inode = inode_of(dir.path() / kCertFile);
    const ino_t key_inode = inode_of(dir.path() / kKeyFile);
    const std::string cert_text = read(dir.path() / kCertFile);

    const Identity second = load(dir.path());
    EXPECT_EQ(second.fingerprint(), first.fingerprint());
    EXPECT_EQ(inode_of(dir.path() / kCertFile), cert_inode);
    EXPECT_EQ(inode_of(dir.path() / kKeyFile), key_inode);
    EXPECT_EQ(read(dir.path() / kCertFile), cert_text);
}

TEST(TlsIdentity, EitherFileMissingReplacesBoth) {
    for (const char* missing : {kKeyFile, kCertFile}) {
        SCOPED_TRACE(missing);
        TempDir dir;
        const Identity first = load(dir.path());
        const std::string old_cert = read(dir.path() / kCertFile);
        const std::string old_key = read(dir.path() / kKeyFile);
        fs::remove(dir.path() / missing);

        const Identity second = load(dir.path());
        EXPECT_NE(second.fingerprint(), first.fingerprint());
        EXPECT_NE(read(dir.path() / kCertFile), old_cert);
        EXPECT_NE(read(dir.path() / kKeyFile), old_key);
        EXPECT_TRUE(second.server_config().has_value());  // the new pair belongs together
    }
}

TEST(TlsIdentity, RegeneratedKeyFileIsPrivateEvenOverAReadableOne) {
    TempDir dir;
    load(dir.path());
    fs::remove(dir.path() / kCertFile);
    ::chmod((dir.path() / kKeyFile).c_str(), 0644);

    const Identity id = load(dir.path());
    EXPECT_EQ(mode_of(dir.path() / kKeyFile), 0600u);
    EXPECT_EQ(id.fingerprint(), fingerprint_of(id.certificate()));
}

TEST(TlsIdentity, FingerprintIsThatOfTheFileOnDisk) {
    TempDir dir;
    const Identity id = load(dir.path());
    const std::string pem = read(dir.path() / kCertFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    ASSERT_TRUE(cert);
    unsigned char md[32];
    unsigned int len = 0;
    ASSERT_EQ(X509_digest(cert.get(), EVP_sha256(), md, &len), 1);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += "0123456789abcdef"[md[i] >> 4];
        hex += "0123456789abcdef"[md[i] & 15];
    }
    EXPECT_EQ(id.fingerprint(), hex);
}

TEST(TlsIdentity, DamagedFilesFailAndAreLeftAlone) {
    struct Case {
        const char* name;
        const char* file;
        const char* text;
    };
    for (const Case& c : {Case{"certificate file without a certificate", kCertFile, "not a certificate\n"},
                          Case{"empty key file", kKeyFile, ""},
                          Case{"damaged key PEM", kKeyFile, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        load(dir.path());
        write(dir.path() / c.file, c.text);
        const std::string cert = read(dir.path() / kCertFile);
        const std::string key = read(dir.path() / kKeyFile);

        auto id = Identity::load_or_create(dir.path());
        ASSERT_FALSE(id.has_value());
        EXPECT_FALSE(id.error().message.empty());
        EXPECT_EQ(read(dir.path() / kCertFile), cert);
        EXPECT_EQ(read(dir.path() / kKeyFile), key);
    }
}

TEST(TlsIdentity, UnwritableFolderIsAFileSystemError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0500);
    auto id = Identity::load_or_create(dir.path());
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().code, std::errc::permission_denied);
}

TEST(TlsIdentity, ReadsASec1KeyToo) {
    TempDir dir;
    const Identity made = load(dir.path());
    // Rewrite the key in its traditional EC form.
    const std::string pem = read(dir.path() / kKeyFile);
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    OSSL_ENCODER_CTX* enc =
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(OSSL_ENCODER_to_data(enc, &data, &len), 1);
    OSSL_ENCODER_CTX_free(enc);
    const std::string sec1(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    ASSERT_THAT(sec1, HasSubstr("BEGIN EC PRIVATE KEY"));
    write(dir.path() / kKeyFile, sec1);

    const Identity again = load(dir.path());
    EXPECT_EQ(again.fingerprint(), made.fingerprint());
    EXPECT_EQ(again.private_key(), made.private_key());
    EXPECT_TRUE(again.server_config().has_value());
}

TEST(TlsServerConfig, RefusesAKeyThatDoesNotFitTheCertificate) {
    TempDir a, b;
    const Identity one = load(a.path());
    const Identity two = load(b.path());
    const Identity mixed(one.certificate(), two.private_key());
    auto config = mixed.server_config();
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, HasSubstr("key"));
}

// One handshake over loopback between a server with the hub's context and a
// client set up by the test.
struct Handshake {
    boost::system::error_code client;
    boost::system::error_code server;
    std::string alpn;
    std::string peer_fingerprint;
    std::string version;
};

Handshake handshake(ssl::context& server_ctx, const std::function<void(SSL*)>& setup_client) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Handshake out;
    std::thread server([&] {
        asio::ssl::stream<asio::ip::tcp::socket> s(io, server_ctx);
        acceptor.accept(s.next_layer());
        s.handshake(ssl::stream_base::server, out.server);
        if (!out.server) {
            boost::system::error_code ignored;
            s.shutdown(ignored);
        }
    });
    ssl::context client_ctx(ssl::context::tls_client);
    client_ctx.set_verify_mode(ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> c(io, client_ctx);
    setup_client(c.native_handle());
    c.next_layer().connect(acceptor.local_endpoint());
    c.handshake(ssl::stream_base::client, out.client);
    if (!out.client) {
        const unsigned char* proto = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(c.native_handle(), &proto, &len);
        out.alpn.assign(reinterpret_cast<const char*>(proto), len);
        out.version = SSL_get_version(c.native_handle());
        X509* peer = SSL_get1_peer_certificate(c.native_handle());
        const int n = i2d_X509(peer, nullptr);
        std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(peer, &p);
        X509_free(peer);
        out.peer_fingerprint = fingerprint_of(der);
    }
    c.next_layer().close();
    server.join();
    return out;
}

class TlsHandshake : public ::testing::Test {
protected:
    TempDir dir;
    Identity id = load(dir.path());
    std::shared_ptr<ssl::context> ctx = *id.server_config();
};

TEST_F(TlsHandshake, ClientPinsTheFingerprintAndGetsHttp11) {
    const Handshake h = handshake(*ctx, [](SSL* ssl) {
        static const unsigned char protos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(ssl, protos, sizeof protos);
        SSL_set_tlsext_host_name(ssl, "tavlo-hub");
    });
    ASSERT_FALSE(h.client) << h.client.message();
    EXPECT_EQ(h.peer_fingerprint, id.fingerprint());
    EXPECT_EQ(h.alpn, "http/1.1");
    EXPECT_EQ(h.version, "TLSv1.3");
}

TEST_F(TlsHandshake, Tls12IsServedAndAClientWithoutAlpnToo) {
    const Handshake h = handshake(*ctx, [](SSL* ssl) { SSL_set_max_proto_version(ssl, TLS1_2_VERSION); });
    ASSERT_FALSE(h.client) << h.client.message();
    EXPECT_EQ(h.version, "TLSv1.2");
    EXPECT_EQ(h.alpn, "");
    EXPECT_EQ(h.peer_fingerprint, id.fingerprint());
}

TEST_F(TlsHandshake, Tls11IsRefused) {
    const Handshake h = handshake(*ctx, [](SSL* ssl) {
        SSL_set_security_level(ssl, 0);
        SSL_set_min_proto_version(ssl, TLS1_1_VERSION);
        SSL_set_max_proto_version(ssl, TLS1_1_VERSION);
    });
    EXPECT_TRUE(h.client);
    EXPECT_TRUE(h.server);
    // The server turned the offer down; the client did not refuse itself.
    EXPECT_THAT(h.client.message(), HasSubstr("protocol version"));
}

TEST_F(TlsHandshake, ClientOfferingOnlyAnotherProtocolIsRefused) {
    const Handshake h = handshake(*ctx, [](SSL* ssl) {
        static const unsigned char protos[] = {2, 'h', '2'};
        SSL_set_alpn_protos(ssl, protos, sizeof protos);
    });
    EXPECT_TRUE(h.client);
    EXPECT_THAT(h.client.message(), HasSubstr("no application protocol"));
}

}  // namespace
}  // namespace tavlo::hub::tls
