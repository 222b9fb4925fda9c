/*
 * Checks how a hub is linked to the online service, keeps its link and gives it up: the device
 * code flow, the stored link with its sealed token, disconnecting, stopping, and the start of the
 * push channel. The tests drive the plugin's calls and then look at the requests the fake service
 * recorded, the plugin's key-value entries and the log lines. Approval and channel run as
 * background tasks, so results are awaited with eventually() or by stepping a fake clock, which
 * has to be in place before the first connect. The token box that seals the stored token is tested
 * by itself at the end.
 */
#include "tavlo_online/plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/plugins/testing/fake_clock.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/socket.hpp"

namespace tavlo::plugins::test {
namespace {

using namespace std::chrono_literals;
using namespace tavlo_online;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;

// Distinctive enough to be searched for in the database file and the log lines, where it must not
// turn up.
constexpr const char* kToken = "hub-secret-token-5f2c";

// Both times are in seconds, while the plugin's expires_at is in milliseconds: 30 here becomes
// 30,000 there.
std::string started(const std::string& device_code, std::uint64_t interval, std::int64_t expires_in) {
    return json{{"deviceCode", device_code},
                {"userCode", "ABCD-2345"},
                {"verifyUrl", "https://online.example/connect"},
                {"interval", interval},
                {"expiresIn", expires_in}}
        .dump();
}

// The push server named is a quiet one on loopback, so that the channel the
// link starts stays connected without a word.
std::string grant(const std::string& token, unsigned short port) {
    return R"({"token":")" + token +
           R"(","restaurant":{"id":7,"name":"Casa"},"channel":"private-hub.7",)"
           R"("reverb":{"key":"k","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"scheme":"https"}})";
}

// A 400 that is no failure: it tells the approval to ask again after the interval.
Reply pending() { return answer(400, R"({"error":"authorization_pending"})"); }

class Online : public Harness {
protected:
    FakeService service;
    FakePush push;  // greets no one: a channel started by a link stays quiet
    // Has to be declared before plugin, whose initializer calls make(), which appends to this
    // list.
    std::vector<std::shared_ptr<TavloOnline>> made;  // every plugin of the test, stopped at its end
    std::shared_ptr<TavloOnline> plugin = make(service.base());
    const Ctx c = ctx("tavlo_online");

    Online() {
        set_enabled("tavlo_online", true);
        push.greeting(std::nullopt);
    }

    // Nothing of the plugin may outlive the test.
    ~Online() override {
        // The approval is cancelled first, because one granted in the meantime would start a
        // channel; stop_tasks then ends whatever channel there is.
        for (const auto& p : made) {
            run(p->cancel_connect(c));
            run(wait_all(stop_tasks(*p->shared())));
        }
    }

    // Without a data folder the plugin shares the fixture's folder and therefore its key, so it
    // can open tokens sealed by the others. Another folder means another key.
    std::shared_ptr<TavloOnline> make(const std::string& base, const std::filesystem::path& data = {}) {
        auto p = TavloOnline::make(runtime(), base, data.empty() ? dir.path() : data);
        if (!p) throw std::runtime_error(p.error().to_string());
        made.push_back(*p);
        return *p;
    }

    // value() throws when the status cannot be read, so a test that expects that failure calls
    // plugin->status itself.
    core::plugin::PluginStatus status() { return run(plugin->status(c)).value(); }
    std::optional<std::string> kv(const std::string& key) { return run(c.kv_get(key)).value(); }

    // Stores a link to `base` as an approval would.
    void link_to(const std::string& base, const std::string& token = kToken) {
        Link l{base, {7, "Casa"}, "private-hub.7", {"k", "127.0.0.1", push.port(), "https"}};
        ASSERT_TRUE(run(store_link(c, plugin->shared(), l, token)));
    }

    std::optional<Task> socket_task() {
        // The plugin's own tasks and calls may replace the handle, so it is copied under the
        // plugin's lock.
        std::lock_guard lock(plugin->shared()->socket_mutex);
        return plugin->shared()->socket_task;
    }

    bool linked() { return status().connected; }

