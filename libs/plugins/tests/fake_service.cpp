/*
 * Answers HTTPS requests on loopback from scripts and logs what arrived, with certificates
 * generated on first use. A connection passes through handshake() into a session loop that logs a
 * request, looks up its script and writes the reply. The script table and the log are shared by
 * the sessions and the test's own threads, so both are touched only under the Impl mutex. Call
 * trust_test_authority() before a client loads its default certificates, because OpenSSL reads
 * SSL_CERT_FILE at that point.
 */
#include "fake_service.hpp"
#include "tls_server.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <deque>
#include <nlohmann/json.hpp>

#include "tavlo/net/any_stream.hpp"

namespace tavlo::plugins::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

struct Pki {
    std::string ca_file;
    std::string cert_pem;
    std::string key_pem;
    ~Pki() {
        if (!ca_file.empty()) std::filesystem::remove(ca_file);
    }
};

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test authority: ") + what); }

std::string pem_of(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    // The BIO owns these bytes and they have no terminator, so they are copied by length before
    // BIO_free releases them.
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string pem_of(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// Builds one extension from OpenSSL's config text. "hash" is computed from the certificate's
// public key and "keyid" is taken from the issuer's subject key identifier, so both must be in
// place before the call. X509_add_ext stores a copy, hence the free.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority, and issuer_key must then be the private half of key
// itself; otherwise the result is a server certificate signed by issuer. The caller frees the
// returned X509.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : x;
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_authority_key_identifier, "keyid");
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they dialled with these entries; base() uses the IP address, so
        // the IP entry is the one that must match.
        add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    if (X509_sign(x, issuer_key, EVP_sha256()) == 0) fail("signature");
    return x;
}

// The static initialiser runs once even when threads race to it, so the server certificate always
// matches the authority file clients were given.
const Pki& pki() {
    static const Pki made = [] {
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!ca_key || !key) fail("keys");
        X509* ca = make_cert(ca_key, "tavlo test authority", nullptr, ca_key, 1);
        X509* cert = make_cert(key, "127.0.0.1", ca, ca_key, 2);
        Pki p;
        p.cert_pem = pem_of(cert);
        p.key_pem = pem_of(key);
        // The process id keeps test processes running side by side from overwriting each other's
        // file.
        const auto file = std::filesystem::temp_directory_path() /
                          ("tavlo-test-ca-" + std::to_string(::getpid()) + ".pem");
        // The temporary stream closes at the end of this statement, so the file is written out
        // before its path is used.
        std::ofstream(file) << pem_of(ca);
        p.ca_file = file.string();
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(ca_key);
        return p;
    }();
    return made;
}

}  // namespace

void trust_test_authority() {
    ::setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
    // A proxy of the machine must not stand between the tests and loopback.
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
}

void use_test_identity(asio::ssl::context& tls) {
    const auto& p = pki();
    tls.use_certificate_chain(asio::buffer(p.cert_pem));
    tls.use_private_key(asio::buffer(p.key_pem), asio::ssl::context::pem);
}

// A failed handshake throws out of the co_await; session() calls this inside its try block, so
// such a connection just ends.
asio::awaitable<net::AnyStream> TlsServer::handshake(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_return net::AnyStream(std::move(stream));
}

struct FakeService::Impl : TlsServer {
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::pair<std::string, std::string>, Script> scripts;
    std::vector<Recorded> log;

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            net::AnyStream stream = co_await handshake(std::move(socket));
            // Lives outside the loop because a read may take in bytes of the next request, which
            // the following read needs.
            beast::flat_buffer buffer;
            for (;;) {
                http::request<http::string_body> req;
                co_await http::async_read(stream, buffer, req, asio::use_awaitable);
                Recorded rec;
                rec.method = std::string(req.method_string());
                rec.target = std::string(req.target());
                for (const auto& f : req) {
                    std::string name(f.name_string());
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    rec.headers[name] = std::string(f.value());
                }
                rec.body = req.body();
                rec.at = std::chrono::steady_clock::now();
                Script script;
                {
                    // The script is copied under the lock but called after its release, so a
                    // script may itself call on() or requests() without deadlock, and a slow one
                    // does not block other sessions' logging.
                    std::lock_guard lock(mutex);
                    log.push_back(rec);
                    if (auto it = scripts.find({rec.method, rec.path()}); it != scripts.end()) script = it->second;
                }
                // Waiters wake before the reply is written: wait_for() returning true says the
                // request arrived, not that it was answered.
                arrived.notify_all();
                Reply r;
                if (script) {
                    r = script(rec);
                } else {
                    r.status = 404;
                    r.body = R"({"message":"no such route"})";
                }
                if (r.delay.count() > 0) {
                    asio::steady_timer t(co_await asio::this_coro::executor, r.delay);
                    co_await t.async_wait(asio::use_awaitable);
                }
                http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
                if (!r.reason.empty()) res.reason(r.reason);
                res.set(http::field::content_type, r.content_type);
                // set() replaces, so a Content-Type among the reply's headers wins over
                // content_type, and a repeated name keeps its last value.
                for (const auto& [name, value] : r.headers) res.set(name, value);
                // These statuses carry no body.
                if (r.status != 204 && r.status != 304 && r.status >= 200) res.body() = r.body;
                res.keep_alive(req.keep_alive());
                // Derives Content-Length from the body, so it has to follow the body assignment.
                res.prepare_payload();
                co_await http::async_write(stream, res, asio::use_awaitable);
                if (!res.keep_alive()) break;
            }
        } catch (const std::exception&) {
            // The client went away; the session ends with it.
        }
    }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    // The handler holds a raw pointer to Impl, which is why the destructor stops the server before
    // impl_ is released.
    port_ = impl_->start([impl = impl_.get()](tcp::socket socket) { return impl->session(std::move(socket)); });
}

FakeService::~FakeService() { impl_->stop(); }

std::string FakeService::base() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeService::on(const std::string& method, const std::string& path, Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[{method, path}] = std::move(script);
}

std::vector<Recorded> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<Recorded> FakeService::requests(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Recorded> out;
    for (const auto& r : impl_->log) {
        if (r.method == method && r.path() == path) out.push_back(r);
    }
    return out;
}

bool FakeService::wait_for(const std::string& method, const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The predicate runs before the first sleep, so earlier requests count too: with two matches
    // already logged and a count of 2, this returns true at once.
    return impl_->arrived.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (const auto& r : impl_->log) n += r.method == method && r.path() == path;
        return n >= count;
    });
}

}  // namespace tavlo::plugins::test
