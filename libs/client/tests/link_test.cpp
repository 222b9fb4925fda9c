/*
 * Tests certificate pinning and the client's calls to a hub: building requests, reading answers,
 * probing and pairing. Most of the link tests start a FakeHub with a certificate in a temporary
 * directory, give it a scripted answer, and run one client coroutine to its end against its
 * address. The result is then compared as a record, as JSON or as the error's text, and for
 * pairing the request the hub recorded is checked as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fake_hub.hpp"
#include "hub_fixture.hpp"
#include "run.hpp"
#include "tavlo/client/link.hpp"
#include "tavlo/hub/tls.hpp"

namespace tavlo::client {
namespace {

using testing::FakeHub;
using testing::run;
namespace http = boost::beast::http;
using hub::testing::TempDir;

http::response<http::string_body> answer(http::status status, std::string type, std::string body) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
}

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Gives an address where nothing listens: the system picks a free port, and the acceptor releases
// it on return. A connection there is refused at once instead of running into a time limit.
link::Endpoint closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint();  // closed again when `a` goes
}

TEST(Pin, FingerprintsAndPins) {
    TempDir dir;
    auto identity = hub::tls::Identity::load_or_create(dir.path());
    ASSERT_TRUE(identity);
    const std::string fp = pin::fingerprint(identity->certificate());
    EXPECT_EQ(fp, identity->fingerprint());
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The shortest pin allowed is 16 characters: the first 15 of the fingerprint are refused, and
    // the first 16 are accepted.
    EXPECT_EQ(pin::client_config(fp.substr(0, 15)).error(), "pin at least 16 hex chars");
    EXPECT_TRUE(pin::client_config(fp.substr(0, 16)));

    auto config = pin::build(upper(fp), std::make_shared<pin::Slot>());
    // judge() returns the reason for a refusal, so an empty result means the certificate was
    // accepted. The upper-case pin shows that the comparison ignores case.
    EXPECT_FALSE(config->verifier().judge(identity->certificate()));
    std::string wrong = fp.substr(0, 16);
    // Changes just the last of the 16 characters, to one that surely differs, so the pin is long
    // enough but does not match. The message quotes the start of the presented fingerprint, not of
    // the pin.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    auto refused = pin::build(wrong, std::make_shared<pin::Slot>())->verifier().judge(identity->certificate());
    EXPECT_EQ(refused, "the main POS presented an unexpected certificate (" + fp.substr(0, 16) + ")");

    // With no pin to compare, the verifier accepts the certificate and stores its fingerprint in
    // the slot, which is empty until judge() has run.
    auto [tofu, slot] = pin::trust_on_first_use();
    EXPECT_FALSE(slot->load());
    EXPECT_FALSE(tofu->verifier().judge(identity->certificate()));
    EXPECT_EQ(slot->load(), fp);
}

TEST(Link, RequestsCarryOnlyTheirOwnHeaders) {
    auto get = link::request(http::verb::get, "/health");
    EXPECT_EQ(get.method(), http::verb::get);
    EXPECT_EQ(get.target(), "/api/v1/health");
    // Host is the single header: a request without a body carries neither a content type nor a
    // length.
    EXPECT_EQ(std::distance(get.begin(), get.end()), 1);
    EXPECT_EQ(get[http::field::host], "tavlo-hub");
    EXPECT_TRUE(get.body().empty());

    auto post = link::request(http::verb::post, "/pair", nlohmann::json{{"code", "123456"}, {"kind", "kds"}});
    EXPECT_EQ(post.target(), "/api/v1/pair");
    EXPECT_EQ(post[http::field::host], "tavlo-hub");
    EXPECT_EQ(post[http::field::content_type], "application/json");
    EXPECT_EQ(post.body(), R"({"code":"123456","kind":"kds"})");
    EXPECT_EQ(post[http::field::content_length], std::to_string(post.body().size()));
}

TEST(Link, AnswersBecomeRecordsOrErrors) {
    struct Case {
        const char* name;
        http::status status;
        std::string body;
        std::string expect;  // "ok" or the error's text
        std::string code;
    };
    // A 404 whose body is not JSON still gives a status error, with an empty message and code. A
    // 200 needs both hubId and api to become a record, while name and fingerprint may be missing
    // and unknown fields such as "extra" are ignored.
    const std::vector<Case> cases = {
        {"plain 404", http::status::not_found, "nope", "the main POS answered 404: ", ""},
        {"error object", http::status::conflict, R"({"error":{"code":"pairing_code_invalid","message":"Wrong code"}})",
         "the main POS answered 409: Wrong code", "pairing_code_invalid"},
        {"no hubId", http::status::ok, R"({"api":1})", "unexpected answer from the main POS: ", ""},
        {"no api", http::status::ok, R"({"hubId":"h"})", "unexpected answer from the main POS: ", ""},
        {"no name, no fingerprint", http::status::ok, R"({"hubId":"h","api":3,"extra":[1]})", "ok", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeHub fake(dir.path(), [&](const auto&) { return answer(c.status, "application/json", c.body); });
        auto got = run(link::json<link::Health>(fake.addr(), *pin::client_config(fake.fingerprint()),
                                                link::request(http::verb::get, "/health")));
        if (c.expect == "ok") {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(got->hub_id, "h");
            EXPECT_EQ(got->api, 3u);
            EXPECT_FALSE(got->name);
            continue;
        }
        ASSERT_FALSE(got);
        // The table holds just the beginning of each error text, so whatever detail follows that
        // prefix is not compared.
        EXPECT_TRUE(got.error().to_string().starts_with(c.expect)) << got.error().to_string();
        // Only a status error has a code to compare; the answers that fail to parse are another
        // kind of error.
        if (got.error().is<link::Status>()) {
            EXPECT_EQ(got.error().as<link::Status>().code, c.code);
        }
    }
}

TEST(Link, UnreachableAndChangedCertificates) {
    const auto nowhere = closed_port();
    auto refused = run(link::probe(nowhere, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "can't reach the main POS at " + link::endpoint_text(nowhere));
    // An IPv6 address is put in brackets, so that its own colons cannot be confused with the one
    // before the port.
    EXPECT_EQ(link::endpoint_text({boost::asio::ip::make_address("fe80::1"), 7420}), "[fe80::1]:7420");

    TempDir dir;
    FakeHub fake(dir.path(), [](const auto&) {
        return answer(http::status::ok, "application/json", R"({"hubId":"h1","api":1})");
    });
    std::string wrong = fake.fingerprint();
    // The pin keeps its full length and differs in one character, so the probe fails on the
    // comparison and not on the pin's length.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    auto changed = run(link::probe(fake.addr(), wrong));
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().is<link::CertificateChanged>());
    EXPECT_EQ(changed.error().to_string(), "the main POS presented a different certificate");

    // A listener that never speaks TLS runs into the handshake's limit.
    boost::asio::io_context io;
    // Nobody calls accept() here, yet the system completes the TCP connection for a listening
    // socket. The connect therefore succeeds, and the wait of at least 3.5 s comes from the
    // handshake.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto start = std::chrono::steady_clock::now();
    auto mute = run(link::probe(silent.local_endpoint(), std::nullopt));
    ASSERT_FALSE(mute);
    EXPECT_TRUE(mute.error().is<link::Unreachable>());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

TEST(Link, ProbeTakesTheHubsFingerprintOrTheOneSeen) {
    TempDir dir;
    std::string health = R"({"hubId":"h1","name":"Bar","api":2})";
    // The handler refers to `health` itself, so assigning a new text below changes what this same
    // hub answers next.
    FakeHub fake(dir.path(), [&](const auto&) { return answer(http::status::ok, "application/json", health); });

    // The hub reports no fingerprint and no pin was given, so the result carries the one seen in
    // the handshake.
    auto seen = run(link::probe(fake.addr(), std::nullopt));
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_EQ(seen->fingerprint, fake.fingerprint());
    EXPECT_EQ(core::json::write_json(*seen),
              R"({"hubId":"h1","name":"Bar","fingerprint":")" + fake.fingerprint() + R"(","api":2})");

    // With a pin, the same answer is an error: the fingerprint has to come from the hub's report,
    // and the pin does not stand in for it.
    auto pinned = run(link::probe(fake.addr(), fake.fingerprint()));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().to_string(), "unexpected answer from the main POS: no certificate fingerprint");

    health = R"({"hubId":"h1","api":2,"fingerprint":")" + fake.fingerprint() + R"("})";
    // A pin of 20 upper-case characters passes, and the result holds the full fingerprint the hub
    // reported, not the short pin. The name missing from the answer is written as null.
    auto upper_pin = run(link::probe(fake.addr(), upper(fake.fingerprint().substr(0, 20))));
    ASSERT_TRUE(upper_pin) << upper_pin.error().to_string();
    EXPECT_EQ(core::json::write_json(*upper_pin),
              R"({"hubId":"h1","name":null,"fingerprint":")" + fake.fingerprint() + R"(","api":2})");

    // The hub's own report wins over what the handshake showed.
    health = R"({"hubId":"h1","api":2,"fingerprint":"abc"})";
    EXPECT_EQ(run(link::probe(fake.addr(), std::nullopt))->fingerprint, "abc");
}

TEST(Link, PairSendsTheCodeAndReadsTheToken) {
    TempDir dir;
    FakeHub fake(dir.path(), [](const auto&) {
        return answer(http::status::created, "application/json",
                      R"({"token":"t0k","hubId":"h1","deviceId":"d1","hubName":"Bar","other":1})");
    });
    // The quotes in the name check that it is escaped in the JSON body. The name comes before the
    // kind in the call but after it in the body.
    auto paired = run(link::pair(fake.addr(), fake.fingerprint(), "123456", "Caja \"1\"", "register"));
    ASSERT_TRUE(paired) << paired.error().to_string();
    EXPECT_EQ(paired->token, "t0k");
    EXPECT_EQ(paired->device_id, "d1");
    EXPECT_EQ(paired->hub_name, "Bar");
    // The answer names no fingerprint, and pair() leaves the field empty instead of filling in the
    // pin.
    EXPECT_FALSE(paired->fingerprint);

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method(), http::verb::post);
    EXPECT_EQ(seen[0].target(), "/api/v1/pair");
    EXPECT_EQ(seen[0][http::field::host], "tavlo-hub");
    EXPECT_EQ(seen[0].body(), R"({"code":"123456","kind":"register","name":"Caja \"1\""})");
    // Pairing is what yields the token, so the request itself must go out without an authorization
    // header.
    EXPECT_EQ(seen[0].count(http::field::authorization), 0u);

    auto short_pin = run(link::pair(fake.addr(), "abc", "123456", "x", "kds"));
    ASSERT_FALSE(short_pin);
    EXPECT_EQ(short_pin.error().to_string(), "unexpected answer from the main POS: pin at least 16 hex chars");
}

TEST(Link, OnlyAFingerprintThatMatchesThePinIsKept) {
    const std::string fp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string other = fp;
    // Turns the leading 0123 into 012f, so this fingerprint differs from the pin within its first
    // 16 characters.
    other[3] = 'f';
    struct Case {
        const char* name;
        std::optional<std::string> reported;
        std::string pin;
        std::string kept;
    };
    // A reported fingerprint is kept when it has the full 64 characters and begins with the pin,
    // ignoring case; otherwise the pin is kept as given. So a 16-character pin grows to the whole
    // fingerprint, while the 66 characters of the last case are turned down although they begin
    // with the pin.
    const std::vector<Case> cases = {
        {"the hub's own, matching the whole pin", fp, fp, fp},
        {"the hub's own, longer than a short pin", fp, fp.substr(0, 16), fp},
        {"an upper-case pin", fp, upper(fp.substr(0, 20)), fp},
        {"another one than the handshake verified", other, fp.substr(0, 16), fp.substr(0, 16)},
        {"none reported", std::nullopt, fp, fp},
        {"no fingerprint, though it begins with the pin", fp + "00", fp, fp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link::Paired answer{.token = "t", .hub_id = "h", .device_id = "d", .hub_name = {}, .fingerprint = c.reported};
        EXPECT_EQ(link::fingerprint_to_save(answer, c.pin), c.kept);
    }
}

}  // namespace
}  // namespace tavlo::client