    // The approval's waits and expiry on a clock that moves only by hand;
    // set before the first connect.
    std::shared_ptr<plugins::testing::FakeClock> fake_clock() {
        // Starts at the real time, so that timestamps taken from it stay plausible next to those
        // from the system clock.
        auto clock = std::make_shared<plugins::testing::FakeClock>(core::id::now_ms());
        plugin->shared()->clock = clock;
        return clock;
    }
    // Moves the clock on by one poll interval (a second) once the approval
    // waits, and waits for its `poll`-th poll.
    void next_poll(plugins::testing::FakeClock& clock, std::size_t poll) {
        // The clock may move only once the approval sleeps on it. Moved earlier, the second would
        // be over before the wait began, and the approval would sleep on with nobody to wake it.
        // `poll` counts the polls of the whole test, across device codes.
        ASSERT_TRUE(eventually([&] { return clock.sleeping(); }));
        clock.advance(1s);
        ASSERT_TRUE(service.wait_for("POST", "/api/hub/connect/token", poll));
    }
};

TEST_F(Online, LinksWithTheDeviceCodeFlow) {
    // The hub sends this location's name when it asks for a code. The link later carries "Casa",
    // the name the service gives back.
    exec("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
         "VALUES ('loc', 'Casa Luna', 'MXN', 2, 'America/Mexico_City', 'es', 1, 0)");
    // A leftover from an earlier link. Linking has to clear it, or these photos would count as
    // already uploaded.
    ASSERT_TRUE(run(c.kv_set("photos_sent", R"({"p1":3})")));
    // An update of an order went unsent while the hub was not linked.
    ASSERT_TRUE(run(c.kv_set("unsent_while_unlinked", "1")));
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 0, 30)));
    std::atomic<int> polls = 0;
    // Three polls lead to the link: the first is pending, the second is told to slow down, the
    // third is granted.
    service.on("POST", "/api/hub/connect/token", [&](const Recorded&) {
        switch (polls++) {
            case 0: return pending();
            case 1: return answer(400, R"({"error":"slow_down"})");
            default: return answer(200, grant(kToken, push.port()));
        }
    });

    EXPECT_EQ(status(), core::plugin::PluginStatus{});
    // connect() computes the expiry from a time between this reading and the one taken after it,
    // so the two bound expires_at without an exact match.
    const std::int64_t before = core::id::now_ms();
    auto p = run(plugin->connect(c));
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->user_code, "ABCD-2345");
    EXPECT_EQ(p->verify_url, "https://online.example/connect");
    EXPECT_GE(p->expires_at, before + 30'000);
    EXPECT_LE(p->expires_at, core::id::now_ms() + 30'000);
    EXPECT_EQ(status().pending, p);
    EXPECT_FALSE(status().connected);
    EXPECT_EQ(service.requests("POST", "/api/hub/connect").at(0).body, R"({"restaurantName":"Casa Luna"})");

    ASSERT_TRUE(eventually([&] { return linked(); }));
    // The approval task ends right after storing the link.
    EXPECT_TRUE(eventually([&] { return !status().pending; }));
    auto st = status();
    EXPECT_TRUE(st.connected);
    // The push server greets nobody, so the hub is linked but never online.
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.pending, std::nullopt);
    ASSERT_TRUE(eventually([&] { return status().health && status().health->unsent_while_unlinked; }))
        << "the owner linking again is told";
    EXPECT_EQ(lines.count("tavlo online: updates of orders taken while not linked were not sent to the service"), 1u);
    EXPECT_TRUE(eventually([&] { return !kv("unsent_while_unlinked"); })) << "said once";

    // Interval 0 means a poll every second, also after "slow_down".
    auto asked = service.requests("POST", "/api/hub/connect/token");
    ASSERT_EQ(asked.size(), 3u);
    // The gaps are measured where the requests arrive, so they may fall a little short of the full
    // second; 900 ms leaves room for that.
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i].at - asked[i - 1].at, 900ms);

    // Compared as text, so a renamed, missing or reordered field shows up. The token is no part of
    // this value; it is stored sealed under its own key.
    EXPECT_EQ(kv("link"), "{\"cloudUrl\":\"" + service.base() +
                              R"(","restaurant":{"id":7,"name":"Casa"},"channel":"private-hub.7",)"
                              R"("reverb":{"key":"k","host":"127.0.0.1","port":)" + std::to_string(push.port()) +
                              R"(,"scheme":"https"}})");
    auto sealed = kv("hub_token");
    ASSERT_TRUE(sealed);
    EXPECT_THAT(*sealed, StartsWith("v1."));
    // The plain token must appear neither in the stored value, nor anywhere in the database file,
    // nor in a log line.
    EXPECT_EQ(sealed->find(kToken), std::string::npos);
    EXPECT_EQ(file_bytes().find(kToken), std::string::npos);
    for (const auto& l : lines.all()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;

    auto back = run(link(c, plugin->shared())).value();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->token, kToken);
    EXPECT_EQ(back->link.cloud_url, service.base());
    EXPECT_EQ(back->link.reverb.port, push.port());

    // Awaited rather than checked at once, since the hub can read as linked before this entry is
    // gone.
    EXPECT_TRUE(eventually([&] { return !kv("photos_sent"); }));
    auto task = socket_task();
    ASSERT_TRUE(task);
    EXPECT_FALSE(task->finished());
    EXPECT_TRUE(plugin->shared()->menu_requested.load());

    // The same hub started again (same folder, so the same key) is still linked.
    auto again = make(service.base());
    auto reread = run(link(c, again->shared())).value();
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->token, kToken);
}

