/*
 * Runs the updater against a local https service, from asking for a newer version to replacing a
 * file that stands for the program. Signer makes the key pair and the signatures, UpdateService
 * answers from a table of paths on its own thread, and the Updater fixture ties both to one
 * Config. A test first offers a version, then calls check, and hands what it found to install. The
 * last test takes the same path through the commands of a running application, where success ends
 * the loop with a restart.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "tavlo/app/updater.hpp"
#include "tavlo/hub/tls.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::TempDir;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::string base64(std::string_view bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters: a 32 byte key gives 4 * (34 /
    // 3) = 44, a 64 byte signature 4 * (66 / 3) = 88.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
    // returns the length without it.
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// An Ed25519 key made for the test: the public half as the updater reads
// it, and signatures by the private half.
class Signer {
public:
    Signer() {
        // Each Signer has a fresh random key, so two of them never stand for the same publisher
        // and no key needs to be stored with the tests.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string public_key() const {
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        // len goes in as the room in raw and comes out as the bytes written, 32 for Ed25519.
        EVP_PKEY_get_raw_public_key(key_, raw, &len);
        return base64(std::string_view(reinterpret_cast<char*>(raw), len));
    }
    std::string sign(std::string_view data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so the digest argument must be null, and the data has to
        // go through the one-shot EVP_DigestSign rather than in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(ctx);
        return base64(std::string_view(reinterpret_cast<char*>(sig), len));
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// An https server on 127.0.0.1 answering fixed paths, with a certificate
// for "localhost" that the test trusts.
class UpdateService {
public:
    // The certificate and key are made in dir, or loaded if they are there. ca_file then names
    // that certificate, so a client given this file accepts the server. The thread starts last,
    // when the members it uses are all ready.
    explicit UpdateService(const std::filesystem::path& dir) {
        auto id = ::tavlo::hub::tls::Identity::load_or_create(dir);
        if (!id) throw std::runtime_error(id.error().message);
        ssl_ = *id->server_config();
        ca_file = (dir / "hub-cert.pem").string();
        acceptor_.open(tcp::v4());
        // Port 0 lets the system choose a free one; the real number is read back after the bind
        // and goes into the URLs.
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~UpdateService() {
        // The flag has to be set before the connection below. The thread blocks in accept, so the
        // connection wakes it and it then sees the flag; the other way round it could go back to
        // accept and join would wait forever.
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    void answer(const std::string& path, unsigned status, std::string body) {
        // Tests change answers while the server thread runs, so both sides take the mutex. A
        // second answer for a path replaces the first.
        std::lock_guard lock(mutex_);
        answers_[path] = {status, std::move(body)};
    }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port) + path; }

    std::string ca_file;
    std::uint16_t port = 0;

private:
    void serve() {
        // Connections are served one after another. A failed accept, handshake or read drops only
        // that client and goes on with the next, so a client that refuses the certificate doesn't
        // end the service.
        while (!stopping_) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stopping_) continue;
            beast::ssl_stream<tcp::socket> tls(std::move(s), *ssl_);
            tls.handshake(asio::ssl::stream_base::server, ec);
            if (ec) continue;
            beast::flat_buffer buf;
            http::request<http::string_body> rq;
            http::read(tls, buf, rq, ec);
            if (ec) continue;
            // A path without an answer gets 404. The found answer is copied under the lock, so the
            // slow network write happens without it.
            std::pair<unsigned, std::string> a{404, "not here"};
            {
                std::lock_guard lock(mutex_);
                if (auto it = answers_.find(std::string(rq.target())); it != answers_.end()) a = it->second;
            }
            http::response<http::string_body> res{static_cast<http::status>(a.first), 11};
            res.body() = a.second;
            // One request for each connection: the loop reads no second one, and the header tells
            // the client so.
            res.keep_alive(false);
            res.prepare_payload();
            http::write(tls, res, ec);
            tls.shutdown(ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::shared_ptr<asio::ssl::context> ssl_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, std::pair<unsigned, std::string>> answers_;
};

class Updater : public ::testing::Test {
protected:
    // The order of these members matters: service and exe are initialized from dir, so dir has to
    // come first. In reverse order at the end, the server thread stops before the folder object
    // goes.
    TempDir dir;
    Signer signer;
    UpdateService service{dir.path()};
    std::filesystem::path exe = dir.path() / "tavlo";
    updater::Config config;

    void SetUp() override {
        write_file(exe, "old build");
        config = {.endpoint = "https://localhost:" + std::to_string(service.port),
                  .pubkey = signer.public_key(),
                  .version = "0.1.4",
                  .target = "linux",
                  .arch = "x86_64",
                  .executable = exe,
                  .ca_file = service.ca_file};
    }
    // Puts the package and its description on the service. The description is found under the
    // target, arch and version of config, so the 0.1.4 in the path must match the version set
    // above. The signature is given apart from the package so that a test can pair them wrongly.
    void offer(const std::string& version, const std::string& package, const std::string& signature) {
        service.answer("/pkg", 200, package);
        service.answer("/tavlo/actualizaciones/linux/x86_64/0.1.4",
                       200, nlohmann::json{{"version", version}, {"notes", "faster"}, {"url", service.url("/pkg")},
                                           {"signature", signature}}.dump());
    }
};

TEST_F(Updater, ASignedNewerBuildReplacesTheExecutable) {
    // The version and the bytes are both chosen with care: 0.1.10 is newer than 0.1.4 by number
    // but older by text, and the control bytes show that the package is copied as binary.
    const std::string build = "new build \x01\x02";
    offer("0.1.10", build, signer.sign(build));
    auto found = updater::check(config);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.1.10");
    EXPECT_EQ((*found)->notes, "faster");
    auto installed = updater::install(config, **found);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(exe), build);
    // The new file has to be executable by its owner, or the next start would fail.
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec);
    EXPECT_FALSE(std::filesystem::exists(exe.string() + ".update"));
}

TEST_F(Updater, NothingIsInstalledWithoutAGoodSignature) {
    const std::string build = "new build";
    Signer stranger;
    struct Case {
        const char* what;
        std::string signature;
        const char* error;
    };
    // The four cases fail at different points: a valid signature by the wrong key, one by the
    // right key over other bytes, text that isn't base64, and none at all. The last two have
    // messages of their own.
    const std::vector<Case> cases = {
        {"another key", stranger.sign(build), "update 0.2.0: the update's signature does not match; nothing was installed"},
        {"another file", signer.sign("other build"), "update 0.2.0: the update's signature does not match; nothing was installed"},
        {"not base64", "%%%", "update 0.2.0: the update has no valid signature; nothing was installed"},
        {"no signature", "", "update 0.2.0 is not signed; nothing was installed"},
    };
    for (const auto& c : cases) {
        offer("0.2.0", build, c.signature);
        auto found = updater::check(config);
        // check still reports the version whatever the signature is; the refusal comes from
        // install, once it is asked to use the package.
        ASSERT_TRUE(found && *found) << c.what;
        auto installed = updater::install(config, **found);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error(), c.error) << c.what;
        EXPECT_EQ(read_file(exe), "old build") << c.what;
        EXPECT_FALSE(std::filesystem::exists(exe.string() + ".update")) << c.what;
    }
}

TEST_F(Updater, CurrentBuildsAndBadAnswersInstallNothing) {
    // The answers go from good to bad: 204 is a success without an update, as are an equal and an
    // older version, whereas 500 is an error.
    service.answer("/tavlo/actualizaciones/linux/x86_64/0.1.4", 204, "");
    auto none = updater::check(config);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
    offer("0.1.4", "same", signer.sign("same"));
    EXPECT_FALSE(*updater::check(config)) << "the running version";
    offer("0.1.3", "older", signer.sign("older"));
    EXPECT_FALSE(*updater::check(config)) << "an older version";
    service.answer("/tavlo/actualizaciones/linux/x86_64/0.1.4", 500, "");
    EXPECT_EQ(updater::check(config).error(), "the update service answered 500");
    // Only https, and only the authority it was given.
    config.endpoint = "http://localhost:" + std::to_string(service.port);
    EXPECT_FALSE(updater::check(config));
    config.endpoint = "https://localhost:" + std::to_string(service.port);
    // The endpoint is right again, so only the missing ca_file can make this check fail.
    config.ca_file.reset();
    EXPECT_FALSE(updater::check(config)) << "a certificate nobody vouches for";
    // Parts compare as numbers, so 10 beats 9 in the second place. An added .0 doesn't make the
    // shorter version the newer one.
    EXPECT_TRUE(updater::newer("0.10.0", "0.9.9"));
    EXPECT_FALSE(updater::newer("0.1.4", "0.1.4.0"));
}

TEST_F(Updater, APageInstallsThroughTheShellAndTheApplicationRestarts) {
    const std::string package = "new build";
    // The offer is registered only under linux/x86_64/0.1.4. The application must ask with exactly
    // these, or it gets the service's 404 and finds no update.
    offer("0.3.0", package, signer.sign(package));
    Options o;
    o.data_dir = dir.path() / "data";
    o.hub = quiet_settings();
    o.log_to_stdout = false;
    o.update_endpoint = config.endpoint;
    o.update_pubkey = config.pubkey;
    o.update_ca = service.ca_file;
    o.executable = exe;
    auto app = build(o);
    ASSERT_TRUE(app);
    shell::RunOutcome outcome;
    // The loop runs on a second thread so that this one can make calls and wait for their answers.
    // outcome is written there and read only after the join.
    std::thread loop([&] { outcome = (*app)->run(on_event); });
    std::this_thread::sleep_for(100ms);
    auto status = (*app)->call("updater:status");
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get().json, fmt::format(R"({{"enabled":true,"version":"{}"}})", tavlo::net::kVersion));
    auto check = (*app)->call("updater:check");
    ASSERT_EQ(check.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(check.get().json, R"({"notes":"faster","version":"0.3.0"})");
    auto install = (*app)->call("updater:install");
    loop.join();  // the restart ends the loop; the call is never answered
    EXPECT_TRUE(outcome.restart);
    EXPECT_EQ(read_file(exe), package);

    // A bad signature: one log line, nothing replaced, the application runs on.
    TempDir again;
    offer("0.3.1", "evil build", signer.sign("other"));
    o.data_dir = again.path();
    // The first half replaced the file, so its old text is put back for the check that nothing
    // changed.
    write_file(exe, "old build");
    auto app2 = build(o);
    ASSERT_TRUE(app2);
    std::thread loop2([&] { outcome = (*app2)->run(on_event); });
    std::this_thread::sleep_for(100ms);
    // install is called without a check before it, and its error still names the version on offer.
    auto refused = (*app2)->call("updater:install");
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(refused.get().json,
              "\"update 0.3.1: the update's signature does not match; nothing was installed\"");
    (*app2)->exit(0);
    loop2.join();
    EXPECT_FALSE(outcome.restart);
    EXPECT_EQ(read_file(exe), "old build");
    const std::string log = log_text(again.path());
    // The data folder is new, so its log starts empty and the count of line ends is the count of
    // messages from this run.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("signature does not match"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavlo::app::testing
