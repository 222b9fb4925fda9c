/*
 * Runs a complete desktop application in a temporary folder and checks how its hub or station
 * starts, refuses, fails and stops. A test prepares the folder, often with a role file, then
 * creates a Desktop on it and speaks to it through named commands whose replies are JSON text.
 * State passes from one launch to the next through the folder, so TempDir is declared before
 * Desktop and outlives it. Whether a hub runs is judged from outside, by connecting to the port in
 * the endpoint URL. Tests that search the log for a start-up message mostly stop the application
 * first.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>
#include <regex>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "tavlo/app/hub.hpp"
#include "tavlo/app/role.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::Client;
using ::tavlo::hub::testing::TempDir;

// Host and port of "http://127.0.0.1:PORT/api/v1".
hub::tcp::endpoint endpoint_of(const std::string& url) {
    // The match results point into url, so they are used before the function returns, while the
    // argument is still alive.
    std::smatch m;
    const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/api/v1$)");
    // An exception rather than an assertion, because the function must return a value; GoogleTest
    // reports it as a failure of the running test.
    if (!std::regex_match(url, m, re)) throw std::runtime_error("not a local endpoint: " + url);
    return {boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(m[1]))};
}

// Tells whether something listens at the address. It connects and sends nothing; the error code
// keeps a refused connection from throwing, and the socket closes on return.
bool accepts(const hub::tcp::endpoint& at) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(at, ec);
    return !ec;
}

const std::regex kToken("^[0-9a-f]{64}$");

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would be thrown in the caller, while the argument of spawn is evaluated, and not inside the
// task.
boost::asio::awaitable<void> boom() {
    throw std::runtime_error("index out of range");
    co_return;
}

TEST(Lifecycle, FirstLaunchWaitsUntilBecomeHubStartsTheHub) {
    TempDir dir;
    Desktop d(dir.path());
    EXPECT_EQ(d.call("get_device").json, R"({"role":"unset"})");
    // Asked before a role exists, so the call must stay open; the same future is expected to be
    // answered once become_hub has run.
    auto endpoint = d.call_async("get_hub_endpoint");
    // A timeout is the wanted result here: an early answer, even an error, would fail the test.
    EXPECT_EQ(endpoint.wait_for(300ms), std::future_status::timeout);
    // Asking for the device and waiting for the endpoint must not write a role.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json"));

    auto became = d.call("become_hub");
    ASSERT_TRUE(became.ok) << became.json;
    EXPECT_EQ(became.json, "null");
    ASSERT_EQ(endpoint.wait_for(20s), std::future_status::ready);
    auto reply = endpoint.get();
    ASSERT_TRUE(reply.ok) << reply.json;
    auto e = nlohmann::json::parse(reply.json);
    // Checked on the raw text, because the parsed object sorts its keys and would put token before
    // url whatever the hub sent.
    EXPECT_EQ(reply.json.find("{\"url\":"), 0u) << "url comes first";
    const std::string url = e["url"];
    const std::string token = e["token"];
    EXPECT_TRUE(std::regex_match(token, kToken));
    // The exact bytes: two spaces of indentation and no newline at the end.
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"role\": \"hub\"\n}");
    EXPECT_EQ(d.call("get_device").json, R"({"role":"hub"})");

    // The window's token opens the protected routes of the local listener.
    Client c(endpoint_of(url));
    auto me = c.send(::tavlo::hub::Method::get, "/api/v1/devices/me", {}, {{"authorization", "Bearer " + token}});
    EXPECT_EQ(me.status, 200u) << me.body;
    auto refused = c.send(::tavlo::hub::Method::get, "/api/v1/devices/me", {}, {{"authorization", "Bearer " + std::string(64, '0')}});
    EXPECT_EQ(refused.status, 401u);

    // The role is set for this process now.
    auto again = d.call("become_hub");
    // Refused although the same role is asked for again: the rule is one choice, not one kind of
    // role.
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.json, R"({"code":"role_already_set","message":"This device already has a role. Unpair it first."})");
    auto leave = d.call("leave_hub");
    EXPECT_FALSE(leave.ok);
    EXPECT_EQ(leave.json, R"({"code":"not_a_terminal","message":"Only a paired device can be unpaired."})");

    // Warn and above only: the Info lines of the start are not written.
    d.stop();
    // Read after the stop, so that lines written during the shutdown are covered as well.
    const std::string log = log_text(dir.path());
    EXPECT_EQ(log.find("first launch"), std::string::npos) << log;
    EXPECT_EQ(log.find("API on"), std::string::npos) << log;
    EXPECT_FALSE(accepts(endpoint_of(url))) << "the exit stopped the hub";
}

TEST(Lifecycle, SavedHubStartsAtLaunchAndANewStartGivesANewPortAndToken) {
    TempDir dir;
    std::string first_url, first_token;
    {
        // The first Desktop is destroyed at the end of this block, before the second one opens the
        // folder; two hubs at once on one folder are refused.
        Desktop d(dir.path());
        ASSERT_TRUE(d.call("become_hub").ok);
        auto e = d.value("get_hub_endpoint");
        first_url = e["url"];
        first_token = e["token"];
    }
    Desktop d(dir.path());
    auto e = d.value("get_hub_endpoint");
    // The token belongs to one start and not to the saved role, so a window must ask again after
    // each launch.
    EXPECT_NE(e["token"], first_token);
    EXPECT_EQ(d.call("get_device").json, R"({"role":"hub"})");
    EXPECT_TRUE(accepts(endpoint_of(e["url"])));
}

TEST(Lifecycle, ASecondHubOnTheFolderFailsItsStartAndLeavesTheFirstOneAlone) {
    TempDir dir;
    auto settings = quiet_settings();
    settings.publish_endpoint = true;
    Desktop first(dir.path(), settings);
    ASSERT_TRUE(first.call("become_hub").ok);
    const auto running = first.value("get_hub_endpoint");
    // Kept as raw bytes, to notice a rewrite as well as a removal.
    const std::string published = read_file(dir.path() / hub::kEndpointFile);
    {
        // The block ends before the file is compared, so the exit of the failed hub is tested too:
        // it must not remove an endpoint that it did not publish.
        Desktop second(dir.path(), settings);
        auto e = second.call("get_hub_endpoint");
        EXPECT_FALSE(e.ok);
        // A failed start is answered with a bare JSON string, hence the escaped quotes, while
        // refused role commands answer an object with code and message.
        EXPECT_EQ(e.json, "\"a tavlo hub is already running on the data folder " + dir.path().string() + "\"");
    }
    EXPECT_EQ(read_file(dir.path() / hub::kEndpointFile), published) << "the first hub's endpoint stays published";
    EXPECT_TRUE(accepts(endpoint_of(running["url"])));
}

// The start-up task can get its turn after a role command (a slow start, a
// quick page): it must not start the chosen role again.
TEST(Lifecycle, AStartupTaskAfterARoleCommandLeavesItsHubAlone) {
    TempDir dir;
    Desktop d(dir.path());
    ASSERT_TRUE(d.call("become_hub").ok);
    const auto first = d.value("get_hub_endpoint");
    auto state = d.app().state<hub::HubState>();
    ASSERT_TRUE(state);
    // Cleared by hand so that the loop below can tell when the second run of the start-up task has
    // ended.
    state->startup_finished = false;
    d.app().runtime().spawn(hub::startup(d.app(), state));
    // Waits at most 5 seconds, 2500 turns of 2 ms.
    for (int i = 0; i < 2500 && !state->startup_finished; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(state->startup_finished);
    // Compares URL and token together; a hub started anew would have brought another token.
    EXPECT_EQ(d.value("get_hub_endpoint"), first);
    EXPECT_TRUE(accepts(endpoint_of(first["url"])));
}

TEST(Lifecycle, LanPortInUseRunsLocalOnlyWithAWarning) {
    TempDir dir;
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from its construction and
    // stays in scope for the whole test, so the hub's network listener cannot bind to the same
    // address.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
    auto settings = quiet_settings();
    settings.lan = taken.local_endpoint();
    // Written before the Desktop exists, so the hub starts at launch without a role command.
    write_file(dir.path() / "device.json", R"({"role":"hub"})");
    Desktop d(dir.path(), settings);
    auto e = d.value("get_hub_endpoint");
    // The local listener has a port of its own and must work without the network one.
    EXPECT_TRUE(accepts(endpoint_of(e["url"])));
    d.stop();
    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("[warning] [tavlo::app::hub] LAN listener off: "), std::string::npos) << log;
}

TEST(Lifecycle, SavedStationWithABadAddressFailsAndKeepsTheRole) {
    TempDir dir;
    // The address is a host name without a port. The start parses a saved address as IP and port,
    // so this one is an error and not a name to look up. The two tokens of 64 characters differ in
    // their letter, so the log can be searched for the secret one.
    write_file(dir.path() / "device.json",
               R"({"role":"terminal","hubId":"h1","hubName":null,"address":"hub.local","fingerprint":")" +
                   std::string(64, 'a') + R"(","deviceId":"d1","deviceName":"Caja","deviceToken":")" +
                   std::string(64, 'b') + R"("})");
    Desktop d(dir.path());
    auto e = d.call("get_hub_endpoint");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.json, R"("bad main POS address hub.local: invalid socket address syntax")");
    auto info = d.value("get_device");
    // The saved role counts even though its start failed: the device still reports itself as a
    // terminal, with no current address because no proxy runs.
    EXPECT_EQ(info["role"], "terminal");
    EXPECT_TRUE(info["currentAddress"].is_null());
    EXPECT_FALSE(info.contains("deviceToken"));
    // A station that failed to start must be unpaired first; otherwise a passing fault could turn
    // it into a hub and overwrite its pairing.
    EXPECT_EQ(d.call("become_hub").json,
              R"({"code":"role_already_set","message":"This device already has a role. Unpair it first."})");
    d.stop();
    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("failed to start: bad main POS address hub.local: "), std::string::npos) << log;
    EXPECT_EQ(log.find(std::string(64, 'b')), std::string::npos) << "the token is never logged";
}

TEST(Lifecycle, UnreadableRoleFileFailsTheStartButLeavesTheRoleFree) {
    TempDir dir;
    // JSON that ends after the key, so neither a role nor any detail of a pairing can be read from
    // it.
    write_file(dir.path() / "device.json", "{\"role\":");
    Desktop d(dir.path());
    auto e = d.call("get_hub_endpoint");
    EXPECT_FALSE(e.ok);
    // Compares the beginning only, as the rest is the parser's own wording.
    EXPECT_EQ(e.json.find("\"cannot read device role: "), 0u) << e.json;
    // The role is unset and so free to choose, unlike the readable station file with a bad
    // address. The pairAgain object is present with nulls, because nothing was recovered.
    EXPECT_EQ(d.call("get_device").json,
              R"({"role":"unset","pairAgain":{"hubName":null,"address":null,"deviceName":null}})");
    // A role command may still choose, and overwrites the file.
    ASSERT_TRUE(d.call("become_hub").ok);
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"role\": \"hub\"\n}");
    auto ready = d.value("get_hub_endpoint");
    EXPECT_TRUE(ready.contains("token"));
}

// A station's pairing file emptied, cut in half by a power cut, or never
// renamed into place: the window and the log say to pair again, and name the
// hub where it is still known.
TEST(Lifecycle, ALostPairingFileAsksToPairAgain) {
    // Every text field has a value, so a null in an answer means that the damage lost it.
    const role::Terminal t{.hub_id = "h1",
                           .hub_name = "Casa Tavlo",
                           .address = "192.168.1.20:7420",
                           .fingerprint = std::string(64, 'a'),
                           .device_id = "d1",
                           .device_name = "Caja 1",
                           .device_token = std::string(64, 'b')};
    // The complete text as the application encodes it, from which the damaged files are cut.
    const std::string full = role::encode(t);
    const std::string named = R"({"hubName":"Casa Tavlo","address":"192.168.1.20:7420","deviceName":"Caja 1"})";
    const std::string unknown = R"({"hubName":null,"address":null,"deviceName":null})";
    // One damaged folder and what must come of it. In file and tmp, nullopt means that the file
    // does not exist, which differs from an empty string, an existing file of no bytes. The field
    // pair_again is the JSON expected under pairAgain, and logged is the start of the error line.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> tmp;
        std::string pair_again;
        std::string logged;
    };
    // What is recovered depends on where the cut falls: half of the text still holds the hub's
    // name and address but not the device name, and the first 40 characters hold none of the
    // three. A complete temporary file gives all three, yet is not taken as the role, since it was
    // never renamed.
    const Case cases[] = {
        {"emptied", "", std::nullopt, unknown, "cannot read device role: "},
        {"cut in half", full.substr(0, full.size() / 2), std::nullopt,
         R"({"hubName":"Casa Tavlo","address":"192.168.1.20:7420","deviceName":null})", "cannot read device role: "},
        {"cut before the rename", std::nullopt, full, named, "the pairing was cut off before "},
        {"cut while writing", std::nullopt, full.substr(0, 40), unknown, "the pairing was cut off before "},
    };
    for (const auto& c : cases) {
        // Adds the name of the case to each failure inside the loop.
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) write_file(dir.path() / role::kFileName, *c.file);
        if (c.tmp) write_file(dir.path() / role::kTempName, *c.tmp);
        Desktop d(dir.path());
        // Waits at most 2.5 seconds for the start-up task, whose error line is searched for below.
        for (int i = 0; i < 500 && !d.state().startup_finished; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(d.call("get_device").json, R"({"role":"unset","pairAgain":)" + c.pair_again + "}");
        d.stop();
        const std::string log = log_text(dir.path());
        EXPECT_NE(log.find("[error] [tavlo::app::hub] " + c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("this device must be paired again"), std::string::npos) << log;
        // The advice to revoke names the hub, its address and the device, so it is checked where
        // all three were recovered.
        if (c.pair_again == named) {
            EXPECT_NE(log.find(R"(the main POS "Casa Tavlo" at 192.168.1.20:7420 may still list the old pairing )"
                               R"("Caja 1": revoke it there)"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(log.find(std::string(64, 'b')), std::string::npos) << "the token is never logged";
        if (c.file) {
            EXPECT_EQ(read_file(dir.path() / role::kFileName), *c.file) << "the file is left as it was";
        }
    }
}

// A hub's folder with a broken role file is no lost pairing.
TEST(Lifecycle, ABrokenRoleFileBesideADatabaseIsNoPairing) {
    TempDir dir;
    write_file(dir.path() / role::kFileName, "");
    // An empty file is enough: its presence marks the folder as a hub's, and the answer below then
    // has no pairAgain.
    write_file(dir.path() / role::kDatabaseName, "");
    Desktop d(dir.path());
    EXPECT_FALSE(d.call("get_hub_endpoint").ok);
    EXPECT_EQ(d.call("get_device").json, R"({"role":"unset"})");
}

TEST(Lifecycle, AFolderInPlaceOfTheRoleFile) {
    TempDir dir;
    // The path exists but cannot be read as a file. The expected text ends with the system's own
    // message for that error.
    std::filesystem::create_directory(dir.path() / "device.json");
    Desktop d(dir.path());
    auto e = d.call("get_hub_endpoint");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.json, R"("cannot read device role: Is a directory")");
}

TEST(Lifecycle, ShutdownTwiceAndClosingTheLastWindow) {
    TempDir dir;
    write_file(dir.path() / "device.json", R"({"role":"hub"})");
    Desktop d(dir.path());
    auto e = d.value("get_hub_endpoint");
    // Taken while the hub runs, because the address is needed after it is gone.
    const auto at = endpoint_of(e["url"]);
    ASSERT_TRUE(d.state().has_running());
    // Stops the hub but not the application, which is why the window can still be closed below.
    hub::shutdown(d.app());
    EXPECT_FALSE(d.state().has_running());
    EXPECT_FALSE(accepts(at));
    hub::shutdown(d.app());  // nothing left: nothing happens

    d.app().close_window("main");
    // The exit runs after the hub has already been stopped twice and must still finish, without
    // asking for a restart.
    auto outcome = d.wait_exit();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->restart);
}

TEST(Lifecycle, ClosingTheLastWindowStopsTheHub) {
    TempDir dir;
    write_file(dir.path() / "device.json", R"({"role":"hub"})");
    Desktop d(dir.path());
    // Nothing here calls shutdown directly, so the exit itself has to stop the hub.
    const auto at = endpoint_of(d.value("get_hub_endpoint")["url"]);
    d.app().close_window("main");
    ASSERT_TRUE(d.wait_exit());
    EXPECT_FALSE(d.state().has_running());
    EXPECT_FALSE(accepts(at));
}

TEST(Lifecycle, RestartAppStopsTheHubAndAsksForARestart) {
    TempDir dir;
    write_file(dir.path() / "device.json", R"({"role":"hub"})");
    Desktop d(dir.path());
    const auto at = endpoint_of(d.value("get_hub_endpoint")["url"]);
    // Sent without waiting, since a blocking call would wait for an answer that does not come.
    auto never = d.call_async("restart_app");
    auto outcome = d.wait_exit();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->restart);
    EXPECT_FALSE(accepts(at));
    EXPECT_FALSE(answered(never)) << "restart_app does not answer";
}

TEST(Lifecycle, AWaitingEndpointCallIsToldWhenTheAppGoes) {
    TempDir dir;
    Desktop d(dir.path());
    // With no role the call stays open, and stopping the application must end it with an error;
    // otherwise its caller would wait for good.
    auto endpoint = d.call_async("get_hub_endpoint");
    d.stop();
    ASSERT_EQ(endpoint.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(endpoint.get().json, R"("hub boot task ended unexpectedly")");
}

TEST(Lifecycle, APanicInATaskIsLoggedAndTheAppRunsOn) {
    TempDir dir;
    Desktop d(dir.path());
    d.app().runtime().spawn(boom());
    // An ordinary command still works after the task has thrown.
    EXPECT_EQ(d.call("get_device").json, R"({"role":"unset"})");
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Polls the log while the application runs, because nothing signals the moment the line is
    // written; after 5 seconds the check below fails with the log's text.
    while (log_text(dir.path()).find("panic: ") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("[error] [tavlo::app] panic: index out of range"), std::string::npos) << log;
    // The command fails here, but a failure is also an answer, and that is the point.
    EXPECT_EQ(d.call("fix_firewall").ok, false);  // still answering
}

}  // namespace
}  // namespace tavlo::app::testing