TEST_F(Online, AnExpiredCodeEndsTheWaitSilently) {
    auto clock = fake_clock();
    // With a poll every second and a code valid for two, the first poll comes one second before
    // the end and the second just as the code lapses.
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 1, 2)));
    service.reply("POST", "/api/hub/connect/token", pending());
    ASSERT_TRUE(run(plugin->connect(c)));
    EXPECT_TRUE(status().pending);
    // The handle is taken while the approval is pending, so that its end can be seen after the
    // status has dropped it.
    auto approval = plugin->approval_task();
    ASSERT_TRUE(approval);
    // A poll a second; the code lapses with the second, and the wait ends.
    next_poll(*clock, 1);
    EXPECT_TRUE(status().pending);
    next_poll(*clock, 2);
    ASSERT_TRUE(eventually([&] { return approval->finished(); }));
    // Final, because the finished task can send no third poll.
    EXPECT_EQ(service.requests("POST", "/api/hub/connect/token").size(), 2u);
    EXPECT_FALSE(status().pending);
    EXPECT_FALSE(linked());
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());
}

TEST_F(Online, ARefusalIsReportedAndChangesNothing) {
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 1, 60)));
    // Unlike "authorization_pending", this error ends the approval at the first poll.
    service.reply("POST", "/api/hub/connect/token", answer(400, R"({"error":"access_denied"})"));
    ASSERT_TRUE(run(plugin->connect(c)));
    EXPECT_TRUE(eventually([&] { return lines.count("tavlo online: connection refused (access_denied)") == 1; }));
    EXPECT_TRUE(eventually([&] { return !status().pending; }));
    EXPECT_FALSE(linked());
    EXPECT_EQ(kv("hub_token"), std::nullopt);
}

TEST_F(Online, FailedPollsAreReportedAndTheWaitGoesOn) {
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 1, 60)));
    std::atomic<int> polls = 0;
    // The first poll fails with a 500, the second brings the grant. Only the failure is logged,
    // and it does not end the approval.
    service.on("POST", "/api/hub/connect/token",
               [&](const Recorded&) { return polls++ == 0 ? answer(500) : answer(200, grant(kToken, push.port())); });
    ASSERT_TRUE(run(plugin->connect(c)));
    ASSERT_TRUE(eventually([&] { return linked(); }));
    EXPECT_EQ(lines.count("tavlo online: waiting for approval: cloud: connect answered 500 Internal Server Error"), 1u);
}

TEST_F(Online, ASecondConnectAbandonsTheFirst) {
    auto clock = fake_clock();
    std::atomic<int> starts = 0;
    service.on("POST", "/api/hub/connect",
               [&](const Recorded&) { return answer(200, started(starts++ == 0 ? "dev-A" : "dev-B", 1, 60)); });
    // The answer depends on the device code: dev-A stays pending for good, so a link can only come
    // from dev-B.
    service.on("POST", "/api/hub/connect/token", [&](const Recorded& r) {
        return json::parse(r.body)["deviceCode"] == "dev-B" ? answer(200, grant("tok-B", push.port())) : pending();
    });
    ASSERT_TRUE(run(plugin->connect(c)));
    auto abandoned = plugin->approval_task();
    ASSERT_TRUE(abandoned);
    next_poll(*clock, 1);
    ASSERT_TRUE(run(plugin->connect(c)));
    // The first approval has ended before the second began: it polls no more.
    EXPECT_TRUE(abandoned->finished());
    // Poll 1 was dev-A's, so the second poll overall is the first for dev-B.
    next_poll(*clock, 2);
    ASSERT_TRUE(eventually([&] { return linked(); }));
    EXPECT_EQ(run(link(c, plugin->shared())).value()->token, "tok-B");
    std::size_t first = 0;
    // Adds one for each poll that still carried dev-A; only the one made before the second connect
    // may be there.
    for (const auto& r : service.requests("POST", "/api/hub/connect/token"))
        first += json::parse(r.body)["deviceCode"] == "dev-A";
    EXPECT_EQ(first, 1u);
}

