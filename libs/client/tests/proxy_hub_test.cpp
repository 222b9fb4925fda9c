/*
 * Runs the client's proxy against a real hub on the LAN fixture, where the fake hub of other tests
 * could hide a disagreement between the two. Each test pairs a device, gives its token and the
 * hub's fingerprint to a Station, and then acts as the window, which knows only the local token.
 * Requests and feed messages thus cross both programs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "feed.hpp"
#include "lan_fixture.hpp"
#include "run.hpp"
#include "station.hpp"
#include "tavlo/client/link.hpp"
#include "tavlo/hub/realtime.hpp"

namespace tavlo::client {
namespace {

using testing::Feed;
using testing::Station;
using hub::testing::Client;
using hub::testing::Reply;
namespace http = boost::beast::http;
using Method = hub::Method;

// The proxy in front of a real hub.
class ProxyToHub : public hub::testing::LanHubTest {};

TEST_F(ProxyToHub, TheWindowReachesTheHubAsThePairedDevice) {
    const std::string token = pair_device("d1", "kds");
    Station station("h", lan_addr(), hub().fingerprint.value(), token);
    Reply me = station.client().send(Method::get, "/api/v1/devices/me", "", station.auth());
    EXPECT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(me.json()["id"], "d1");

    // An answer to HEAD has no body: the connection goes on at once.
    Client window = station.client();
    // A proxy that waited for the body announced by a HEAD answer's headers would hang here, or
    // spoil the next answer on this connection.
    Reply head = window.send(Method::head, "/api/v1/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
    Reply after = window.send(Method::get, "/api/v1/health");
    EXPECT_EQ(after.status, 200u);
    EXPECT_TRUE(after.json().contains("hubId")) << after.body;

    auto identity = testing::run(link::probe(lan_addr(), hub().fingerprint));
    ASSERT_TRUE(identity) << identity.error().to_string();
    EXPECT_EQ(identity->fingerprint, *hub().fingerprint);
    EXPECT_EQ(station.client().send(Method::get, "/api/v1/health").json()["hubId"], identity->hub_id);
}

TEST_F(ProxyToHub, TheWindowsPingsKeepItsFeedAlive) {
    // Set before the feed opens. The short limit lets the test outlast it quickly.
    hub::realtime::of(hub().state())->set_settings({.idle_timeout = std::chrono::milliseconds(1500), .clock = {}});
    const std::string token = pair_device("d1", "register");
    Station station("h", lan_addr(), hub().fingerprint.value(), token);
    Feed feed(station.running().local_addr);
    feed.send(R"({"type":"hello","token":")" + station.running().token + R"("})");
    EXPECT_EQ(nlohmann::json::parse(feed.read())["type"], "welcome");
    // Only protocol pings for twice the hub's idle time.
    for (int i = 0; i < 10; ++i) {
        // Ten gaps of 300 ms make 3000 ms, while each alone stays well below the limit of 1500 ms.
        feed.ping("");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The answer shows that the feed still works in both directions.
    feed.send(R"({"type":"ping"})");
    EXPECT_EQ(feed.read(), R"({"type":"pong"})");
}

}  // namespace
}  // namespace tavlo::client
