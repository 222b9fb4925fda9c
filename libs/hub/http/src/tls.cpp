/*
 * Keeps the hub's TLS identity, a self-signed certificate and its key, as two PEM files in one
 * folder, and builds the server's TLS context from it. Identity::load_or_create makes the pair
 * when either file is missing, then reads both files back as DER; the fingerprint is taken from
 * the certificate's DER. server_config parses those bytes again for the context it builds, so it
 * touches no file. Failures come back as Error values, a library call's with OpenSSL's queued
 * errors joined in, a file's with its path. The order of removal and renames in create keeps a key
 * and a foreign certificate from standing side by side.
 */
#include "tavlo/hub/tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "tavlo/net/token.hpp"
#include "tavlo/store/durable.hpp"

namespace tavlo::hub::tls {

namespace fs = std::filesystem;

namespace {

// The free function is part of the type, so each alias below releases its object with the matching
// OpenSSL call and stores no function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The TLS library's queued errors, joined, after what was being done.
Error library_error(std::string_view what) {
    std::string text(what);
    // ERR_get_error removes the entry it returns, so the loop leaves this thread's queue empty and
    // a later failure does not repeat these texts.
    while (unsigned long e = ERR_get_error()) {
        std::array<char, 256> buf{};
        ERR_error_string_n(e, buf.data(), buf.size());
        text += ": ";
        text += buf.data();
    }
    return Error{std::make_error_code(std::errc::io_error), std::move(text)};
}

Error file_error(const fs::path& path, std::error_code code) {
    return Error{code, path.string() + ": " + code.message()};
}

// Reads errno, so it must come before any cleanup call that could change it.
Error errno_error(const fs::path& path) { return file_error(path, std::error_code(errno, std::system_category())); }

// Never asks for a pass phrase: the hub's key is not encrypted.
int no_passphrase(char*, int, int, void*) { return 0; }

// Copies by length, as DER may hold zero bytes; `data` points into the BIO's own buffer, which
// goes with the BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

struct Made {
    std::string cert_pem;
    std::string key_pem;
};

// A new P-256 key and its self-signed certificate for "tavlo-hub" and
// "localhost", valid from 1975 to 4096.
std::expected<Made, Error> make_identity() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(library_error("cannot make the TLS key"));

    X509Ptr cert(X509_new());
    // Filled below with 159 random bits: in 20 bytes the top bit stays clear, so DER needs no
    // extra sign byte.
    Bignum serial(BN_new());
    if (!cert || !serial) return std::unexpected(library_error("cannot make the TLS certificate"));
    // A positive random serial of at most 20 bytes.
    bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
    // Points into the certificate, so it is not freed here. Subject and issuer get this same name,
    // as a self-signed certificate needs.
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavlo hub"), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1;
    // This call stores years 1950 to 2049 as UTCTime and others as GeneralizedTime, as X.509 asks:
    // 1975 takes the first form, 4096 the second.
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
    if (!ok) return std::unexpected(library_error("cannot make the TLS certificate"));