TEST_F(Online, CancellingStopsThePolls) {
    auto clock = fake_clock();
    ASSERT_TRUE(run(plugin->cancel_connect(c)));  // nothing pending
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 1, 60)));
    service.reply("POST", "/api/hub/connect/token", pending());
    ASSERT_TRUE(run(plugin->connect(c)));
    auto approval = plugin->approval_task();
    ASSERT_TRUE(approval);
    next_poll(*clock, 1);
    ASSERT_TRUE(run(plugin->cancel_connect(c)));
    EXPECT_EQ(status().pending, std::nullopt);
    // The cancel waited for the approval's end: nothing is left to poll.
    EXPECT_TRUE(approval->finished());
    // Nobody is left waiting on the clock, so moving it could not bring another poll.
    EXPECT_FALSE(clock->sleeping());
    EXPECT_EQ(service.requests("POST", "/api/hub/connect/token").size(), 1u);
}

TEST_F(Online, AConnectThatCannotStartHoldsNothing) {
    service.reply("POST", "/api/hub/connect", answer(503));
    auto down = run(plugin->connect(c));
    ASSERT_FALSE(down);
    // The error names the path and the status, and no pending approval is left behind.
    EXPECT_EQ(down.error().to_string(), "cloud: /api/hub/connect answered 503 Service Unavailable");
    EXPECT_EQ(status().pending, std::nullopt);

    // No location yet: the restaurant's name is null.
    EXPECT_EQ(service.requests("POST", "/api/hub/connect").at(0).body, R"({"restaurantName":null})");

    // Making the plugin with this address succeeds; it is connect() that refuses it.
    auto cleartext = make("http://online.example");
    auto refused = run(cleartext->connect(c));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::cloud);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("must be https"));
}

// Goes through what can be stored. Link and token together, sealed with this hub's key, read as
// linked. If either is missing or the token does not open, the hub reads as not linked. A link
// that cannot be parsed is an error instead.
TEST_F(Online, ReadingTheStoredLink) {
    EXPECT_EQ(run(link(c, plugin->shared())).value(), std::nullopt);
    ASSERT_TRUE(run(forget(c)));  // never linked

    link_to(service.base());
    ASSERT_TRUE(run(link(c, plugin->shared())).value());

    // A database restored onto a hub without this key reads as not linked.
    TempDir elsewhere;
    auto stranger = make(service.base(), elsewhere.path());
    EXPECT_EQ(run(link(c, stranger->shared())).value(), std::nullopt);

    const std::string good = *kv("link");
    // Valid JSON that lacks the push server's settings; the error names the missing field.
    ASSERT_TRUE(run(c.kv_set("link", R"({"cloudUrl":"x","restaurant":{"id":1,"name":"n"},"channel":"c"})")));
    auto broken = run(link(c, plugin->shared()));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), Error::Kind::other);
    EXPECT_THAT(broken.error().to_string(), HasSubstr("reverb"));
    // The status fails as well, rather than presenting a damaged link as "not connected".
    auto bad_status = run(plugin->status(c));
    EXPECT_FALSE(bad_status);

    ASSERT_TRUE(run(c.kv_set("link", good)));
    // Each half is removed in turn: first a link without its token, then a token without its link.
    ASSERT_TRUE(run(c.kv_delete("hub_token")));
    EXPECT_EQ(run(link(c, plugin->shared())).value(), std::nullopt);
    link_to(service.base());
    ASSERT_TRUE(run(c.kv_delete("link")));
    EXPECT_EQ(run(link(c, plugin->shared())).value(), std::nullopt);
}

