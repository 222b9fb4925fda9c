// The plugin routes over HTTP: the owner's switch, the link to the cloud
// account, and who may do either.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "hub_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;

// A loopback port that nothing listens on: bound once, then released.
std::uint16_t closed_port() {
    // Port 0 lets the system pick a free port. Closing the acceptor before returning means that a
    // later connection is refused at once instead of waiting for a timeout.
    boost::asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto port = a.local_endpoint().port();
    a.close();
    return port;
}

// Runs a hub whose online service can't be reached, with an owner already signed in, so each test
// sees only what the hub does by itself.
class PluginRoutes : public testing::HubTest {
protected:
    // The variables are set before the base class configures the hub. The no_proxy entry keeps a
    // proxy on the test machine from answering in place of the closed port.
    void configure(HubConfig& config) override {
        // The service is unreachable: nothing listens there.
        ::setenv("TAVLO_ONLINE_URL", ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
        ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
        testing::HubTest::configure(config);
    }
    // The order matters: the service address may be cleared only after the base set-up has
    // finished with it, and signing in needs the store which that set-up opens. Clearing it keeps
    // the dead address from leaking into other tests in the same process.
    void SetUp() override {
        testing::HubTest::SetUp();
        ::unsetenv("TAVLO_ONLINE_URL");
        owner_ = signed_in("owner");
    }

    // Writes the member and the session straight into the store, so no PIN is ever checked and the
    // placeholder hash is enough. The checks are EXPECT because an ASSERT can't be used in a
    // function that returns a value.
    std::string signed_in(const std::string& role) {
        auto id = core::id::new_id();
        auto r = store::Db(store()).with([&](store::Connection& c) {
            return c.execute(
                "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES (?, ?, 'x', ?, 1, 1)", id,
                "Member " + role, role);
        });
        EXPECT_TRUE(r);
        auto token = core::id::new_id();
        EXPECT_TRUE(store::transact(store(), [&](store::Tx tx) {
            // The store gets only the hash, while the caller keeps the plain token to send as a
            // header. The session lasts 43,200,000 ms, which is twelve hours.
            return store::staff::create_session(tx, id, net::hash_token(token), core::id::now_ms() + 43'200'000);
        }));
        return token;
    }

    // A new idempotency key for each call makes two equal requests count as two, not as a repeat
    // of the first.
    testing::Headers as(const std::string& session) {
        return {{"x-staff-session", session}, {"idempotency-key", core::id::new_id()}};
    }
    testing::Reply patch(const std::string& id, const std::string& body, const std::string& session) {
        return call(Method::patch, "/plugins/" + id, body, as(session));
    }
    testing::Reply send(Method m, const std::string& path, const std::string& session) {
        return call(m, path, std::nullopt, as(session));
    }

    std::string owner_;
};

// The expected state both for a plugin that was never switched on and for one switched off again.
const json kOff = {{"id", "tavlo_online"}, {"enabled", false}, {"connected", false}, {"online", false},
                   {"pending", nullptr}, {"health", nullptr}};

TEST_F(PluginRoutes, ANewHubListsTheOnlinePluginOffAndWritesNothing) {
    auto r = send(Method::get, "/plugins", owner_);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json(), json::array({kOff}));
    // Comparing parsed JSON ignores the order of keys, so the raw text is compared as well to fix
    // the order that clients receive.
    EXPECT_EQ(r.body, R"([{"id":"tavlo_online","enabled":false,"connected":false,"online":false,"pending":null,"health":null}])");
    auto row = store::plugins::get(store::Db(store()), "tavlo_online");
    // Two layers: the first check says that the read worked, the second that it found no row.
    // Listing shows the plugin with default values and doesn't store them.
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

TEST_F(PluginRoutes, OnlyTheOwnerAndBodyErrorsComeFirst) {
    const auto cashier = signed_in("cashier");
    const auto manager = signed_in("manager");
    // Without a staff session the answer is 401 with its own code, which differs from the 403 for
    // a member who lacks the permission.
    auto none = call(Method::get, "/plugins");
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.json()["error"]["code"], "staff_session_required");

    struct Case {
        Method method;
        std::string path;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {Method::get, "/plugins", std::nullopt},
        {Method::patch, "/plugins/tavlo_online", R"({"enabled":true})"},
        {Method::post, "/plugins/tavlo_online/connect", std::nullopt},
        {Method::delete_, "/plugins/tavlo_online/connect", std::nullopt},
        {Method::post, "/plugins/tavlo_online/disconnect", std::nullopt},
        // The permission is checked before the plugin is looked up.
        {Method::post, "/plugins/nope/connect", std::nullopt},
    };
    // Two roles times six requests. The manager is refused just like the cashier, since these
    // routes ask for manage_settings.
    for (const auto& who : {cashier, manager}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            auto r = call(c.method, c.path, c.body, as(who));
            EXPECT_EQ(r.status, 403u) << r.body;
            EXPECT_EQ(r.json()["error"]["code"], "forbidden");
            EXPECT_EQ(r.json()["error"]["details"], json({{"permission", "manage_settings"}}));
        }
    }

    // A refused body wins over the missing permission; extra keys are fine.
    for (const std::string body : {R"({"enabled":"yes"})", "{}"}) {
        SCOPED_TRACE(body);
        auto r = patch("tavlo_online", body, cashier);
        // The cashier may not switch plugins at all, yet gets 422 and not 403, because the body is
        // read before the permission is checked.
        EXPECT_EQ(r.status, 422u) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], "invalid_body");
    }
    auto before = store::events::latest_seq(store::Db(store()));
    EXPECT_EQ(patch("tavlo_online", R"({"enabled":true,"colour":"red"})", owner_).status, 200u);
    // Nothing was switched by the refused requests; the owner's one event.
    auto after = store::events::latest_seq(store::Db(store()));
    ASSERT_TRUE(before && after);
    EXPECT_EQ(*after, *before + 1);
}