    Names names(sk_GENERAL_NAME_new_null());
    if (!names) return std::unexpected(library_error("cannot make the TLS certificate"));
    for (const char* dns : {"tavlo-hub", "localhost"}) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // The text does not belong to the name yet, so a failure frees both; either may be null,
        // which the free functions accept.
        if (!gn || !text || ASN1_STRING_set(text, dns, -1) != 1) {
            GENERAL_NAME_free(gn);
            ASN1_IA5STRING_free(text);
            return std::unexpected(library_error("cannot make the TLS certificate"));
        }
        // From here the name owns the text, and freeing the name frees both.
        GENERAL_NAME_set0_value(gn, GEN_DNS, text);
        // Returns the new count, or 0 on failure. Once pushed, the name belongs to the list.
        if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
            GENERAL_NAME_free(gn);
            return std::unexpected(library_error("cannot make the TLS certificate"));
        }
    }
    // Signing comes last, since the signature covers the extension and the public key. X509_sign
    // returns the signature's size, hence the test for more than 0.
    ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
         X509_set_pubkey(cert.get(), key.get()) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) return std::unexpected(library_error("cannot sign the TLS certificate"));

    Bio cert_bio(BIO_new(BIO_s_mem()));
    Bio key_bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY").
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(library_error("cannot encode the TLS identity"));
    return Made{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Writes `data` to a new file beside `target` with `mode` (the umask still
// applies) and returns its path; the caller renames it into place.
std::expected<fs::path, Error> write_new(const fs::path& target, const std::string& data, mode_t mode) {
    std::array<unsigned char, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return std::unexpected(library_error("OS random number generator unavailable"));
    std::string suffix = ".new-";
    // 256 is a multiple of 16, so each digit is equally likely: byte 0x3f gives 15, the digit "f".
    // Eight bytes make eight digits.
    for (unsigned char b : random) suffix += "0123456789abcdef"[b % 16];
    fs::path tmp = target;
    tmp += suffix;

    // O_EXCL fails if the name exists, even as a symbolic link, so no existing file is written
    // through. The mode applies from creation, so a key is at no moment open to more users than
    // intended.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno_error(tmp));
    std::size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data; `done` marks where the next one goes on.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Built before close and unlink, which may overwrite errno.
            Error e = errno_error(tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(std::move(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must be on the disk before the caller's rename, or a crash could leave the final
    // name on an incomplete file. close can report a late write error too.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        Error e = errno_error(tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    }
    return tmp;
}

// Replaces both files with a new identity. Both are written aside first;
// the old certificate goes before the new key lands, so that a stop half way
// leaves a missing file (made anew next time), never a key and a certificate
// that do not belong together.
std::expected<void, Error> create(const fs::path& dir, const fs::path& cert_path, const fs::path& key_path) {
    std::error_code ec = store::durable::make_folders(dir);
    if (ec) return std::unexpected(file_error(dir, ec));
    auto made = make_identity();
    if (!made) return std::unexpected(made.error());

    auto cert_tmp = write_new(cert_path, made->cert_pem, 0666);
    if (!cert_tmp) return std::unexpected(cert_tmp.error());
    auto key_tmp = write_new(key_path, made->key_pem, 0600);
    if (!key_tmp) {
        fs::remove(*cert_tmp, ec);
        return std::unexpected(key_tmp.error());
    }
    // Drops whatever was written aside. A file already renamed is no longer under its temporary
    // name, and removing a missing file is no error.
    auto fail = [&](const fs::path& path, std::error_code code) {
        std::error_code ignored;
        fs::remove(*cert_tmp, ignored);
        fs::remove(*key_tmp, ignored);
        return std::unexpected(file_error(path, code));
    };
    // A certificate that is not there sets no error, so a first start passes here as well.
    fs::remove(cert_path, ec);
    if (ec) return fail(cert_path, ec);
    fs::rename(*key_tmp, key_path, ec);
    if (ec) return fail(key_path, ec);
    fs::rename(*cert_tmp, cert_path, ec);
    if (ec) return fail(cert_path, ec);
    // The identity paired devices pin is on the disk before it is served.
    if (auto synced = store::durable::sync_parent(cert_path)) return std::unexpected(file_error(dir, synced));
    return {};
}

std::expected<std::string, Error> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_error(path));
    // Stream buffer iterators keep every byte, white space included. The extra parentheses stop
    // this from being parsed as a function declaration.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(errno_error(path));
    return data;
}

std::expected<std::vector<std::uint8_t>, Error> read_cert(const fs::path& path) {
    auto pem = read_file(path);
    if (!pem) return std::unexpected(pem.error());
    // The BIO reads the string's memory without copying it, so `pem` has to outlive it.
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!cert) return std::unexpected(library_error("no certificate in " + path.string()));
    // With a null output this only measures. The second call writes and moves its pointer past the
    // end, hence the separate `p`.
    const int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) return std::unexpected(library_error("cannot encode the certificate of " + path.string()));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

// Reads PKCS#8 as written here, and PKCS#1 or SEC1 keys too.
std::expected<std::vector<std::uint8_t>, Error> read_key(const fs::path& path) {
    auto pem = read_file(path);
    if (!pem) return std::unexpected(pem.error());
    Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!key) return std::unexpected(library_error("no private key in " + path.string()));
    Bio der_bio(BIO_new(BIO_s_mem()));
    // Whatever form the file had, the result is PKCS#8 DER, unencrypted because no cipher is
    // given.
    if (!der_bio || i2d_PKCS8PrivateKey_bio(der_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::unexpected(library_error("cannot encode the private key of " + path.string()));
    const std::string der = bio_text(der_bio.get());
    return std::vector<std::uint8_t>(der.begin(), der.end());
}

// Confirms "http/1.1" and refuses a client that offers only other protocols.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
    // The ALPN wire form: a length byte, 8, then eight characters with no terminator. Static,
    // since the chosen protocol may point into it after the callback returns.
    static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // `chosen` may be set even without a common protocol, so only the return value tells a match.
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Covers the whole DER certificate, not just its public key, so a newly made certificate changes
// it.
std::string fingerprint_of(const std::vector<std::uint8_t>& der) { return net::sha256_hex(der); }

// The fingerprint is taken from the member, as the parameter has been moved from by then;
// certificate_ must therefore stay declared before fingerprint_.
Identity::Identity(std::vector<std::uint8_t> certificate, std::vector<std::uint8_t> private_key)
    : certificate_(std::move(certificate)),
      private_key_(std::move(private_key)),
      fingerprint_(fingerprint_of(certificate_)) {}

std::expected<Identity, Error> Identity::load_or_create(const fs::path& dir) {
    const fs::path cert_path = dir / kCertFile;
    const fs::path key_path = dir / kKeyFile;
    std::error_code cert_ec, key_ec;
    const bool cert_there = fs::exists(cert_path, cert_ec) && !cert_ec;
    const bool key_there = fs::exists(key_path, key_ec) && !key_ec;
    // One missing file replaces both, since a new certificate would not match a surviving key. A
    // path whose check fails counts as missing.
    if (!cert_there || !key_there) {
        if (auto made = create(dir, cert_path, key_path); !made) return std::unexpected(made.error());
    }
    // Read back what is on disk, so that the fingerprint is that of the file.
    auto cert = read_cert(cert_path);
    // Files that exist but cannot be read or parsed end in an error, not in a new identity, which
    // would change the fingerprint.
    if (!cert) return std::unexpected(cert.error());
    auto key = read_key(key_path);
    if (!key) return std::unexpected(key.error());
    return Identity(std::move(*cert), std::move(*key));
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> Identity::server_config() const {
    // Drops errors left on this thread by earlier work, so that a failure below reports its own.
    ERR_clear_error();
    std::shared_ptr<boost::asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::make_error_code(std::errc::io_error), e.what()});
    }
    SSL_CTX* c = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
        return std::unexpected(library_error("cannot set the TLS versions"));
    // Clients are not asked for a certificate.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);

    const unsigned char* p = certificate_.data();
    // d2i_X509 advances `p`, which is why it is set anew for the key. The context takes its own
    // reference, so `cert` may be released on return.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate_.size())));
    if (!cert || SSL_CTX_use_certificate(c, cert.get()) != 1)
        return std::unexpected(library_error("the TLS certificate is refused"));
    p = private_key_.data();
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key_.size())));
    // The check compares the key with the certificate set above, so the certificate goes first; a
    // pair that does not match is refused here.
    if (!key || SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
        return std::unexpected(library_error("the TLS key is refused"));
    // Runs only for clients that send ALPN; one that sends none is not refused by it.
    SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
    // An idle connection gives its record buffers back until it has data again.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

}  // namespace tavlo::hub::tls