TEST_F(Online, DisconnectForgetsTheLinkBeforeTheChannelStops) {
    link_to(service.base());
    ASSERT_TRUE(run(c.kv_set("photos_sent", "{}")));
    ensure_socket(plugin->shared(), c);
    auto channel = socket_task();
    ASSERT_TRUE(channel);
    Reply slow = answer(204, "");
    // Holds the service's answer back long enough to look at the hub in the middle of the
    // disconnect.
    slow.delay = 1500ms;
    service.reply("DELETE", "/api/hub/connection", slow);

    // Spawned instead of run, because run() would block this thread until the disconnect was over.
    auto done = asio::co_spawn(io, plugin->disconnect(c), asio::use_future);
    ASSERT_TRUE(service.wait_for("DELETE", "/api/hub/connection"));
    // While the service is still being told, the hub is already unlinked and
    // a channel started now ends at once.
    EXPECT_EQ(kv("hub_token"), std::nullopt);
    EXPECT_EQ(kv("link"), std::nullopt);
    EXPECT_EQ(kv("photos_sent"), std::nullopt);
    // Checked without waiting: the channel has to be finished before the service is even asked.
    EXPECT_TRUE(channel->finished());
    ensure_socket(plugin->shared(), c);
    EXPECT_TRUE(eventually([&] { return socket_task()->finished(); }));

    auto r = done.get();
    ASSERT_TRUE(r) << r.error().to_string();
    // The token was already gone from the store when the request arrived, so disconnect must have
    // read it before forgetting the link.
    EXPECT_EQ(service.requests("DELETE", "/api/hub/connection").at(0).headers["authorization"],
              std::string("Bearer ") + kToken);
    EXPECT_FALSE(linked());
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());
}

TEST_F(Online, DisconnectUnlinksAlsoWhenTheServiceIsAway) {
    ASSERT_TRUE(run(plugin->disconnect(c)));  // not linked: nobody is asked
    EXPECT_TRUE(service.requests().empty());

    // The fake service is destroyed when the lambda returns, which leaves an address where nobody
    // listens.
    const auto closed = [] {
        FakeService gone;
        return gone.base();
    }();
    link_to(closed);
    auto r = run(plugin->disconnect(c));
    ASSERT_TRUE(r) << r.error().to_string();
    // The failed request is written to the log once, while the disconnect itself succeeds.
    EXPECT_EQ(lines.starting("tavlo online: disconnect: cloud: "), 1u);
    EXPECT_FALSE(linked());
    EXPECT_EQ(kv("hub_token"), std::nullopt);
}