TEST_F(PluginRoutes, SwitchingOnAndOffKeepsTheCursorAndAppendsEachTime) {
    // Plugin ids are matched with their case, so the upper-case form is an unknown plugin.
    auto upper = patch("TAVLO_ONLINE", R"({"enabled":true})", owner_);
    EXPECT_EQ(upper.status, 404u);
    EXPECT_EQ(upper.body, R"({"error":{"code":"not_found","message":"No such plugin"}})");

    auto before = store::events::latest_seq(store::Db(store()));
    ASSERT_TRUE(before);
    auto on = patch("tavlo_online", R"({"enabled":true})", owner_);
    ASSERT_EQ(on.status, 200u) << on.body;
    // Starts from the off state and changes one field, so switching on must leave the link,
    // pending and health fields as they were.
    json expected = kOff;
    expected["enabled"] = true;
    EXPECT_EQ(on.json(), expected);
    // The plugin never sees the history before it: the cursor starts at the
    // switch. The plugin loop may already have handed it the switch's own
    // event, so it may stand one further.
    auto cursor = store::plugins::cursor(store::Db(store()), "tavlo_online");
    // The first test is for a read that worked, the second for a cursor that is set. Both must
    // hold before the double dereference below.
    ASSERT_TRUE(cursor && *cursor);
    EXPECT_GE(**cursor, *before);
    EXPECT_LE(**cursor, *before + 1);

    // Switching off keeps the cursor where the loop left it.
    auto off = patch("tavlo_online", R"({"enabled":false})", owner_);
    ASSERT_EQ(off.status, 200u) << off.body;
    EXPECT_EQ(off.json(), kOff);
    auto again = store::plugins::cursor(store::Db(store()), "tavlo_online");
    ASSERT_TRUE(again && *again);
    EXPECT_GE(**again, **cursor);
    // If the log stood at 10 before the switch, switching on appends 11 and switching off 12. The
    // cursor may therefore be at 10 or 11 after the first, and never goes back or passes 12 after
    // the second.
    EXPECT_LE(**again, *before + 2);

    auto listed = send(Method::get, "/plugins", owner_);
    EXPECT_EQ(listed.json(), json::array({kOff}));
    // Each PATCH appended its own event.
    auto now = store::events::latest_seq(store::Db(store()));
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, *before + 2);
}

TEST_F(PluginRoutes, ConnectNeedsTheSwitchAndAnUnreachableServiceIs502) {
    auto missing = send(Method::post, "/plugins/nope/connect", owner_);
    EXPECT_EQ(missing.status, 404u);

    // Nothing has been stored for the plugin yet. The request further down repeats this with a
    // stored "off", and both must count as disabled.
    auto never = send(Method::post, "/plugins/tavlo_online/connect", owner_);
    EXPECT_EQ(never.status, 409u);
    EXPECT_EQ(never.body, R"({"error":{"code":"plugin_disabled","message":"Turn the plugin on first"}})");
    ASSERT_EQ(patch("tavlo_online", R"({"enabled":false})", owner_).status, 200u);
    EXPECT_EQ(send(Method::post, "/plugins/tavlo_online/connect", owner_).status, 409u);

    ASSERT_EQ(patch("tavlo_online", R"({"enabled":true})", owner_).status, 200u);
    ::testing::internal::CaptureStderr();
    // Only this request runs while the error stream is captured, so the log line found below comes
    // from the time of the failed connection.
    auto down = send(Method::post, "/plugins/tavlo_online/connect", owner_);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(down.status, 502u) << down.body;
    EXPECT_EQ(down.json()["error"]["code"], "plugin_cloud_unreachable");
    EXPECT_NE(err.find("plugin cloud error: "), std::string::npos) << err;

    // The hub goes on serving, and nothing waits.
    auto listed = send(Method::get, "/plugins", owner_);
    ASSERT_EQ(listed.status, 200u);
    // A failed start must leave no half-made link behind, or the owner would see a connection
    // waiting that can never finish.
    EXPECT_TRUE(listed.json()[0]["pending"].is_null());
}

TEST_F(PluginRoutes, CancelAndDisconnectWorkWhetherOnOrOff) {
    // There is no link attempt to cancel and the plugin was never switched on, yet this succeeds,
    // so a client may cancel without looking at the state first.
    auto cancel = send(Method::delete_, "/plugins/tavlo_online/connect", owner_);
    EXPECT_EQ(cancel.status, 204u);
    EXPECT_TRUE(cancel.body.empty());
    EXPECT_EQ(send(Method::delete_, "/plugins/nope/connect", owner_).status, 404u);

    auto unlinked = send(Method::post, "/plugins/tavlo_online/disconnect", owner_);
    ASSERT_EQ(unlinked.status, 200u) << unlinked.body;
    // Disconnecting without a link is no error either: it answers with the plugin's state,
    // unchanged. An unknown id still gives 404 on both routes.
    EXPECT_EQ(unlinked.json(), kOff);
    EXPECT_EQ(send(Method::post, "/plugins/nope/disconnect", owner_).status, 404u);
}

}  // namespace
}  // namespace tavlo::hub
