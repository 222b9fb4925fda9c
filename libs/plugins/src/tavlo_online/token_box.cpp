/*
 * Turns text into "v1." plus hex and back with AES-256-GCM, under a 32-byte key that lives in a
 * file. A box comes out of load_or_create, which creates the key file exclusively and falls back
 * to read_key when one is already there. Sealing lays out nonce, ciphertext and tag in one buffer,
 * and opening cuts the decoded bytes by the same sizes, so the two must change together. Loading
 * and sealing report failures as text; opening gives a bare nullopt for every cause.
 */
#include "tavlo_online/token_box.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tavlo/net/token.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

constexpr std::string_view kPrefix = "v1.";
// Both sizes belong to the stored format: an empty text seals to 12 + 16 = 28 bytes, or 56 hex
// digits after the prefix. With other sizes, texts already stored would be cut in the wrong
// places.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// Takes lowercase digits only. An odd length fails, while an empty text gives an empty vector, so
// callers check the size themselves.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = nibble(s[i]);
        const int lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "7f" this is 7 << 4 | 15 = 127.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Reads errno, so it must run before any other call that can change it.
std::string errno_text(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Frees the context on every way out of seal and open, also when a step fails midway.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::expected<std::array<std::uint8_t, 32>, std::string> read_key(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno_text("cannot read", file));
    // A key takes 64 digits and a line break; a longer file is read no further than this buffer.
    char buf[130];
    ssize_t n = 0;
    std::size_t got = 0;
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0) got += static_cast<std::size_t>(n);
    ::close(fd);
    std::string_view text(buf, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto bytes = unhex(text);
    if (!bytes || bytes->size() != 32) return std::unexpected("the key file " + file.string() + " holds no valid key");
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    // OPENSSL_cleanse is used because the optimizer may drop a plain memset on memory that is not
    // read again.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    OPENSSL_cleanse(buf, sizeof buf);
    return key;
}

}  // namespace

std::expected<TokenBox, std::string> TokenBox::load_or_create(const std::filesystem::path& data_dir) {
    const auto file = data_dir / std::string(kKeyFile);
    std::array<std::uint8_t, 32> key{};
    // The key is drawn before the file is opened, so a failing random source leaves no empty key
    // file behind.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(std::string("no random bytes for the key"));
    // O_EXCL: of two hubs starting at once on one folder, one writes and
    // both read the same key.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // EEXIST is the usual path once a key exists. A symbolic link in the file's place also
        // lands here, and O_NOFOLLOW in read_key then rejects it.
        if (errno != EEXIST) return std::unexpected(errno_text("cannot create", file));
        auto existing = read_key(file);
        if (!existing) return std::unexpected(existing.error());
        return TokenBox(*existing);
    }
    std::string text = net::hex(key) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    OPENSSL_cleanse(text.data(), text.size());
    // close may overwrite errno, which the error text below still needs.
    const int saved = errno;
    ::close(fd);
    if (!written) {
        errno = saved;
        std::string err = errno_text("cannot write", file);
        // A partial file must not stay: the next start would meet EEXIST and read_key would find
        // no valid key in it.
        std::filesystem::remove(file);
        return std::unexpected(err);
    }
    return TokenBox(key);
}

std::expected<std::string, std::string> TokenBox::seal(std::string_view plain, std::string_view label) const {
    // For a text of 5 bytes: 12 + 5 + 16 = 33, with the body at offset 12 and the tag at 17.
    std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
    std::uint8_t* nonce = out.data();
    std::uint8_t* body = nonce + kNonce;
    std::uint8_t* tag = body + plain.size();
    // The nonce must be new for every call, since GCM loses its protection when one repeats under
    // the same key.
    if (RAND_bytes(nonce, kNonce) != 1) return std::unexpected(std::string("no random bytes for the nonce"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The cipher is set first, then the nonce length, and only then key and nonce. The label goes
    // in with a null output: it is authenticated but not stored, so open must be given it again.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(label.data()),
                                static_cast<int>(label.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                static_cast<int>(plain.size())) == 1;
    // GCM is a stream mode: the final step writes no bytes.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
    if (!ok) return std::unexpected(std::string("sealing failed"));
    std::string sealed = std::string(kPrefix) + net::hex(out);
    OPENSSL_cleanse(out.data(), out.size());
    return sealed;
}

std::optional<std::string> TokenBox::open(std::string_view sealed, std::string_view label) const {
    if (!sealed.starts_with(kPrefix)) return std::nullopt;
    auto bytes = unhex(sealed.substr(kPrefix.size()));
    // Without this check the unsigned subtraction below would wrap. Exactly 28 bytes is valid and
    // opens to an empty text.
    if (!bytes || bytes->size() < kNonce + kTag) return std::nullopt;
    const std::size_t n = bytes->size() - kNonce - kTag;
    std::string plain(n, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Decryption fills `plain` before the tag is checked; only the final step tells whether those
    // bytes may be used.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes->data()) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(label.data()),
                          static_cast<int>(label.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()), &len, bytes->data() + kNonce,
                          static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes->data() + kNonce + n) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(plain.data()) + len, &len) == 1;
    if (!ok) {
        // The rejected bytes are already in the buffer, so they are wiped before it is released.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace tavlo::plugins::tavlo_online