TEST_F(Online, StopEndsTheWorkWithinThreeSecondsAndKeepsTheLink) {
    link_to(service.base());
    ensure_socket(plugin->shared(), c);
    service.reply("POST", "/api/hub/connect", answer(200, started("dev-A", 1, 60)));
    service.reply("POST", "/api/hub/connect/token", pending());
    ASSERT_TRUE(run(plugin->connect(c)));
    Reply hang = answer(204, "");
    // Far longer than stop may take, so the last heartbeat has to be cut off.
    hang.delay = 10s;
    service.reply("POST", "/api/hub/heartbeat", hang);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(plugin->stop(c)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that stop does give the heartbeat its time; the upper one leaves room
    // for the rest of the shutdown.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    ASSERT_EQ(service.requests("POST", "/api/hub/heartbeat").size(), 1u);
    EXPECT_EQ(service.requests("POST", "/api/hub/heartbeat")[0].body, R"({"online":false})");
    // The handle is cleared, not merely finished, while the stored link stays for the next start.
    EXPECT_TRUE(socket_task() == std::nullopt);
    auto st = status();
    EXPECT_TRUE(st.connected);
    EXPECT_FALSE(st.online);
    EXPECT_EQ(st.pending, std::nullopt);
}

TEST_F(Online, StopCutsAnUpgradeThePushServerNeverAnswers) {
    FakeService mute;
    // The upgrade request arrives but gets no answer for ten seconds, so the channel hangs in its
    // handshake.
    Reply never = answer(101, "");
    never.delay = 10s;
    mute.reply("GET", "/app/k", never);
    Link l{service.base(), {7, "Casa"}, "private-hub.7", {"k", "127.0.0.1", mute.port(), "https"}};
    ASSERT_TRUE(run(store_link(c, plugin->shared(), l, kToken)));
    ensure_socket(plugin->shared(), c);
    // Without this wait, stop could come before the channel had sent its request, and the hanging
    // upgrade would not be met.
    ASSERT_TRUE(mute.wait_for("GET", "/app/k"));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(plugin->stop(c)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_TRUE(socket_task() == std::nullopt);
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());
}

TEST_F(Online, TheChannelStartsOnceAndOnlyForASwitchedOnLinkedHub) {
    link_to(service.base());
    ensure_socket(plugin->shared(), c);
    ensure_socket(plugin->shared(), c);
    auto first = socket_task();
    ASSERT_TRUE(first);
    // Gives a channel that would end right after its start the time to do so.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(first->finished());
    ensure_socket(plugin->shared(), c);
    EXPECT_FALSE(socket_task()->finished());

    // The running channel has to go first, since ensure_socket leaves a live one alone. The next
    // call then starts a new task, which finds the plugin switched off.
    run(wait_all(stop_tasks(*plugin->shared())));
    set_enabled("tavlo_online", false);
    // Set by hand to show that a channel which ends at once still resets the flag.
    plugin->shared()->online.store(true);
    ensure_socket(plugin->shared(), c);
    EXPECT_TRUE(eventually([&] { return socket_task()->finished(); }));
    EXPECT_FALSE(plugin->shared()->online.load());
}

TEST_F(Online, TheServiceAddressAndTheKeyFile) {
    // The environment belongs to the whole process, so the value found here is put back for the
    // tests that follow.
    const char* saved = std::getenv("TAVLO_ONLINE_URL");
    const std::optional<std::string> keep_env = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("TAVLO_ONLINE_URL");
    EXPECT_EQ(configured_url(), "https://online.tavlo.invalid");
    ::setenv("TAVLO_ONLINE_URL", " http://anything at all/ ", 1);
    // A value that is set is taken as it stands: spaces and the trailing slash are kept.
    EXPECT_EQ(configured_url(), " http://anything at all/ ");
    ::setenv("TAVLO_ONLINE_URL", "https://bad\xff", 1);
    // The byte 0xFF never occurs in valid UTF-8; such a value counts as not set, and the default
    // address is used.
    EXPECT_EQ(configured_url(), "https://online.tavlo.invalid");
    if (keep_env) ::setenv("TAVLO_ONLINE_URL", keep_env->c_str(), 1);
    else ::unsetenv("TAVLO_ONLINE_URL");

    struct stat st {};
    // The fixture's plugin created this file when it was made. Only its owner may read or write
    // it.
    ASSERT_EQ(::stat((dir.path() / "tavlo-online.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TempDir broken;
    // An unreadable key file is an error rather than a reason to write a new key, which could not
    // open tokens sealed with the old one.
    std::ofstream(broken.path() / "tavlo-online.key") << "not a key\n";
    auto refused = TavloOnline::make(runtime(), service.base(), broken.path());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("holds no valid key"));
}

}  // namespace
}  // namespace tavlo::plugins::test

namespace tavlo::plugins::test {
namespace {

TEST(TokenBox, SealedTextsOpenOnlyWithTheirKeyAndLabel) {
    TempDir a;
    TempDir b;
    // The first call creates the key file in the folder and the second reads it, so box and same
    // share a key. The box from the other folder has its own.
    auto box = tavlo_online::TokenBox::load_or_create(a.path()).value();
    auto same = tavlo_online::TokenBox::load_or_create(a.path()).value();
    auto other = tavlo_online::TokenBox::load_or_create(b.path()).value();

    const auto one = box.seal("secret", "label").value();
    const auto two = box.seal("secret", "label").value();
    EXPECT_NE(one, two);  // a fresh nonce each time
    EXPECT_EQ(one.find("secret"), std::string::npos);
    EXPECT_EQ(box.open(one, "label"), "secret");
    EXPECT_EQ(same.open(two, "label"), "secret");
    EXPECT_EQ(box.open(box.seal("", "label").value(), "label"), "");

    EXPECT_EQ(other.open(one, "label"), std::nullopt);
    // The label is bound to the sealed text: the right key with another label opens nothing.
    EXPECT_EQ(box.open(one, "other label"), std::nullopt);
    std::string flipped = one;
    // Picks a character that differs from the last one whatever that is: '0' becomes '1', and
    // anything else becomes '0'.
    flipped[flipped.size() - 1] = flipped.back() == '0' ? '1' : '0';
    EXPECT_EQ(box.open(flipped, "label"), std::nullopt);
    // Damaged input yields no value instead of an exception: a missing prefix, nothing after the
    // prefix, a body that does not decode, or a text cut short.
    for (const std::string& bad : std::vector<std::string>{"", "secret", "v1.", "v1.zz", one.substr(0, 20)}) {
        EXPECT_EQ(box.open(bad, "label"), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace tavlo::plugins::test
