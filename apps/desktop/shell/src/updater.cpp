/*
 * Fetches, checks and installs updates for the desktop application. check() asks the service for a
 * JSON manifest and turns it into an Update only when its version is newer than the running one;
 * install() then downloads that package, has verify() test its Ed25519 signature over the whole
 * body, and swaps it in for the executable. Both go through get(), which holds the entire response
 * in memory up to a limit set by the caller. Failures travel back as text in std::expected, and a
 * failure before the final rename leaves the installed executable as it was.
 */
#include "tavlo/app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace tavlo::app::updater {

namespace fs = std::filesystem;

namespace {

// Upper bounds on the response body, handed to get() by check() and install(): 64 KiB for a
// manifest and 512 MiB for a package. The body is kept in memory, so these also bound what a reply
// can make the process allocate.
constexpr std::size_t kManifestLimit = 64 * 1024;
constexpr std::size_t kPackageLimit = 512ull * 1024 * 1024;

// Receives one transfer. too_big lets get() tell a transfer stopped by collect() from one that
// curl ended for its own reasons.
struct Body {
    std::string data;
    std::size_t limit;
    bool too_big = false;
};

// Write callback for curl, called once per chunk with user pointing at the Body set in get().
// Returning fewer bytes than were offered makes curl abort the transfer, so an oversized reply
// stops at the chunk that would cross the limit instead of being read to its end. A body of
// exactly limit bytes still passes.
std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    const std::size_t len = size * n;
    if (b->data.size() + len > b->limit) {
        b->too_big = true;
        return 0;
    }
    b->data.append(ptr, len);
    return len;
}

// A finished exchange, whatever its HTTP status: get() fails only on transport errors and size, so
// callers must look at status before using body.
struct Fetched {
    long status = 0;
    std::string body;
};

// GET over https only (redirects included).
std::expected<Fetched, std::string> get(const Config& c, const std::string& url, std::size_t limit, long timeout_s) {
    static std::once_flag init;
    // curl's global setup must come before its other calls and is done once per process; call_once
    // keeps that true when several threads fetch at the same time.
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected("cannot start an https request");
    Body body{.data = {}, .limit = limit};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout_s);
    // Keeps curl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, ("tavlo/" + c.version).c_str());
    if (c.ca_file) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, c.ca_file->c_str());
    const CURLcode rc = curl_easy_perform(curl.get());
    // Tested before rc, because a transfer stopped by collect() also comes back as a write error,
    // and that text would hide the real reason.
    if (body.too_big) return std::unexpected(fmt::format("{} is larger than expected", url));
    // curl does not fill the error buffer for every failure; when it is still empty the generic
    // text for the code is used.
    if (rc != CURLE_OK) return std::unexpected(fmt::format("cannot fetch {}: {}", url, *error ? error : curl_easy_strerror(rc)));
    Fetched f;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &f.status);
    f.body = std::move(body.data);
    return f;
}

// Decodes base64 after dropping line breaks and spaces. EVP_DecodeBlock writes 3 bytes for every 4
// characters and counts padding as zero bytes, so the padding has to be cut off afterwards: an
// 88-character signature ending in "==" decodes to 66 bytes and is trimmed to 64, and a
// 44-character key ending in "=" goes from 33 to 32. Empty text, or a length that is not a
// multiple of 4, gives nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    for (char ch : text) {
        if (ch != '\n' && ch != '\r' && ch != ' ') clean += ch;
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (clean.ends_with("==")) pad = 2;
    else if (clean.ends_with('=')) pad = 1;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Accepts the public key either as PEM or as base64 of the 32 raw bytes, telling them apart by the
// PEM header. A PEM block can hold other kinds of key, so its type is checked as well.
std::expected<Key, std::string> read_key(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
        Key k(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        if (!k || EVP_PKEY_id(k.get()) != EVP_PKEY_ED25519) return std::unexpected("the update key is not an Ed25519 public key");
        return k;
    }
    auto raw = base64_decode(text);
    if (!raw || raw->size() != 32) return std::unexpected("the update key is not an Ed25519 public key");
    Key k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                      raw->size()),
          EVP_PKEY_free);
    if (!k) return std::unexpected("the update key is not an Ed25519 public key");
    return k;
}

// Call this before any cleanup: close and unlink may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

// Trailing slashes are cut from the endpoint so that the joined path does not get a double one.
// The running version is part of the path.
std::string manifest_url(const Config& c) {
    std::string base = c.endpoint;
    while (base.ends_with('/')) base.pop_back();
    return fmt::format("{}/tavlo/actualizaciones/{}/{}/{}", base, c.target, c.arch, c.version);
}

// Compares versions number by number, not as text, so 1.10.0 is newer than 1.9.3. The shorter one
// is filled with zeros, which makes 1.2 equal to 1.2.0, and equal versions are not newer. In each
// part only the leading digits count: "3-beta" reads as 3, and a part with no leading digits as 0.
bool newer(std::string_view candidate, std::string_view current) {
    auto parts = [](std::string_view v) {
        std::vector<unsigned long> out;
        while (!v.empty()) {
            const auto dot = v.find('.');
            const auto part = v.substr(0, dot);
            unsigned long n = 0;
            std::from_chars(part.data(), part.data() + part.size(), n);
            out.push_back(n);
            if (dot == std::string_view::npos) break;
            v.remove_prefix(dot + 1);
        }
        return out;
    };
    auto a = parts(candidate);
    auto b = parts(current);
    a.resize(std::max(a.size(), b.size()));
    b.resize(a.size());
    return a > b;
}

// Succeeds only if signature_b64 is a valid Ed25519 signature by pubkey over exactly these bytes
// of data.
std::expected<void, std::string> verify(std::string_view pubkey, std::string_view data, std::string_view signature_b64) {
    auto key = read_key(pubkey);
    if (!key) return std::unexpected(key.error());
    auto sig = base64_decode(signature_b64);
    if (!sig || sig->size() != 64) return std::unexpected("the update has no valid signature");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument must stay null and the data goes to
    // EVP_DigestVerify in a single call; the update-and-finish style does not work with this key
    // type.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
        return std::unexpected("cannot check the update's signature");
    }
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        return std::unexpected("the update's signature does not match");
    }
    return {};
}

// Three outcomes: an error, an empty optional when there is nothing to install (status 204, or a
// version that is not newer), or the Update to hand to install().
std::expected<std::optional<Update>, std::string> check(const Config& c) {
    auto fetched = get(c, manifest_url(c), kManifestLimit, 30);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status == 204) return std::optional<Update>{};
    if (fetched->status != 200) return std::unexpected(fmt::format("the update service answered {}", fetched->status));
    // With exceptions off, malformed JSON yields a discarded value. That is not an object, so
    // text() finds nothing in it and the missing version or url is reported below.
    const auto m = nlohmann::json::parse(fetched->body, nullptr, false);
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!m.is_object() || !m.contains(key) || !m[key].is_string()) return std::nullopt;
        return m[key].get<std::string>();
    };
    auto version = text("version");
    auto url = text("url");
    if (!version || !url) return std::unexpected("the update service's manifest has no version or url");
    if (!newer(*version, c.version)) return std::optional<Update>{};
    // A missing signature does not fail the check; it becomes an empty string, which install()
    // refuses before it downloads anything.
    return std::optional<Update>{Update{.version = *version,
                                        .notes = text("notes").value_or(""),
                                        .url = *url,
                                        .signature = text("signature").value_or("")}};
}

// The order matters: nothing is written to disk until the downloaded bytes have passed verify(),
// and the executable is touched only by the rename at the end.
std::expected<void, std::string> install(const Config& c, const Update& u) {
    if (u.signature.empty()) return std::unexpected(fmt::format("update {} is not signed; nothing was installed", u.version));
    auto fetched = get(c, u.url, kPackageLimit, 600);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200) return std::unexpected(fmt::format("the update download answered {}", fetched->status));
    if (auto ok = verify(c.pubkey, fetched->body, u.signature); !ok) {
        return std::unexpected(fmt::format("update {}: {}; nothing was installed", u.version, ok.error()));
    }
    // Written beside the executable, flushed, then renamed over it.
    const fs::path tmp = c.executable.string() + ".update";
    // The temporary file shares the executable's folder because rename cannot cross file systems.
    // O_TRUNC clears whatever an interrupted earlier attempt left there.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), errno_text()));
    const std::string& bytes = fetched->body;
    std::size_t done = 0;
    // write may take only part of the buffer, so the loop goes on from done; a call interrupted by
    // a signal is simply repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), why));
        }
        done += static_cast<std::size_t>(n);
    }
    // The mode given to open is reduced by the umask, so fchmod sets it in full. The fsync has to
    // come before the rename, or a power cut could leave the new name pointing at incomplete
    // contents.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string why = errno_text();
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), why));
    }
    // The swap is atomic: whoever opens the path gets either the whole old file or the whole new
    // one. A process already running from the old file keeps it.
    if (::rename(tmp.c_str(), c.executable.c_str()) != 0) {
        const std::string why = errno_text();
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("cannot replace {}: {}", c.executable.string(), why));
    }
    // Syncing the folder puts the rename itself on disk. Its result is ignored, since the new
    // executable is already in place.
    if (const int dir = ::open(c.executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace tavlo::app::updater
