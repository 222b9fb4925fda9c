/*
 * Drives the commands that choose, probe and leave a role, with a RealHub at the other end of the
 * pairing. A join resolves the address, checks the hub's certificate against the fingerprint,
 * saves the station and starts a local proxy, whose endpoint the window then uses as if it were a
 * hub. The tests read the result in three places: the command's JSON, the role file in the folder
 * and requests sent through the proxy. Later tests call address lookup and error mapping directly,
 * and the last ones check the log file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "real_hub.hpp"
#include "tavlo/app/hub.hpp"
#include "tavlo/app/role.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::Client;
using ::tavlo::hub::testing::TempDir;
namespace http = boost::beast::http;

// Valid arguments except for the code, which the caller chooses. The spaces around the address are
// deliberate: a join must trim them before it saves the address.
nlohmann::json join_args(RealHub& hub, std::string code) {
    return {{"address", "  " + hub.address() + " "},
            {"fingerprint", hub.fingerprint()},
            {"code", std::move(code)},
            {"name", "Caja 1"},
            {"kind", "register"}};
}

TEST(RoleCommands, JoinHubPairsSavesTheStationAndStartsTheProxy) {
    RealHub hub;
    TempDir dir;
    std::string device_token;
    {
        Desktop d(dir.path());
        // Asked before there is a role; the join below must answer this waiting call with the
        // proxy's endpoint.
        auto endpoint = d.call_async("get_hub_endpoint");
        auto joined = d.call("join_hub", join_args(hub, hub.issue_code()));
        ASSERT_TRUE(joined.ok) << joined.json;
        EXPECT_EQ(joined.json, "null");

        // The role file: the station with the resolved address and the hub's pin.
        auto saved = role::load(dir.path());
        // Two layers: the load may fail, and it may succeed and find no role.
        ASSERT_TRUE(saved && *saved);
        const auto& t = std::get<role::Terminal>(**saved);
        // Equal to the plain address, so the spaces in the arguments were not saved.
        EXPECT_EQ(t.address, hub.address());
        EXPECT_EQ(t.fingerprint, hub.fingerprint());
        EXPECT_EQ(t.hub_name, "Casa Tavlo");
        EXPECT_EQ(t.device_name, "Caja 1");
        EXPECT_EQ(t.device_token.size(), 64u);
        device_token = t.device_token;
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "device.json").c_str(), &st), 0);
        // The file holds the device token, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // get_device: the station, its proxy's current hub, never the token.
        auto info = d.call("get_device");
        // The whole text is compared, which also fixes the order of the keys and shows that no
        // further field slips in.
        EXPECT_EQ(info.json, fmt::format(R"({{"role":"terminal","hubId":"{}","hubName":"Casa Tavlo","address":"{}",)"
                                         R"("currentAddress":"{}","fingerprint":"{}","deviceId":"{}","deviceName":"Caja 1"}})",
                                         t.hub_id, hub.address(), hub.address(), hub.fingerprint(), t.device_id));
        EXPECT_EQ(info.json.find(device_token), std::string::npos);

        // The endpoint is the proxy's, and it reaches the hub as the paired device.
        ASSERT_EQ(endpoint.wait_for(10s), std::future_status::ready);
        auto e = nlohmann::json::parse(endpoint.get().json);
        const std::string url = e["url"];
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
        const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(17)));
        Client c({boost::asio::ip::address_v4::loopback(), port});
        auto me = c.send(::tavlo::hub::Method::get, "/api/v1/devices/me", {},
                         {{"authorization", "Bearer " + e["token"].get<std::string>()}});
        ASSERT_EQ(me.status, 200u) << me.body;
        // The request carried the proxy's token, yet the hub names the paired device, so the proxy
        // passed it on under the station's own identity.
        EXPECT_EQ(me.json()["id"], t.device_id);

        EXPECT_EQ(d.call("join_hub", join_args(hub, "000000")).json,
                  R"({"code":"role_already_set","message":"This device already has a role. Unpair it first."})");

        // Leaving: the file goes, the proxy stops, the application restarts, no answer.
        auto never = d.call_async("leave_hub");
        auto outcome = d.wait_exit();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->restart);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json"));
        EXPECT_FALSE(d.state().has_running());
        EXPECT_FALSE(answered(never));
        EXPECT_EQ(log_text(dir.path()).find(device_token), std::string::npos) << "the token is never logged";
    }
    // The restarted application has no role again.
    Desktop again(dir.path());
    EXPECT_EQ(again.call("get_device").json, R"({"role":"unset"})");
}

TEST(RoleCommands, SavedStationStartsItsProxyAtLaunch) {
    RealHub hub;
    TempDir dir;
    {
        // This run exists to leave a saved station in the folder; its end frees the folder for the
        // second launch.
        Desktop d(dir.path());
        ASSERT_TRUE(d.call("join_hub", join_args(hub, hub.issue_code())).ok);
    }
    // Headless, the proxy's endpoint is published as the hub's is.
    auto settings = quiet_settings();
    settings.publish_endpoint = true;
    Desktop d(dir.path(), settings);
    auto e = d.value("get_hub_endpoint");
    EXPECT_EQ(e["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(d.value("get_device")["currentAddress"], hub.address());
    const auto file = dir.path() / "hub-endpoint.json";
    // The file holds the same URL and token as the command's answer, which is why its mode is
    // checked next.
    EXPECT_EQ(nlohmann::json::parse(read_file(file)), e);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The hub came back at another address: the station finds it by browsing,
// keeps the address that answered through the pin, and starts there next time.
TEST(RoleCommands, AHubFoundAtANewAddressIsKeptForTheNextStart) {
    RealHub hub;
    RealHub stranger;  // another certificate, claiming the same hub
    TempDir dir;
    {
        Desktop d(dir.path());
        ASSERT_TRUE(d.call("join_hub", join_args(hub, hub.issue_code())).ok);
    }
    auto paired = std::get<role::Terminal>(**role::load(dir.path()));
    // Port 1 on this machine, where nothing is expected to listen, stands for the address the hub
    // has left.
    const std::string gone = "127.0.0.1:1";
    auto moved = paired;
    moved.address = gone;
    // Saved while no application runs, so the next launch starts from the dead address.
    ASSERT_TRUE(role::save(dir.path(), moved));

    // Shared and atomic: the lambda holds them by pointer, so its copies and the test use the same
    // values, even from different threads.
    auto browses = std::make_shared<std::atomic<int>>(0);
    auto found_at = std::make_shared<std::atomic<std::uint16_t>>(stranger.port());
    auto settings = quiet_settings();
    // Replaces network browsing. It reports the paired hub's id at whatever port found_at holds,
    // so the certificate is what tells the stranger from the real hub.
    settings.discover = [browses, found_at, id = paired.hub_id](std::chrono::milliseconds) {
        ++*browses;
        return std::expected<std::vector<client::discover::FoundHub>, std::string>(
            std::vector<client::discover::FoundHub>{{.id = id, .name = "", .addresses = {"127.0.0.1"}, .port = found_at->load(), .fingerprint = ""}});
    };
    // Asks the hub who this device is, through the proxy as the window would; the status shows
    // whether the proxy reached a hub it accepts.
    auto me = [](Desktop& d) {
        auto e = d.value("get_hub_endpoint");
        const std::string url = e["url"];
        Client c({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(url.substr(17)))});
        return c.send(::tavlo::hub::Method::get, "/api/v1/devices/me", {},
                      {{"authorization", "Bearer " + e["token"].get<std::string>()}});
    };
    // Read from disk each time, since the file and the running station change at different
    // moments.
    auto saved_address = [&] { return std::get<role::Terminal>(**role::load(dir.path())).address; };
    {
        Desktop d(dir.path(), settings);
        // Found where another certificate answers: refused and not kept.
        EXPECT_EQ(me(d).status, 503u);
        // Leaves time for a wrong save to show up before the file is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(saved_address(), gone);
        // From now on browsing leads to the real hub, and the same running proxy must recover
        // without a restart.
        found_at->store(hub.port());
        EXPECT_EQ(me(d).status, 200u);
        // The file is written (and synced) before the running station takes the address.
        for (int i = 0; i < 500 && (saved_address() != hub.address() || d.value("get_device")["address"] != hub.address()); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(saved_address(), hub.address());
        EXPECT_EQ(d.value("get_device")["address"], hub.address());
    }
    auto kept = std::get<role::Terminal>(**role::load(dir.path()));
    // With the old address put back, one comparison covers all the other fields.
    kept.address = paired.address;
    EXPECT_EQ(kept, paired) << "only the address changed";
    // Taken before the launch, so one more browse during the next start or request would show.
    const int before = browses->load();
    Desktop d(dir.path(), settings);
    EXPECT_EQ(me(d).status, 200u);
    EXPECT_EQ(browses->load(), before) << "the kept address answered at once";
}

TEST(RoleCommands, JoinHubWithAWrongCodeGivesTheHubsErrorAndSavesNothing) {
    RealHub hub;
    // The hub has an open code, 111111, so the refusal of 222222 is about a wrong code and not a
    // missing one.
    hub.issue_code(111111);
    TempDir dir;
    Desktop d(dir.path());
    auto r = d.call("join_hub", join_args(hub, "222222"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, R"({"code":"pairing_failed","message":"That code doesn't match the one on the main POS."})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json"));
    EXPECT_EQ(d.call("get_device").json, R"({"role":"unset"})");
    // A pin too short to check anything: refused before the hub is asked.
    auto short_pin = join_args(hub, "111111");
    short_pin["fingerprint"] = "";
    EXPECT_EQ(d.call("join_hub", short_pin).json,
              R"({"code":"invalid_fingerprint","message":"The fingerprint must have at least 16 hexadecimal characters."})");
    // Probing accepts a missing fingerprint, but one that is given must pass the same length rule;
    // "abc" has 3 characters of the 16 needed.
    EXPECT_EQ(d.call("probe_hub", {{"address", hub.address()}, {"fingerprint", "abc"}}).json,
              R"({"code":"invalid_fingerprint","message":"The fingerprint must have at least 16 hexadecimal characters."})");
    // Nothing was chosen: a later command may still choose.
    EXPECT_TRUE(d.call("become_hub").ok);
}

TEST(RoleCommands, TwoRoleCommandsAtOnceStartOneRole) {
    RealHub hub;
    TempDir dir;
    Desktop d(dir.path());
    auto a = d.call_async("become_hub");
    // Sent while the first command may still be under way. Either may win, so the test does not
    // say which.
    auto b = d.call_async("join_hub", join_args(hub, hub.issue_code()));
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    const auto ra = a.get();
    const auto rb = b.get();
    // One succeeds and one fails: two successes would mean two roles, two failures a device left
    // without any.
    EXPECT_NE(ra.ok, rb.ok) << ra.json << " / " << rb.json;
    const auto& refused = ra.ok ? rb : ra;
    EXPECT_EQ(nlohmann::json::parse(refused.json)["code"], "role_already_set");
}

TEST(RoleCommands, ProbeHub) {
    RealHub hub;
    TempDir dir;
    Desktop d(dir.path());
    // Fingerprint null or left out: the first certificate seen is reported.
    for (const nlohmann::json& args : {nlohmann::json{{"address", " " + hub.address() + " "}},
                                       nlohmann::json{{"address", hub.address()}, {"fingerprint", nullptr}}}) {
        auto r = d.call("probe_hub", args);
        ASSERT_TRUE(r.ok) << r.json;
        auto id = nlohmann::json::parse(r.json);
        EXPECT_EQ(id["fingerprint"], hub.fingerprint());
        EXPECT_EQ(id["name"], "Casa Tavlo");
        // The raw text is checked, as the parsed object would not show which key was sent first.
        EXPECT_EQ(r.json.find("{\"hubId\":"), 0u);
    }
    // The first 16 characters are enough: a shortened fingerprint is compared as a prefix.
    auto pinned = d.call("probe_hub", {{"address", hub.address()}, {"fingerprint", hub.fingerprint().substr(0, 16)}});
    EXPECT_TRUE(pinned.ok) << pinned.json;

    // Long enough to be compared but different from the hub's, so the error is a changed
    // certificate and not an invalid fingerprint.
    auto changed = d.call("probe_hub", {{"address", hub.address()}, {"fingerprint", std::string(64, '0')}});
    EXPECT_EQ(changed.json,
              R"({"code":"hub_certificate_changed","message":"the main POS presented a different certificate"})");

    // A port where nothing listens.
    boost::asio::io_context io;
    boost::asio::ip::tcp::endpoint free_at;
    {
        // Takes a free port from the system and gives it up at the end of the block, which leaves
        // an address where a connection is refused.
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
        free_at = a.local_endpoint();
    }
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_at.port());
    EXPECT_EQ(d.call("probe_hub", {{"address", nowhere}}).json,
              R"({"code":"hub_unreachable","message":"can't reach the main POS at )" + nowhere + R"("})");

    // Names under .invalid are reserved and do not resolve. The message shows the name without the
    // spaces it was sent with.
    EXPECT_EQ(d.call("probe_hub", {{"address", " no-such-host.invalid "}}).json,
              R"({"code":"invalid_address","message":"Can't find no-such-host.invalid"})");
    // Probing asks a hub but chooses nothing, whether it succeeds or fails.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.json"));
}

TEST(RoleCommands, ResolveCases) {
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    // Runs one lookup to its end on this thread. The io_context counts as stopped once its work
    // has run out, so without restart the second call would return from run at once and get would
    // wait for good.
    auto resolve = [&](std::string text) {
        auto f = boost::asio::co_spawn(io, hub::resolve(pool, std::move(text)), boost::asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    // A name answers with the first address the system's lookup gives: on many machines localhost is ::1 first.
    auto first_local = [&](unsigned short port) {
        boost::asio::ip::tcp::resolver resolver(io);
        auto results = resolver.resolve("localhost", std::to_string(port));
        EXPECT_FALSE(results.empty());
        return client::link::endpoint_text(
            boost::asio::ip::tcp::endpoint(results.begin()->endpoint().address(), port));
    };
    const std::string local_7500 = first_local(7500), local_7420 = first_local(7420);
    struct Case {
        const char* text;
        std::string want;  // "IP:PORT" or an error message
    };
    const std::vector<Case> cases = {
        {"  10.0.0.7  ", "10.0.0.7:7420"},
        {"10.0.0.7:7500", "10.0.0.7:7500"},
        {"[::1]:7500", "[::1]:7500"},
        {"::1", "[::1]:7420"},
        {"localhost:7500", local_7500},
        {"localhost", local_7420},
        {"no-such-host.invalid", "Can't find no-such-host.invalid"},
        {"", "Can't find "},
    };
    for (const auto& c : cases) {
        auto r = resolve(c.text);
        if (r) {
            EXPECT_EQ(client::link::endpoint_text(*r), c.want) << c.text;
        } else {
            EXPECT_EQ(r.error().code, "invalid_address") << c.text;
            EXPECT_EQ(r.error().message, c.want) << c.text;
        }
    }
    pool.join();
}

TEST(RoleCommands, LinkErrorsBecomeCommandErrors) {
    namespace link = client::link;
    const link::Endpoint at(boost::asio::ip::make_address("10.0.0.7"), 7420);
    // An unreachable hub gets a code of the application's own, and the message names the address
    // that was tried.
    EXPECT_EQ(hub::command_error(link::LinkError(link::Unreachable{at})),
              hub::CommandError::make("hub_unreachable", "can't reach the main POS at 10.0.0.7:7420"));
    // An error from the hub keeps its code and message, so the window can show the hub's own
    // words; the HTTP status 403 is dropped.
    EXPECT_EQ(hub::command_error(link::LinkError(link::Status{"pairing_failed", "No code", 403})),
              hub::CommandError::make("pairing_failed", "No code"));
    EXPECT_EQ(hub::command_error(link::LinkError(link::Status{"", "", 500})), hub::CommandError::make("", ""));
    // An answer that cannot be understood has no code from the hub, so it gets hub_protocol with
    // the detail at the end of the message.
    EXPECT_EQ(hub::command_error(link::LinkError(link::Unexpected{"bad json"})),
              hub::CommandError::make("hub_protocol", "unexpected answer from the main POS: bad json"));
}

TEST(RoleCommands, DiscoverHubs) {
    TempDir dir;
    auto settings = quiet_settings();
    // Stands in for the network and also checks the browsing time that the command passes on.
    settings.discover = [](std::chrono::milliseconds time) {
        EXPECT_EQ(time, 10ms);
        return std::expected<std::vector<client::discover::FoundHub>, std::string>(std::vector<client::discover::FoundHub>{
            {.id = "h1", .name = "Casa", .addresses = {"10.0.0.7"}, .port = 7420, .fingerprint = "ab", .api = 1}});
    };
    {
        Desktop d(dir.path(), settings);
        EXPECT_EQ(d.call("discover_hubs").json,
                  R"([{"id":"h1","name":"Casa","addresses":["10.0.0.7"],"port":7420,"fingerprint":"ab","api":1}])");
    }
    // A browse that reports an error gives discovery_failed with that error as the message.
    settings.discover = [](std::chrono::milliseconds) {
        return std::expected<std::vector<client::discover::FoundHub>, std::string>(std::unexpected("no multicast"));
    };
    {
        Desktop d(dir.path(), settings);
        EXPECT_EQ(d.call("discover_hubs").json, R"({"code":"discovery_failed","message":"no multicast"})");
    }
    // A browse that throws must still give the window an answer: the exception's text under the
    // code internal.
    settings.discover = [](std::chrono::milliseconds) -> std::expected<std::vector<client::discover::FoundHub>, std::string> {
        throw std::runtime_error("socket table full");
    };
    {
        Desktop d(dir.path(), settings);
        EXPECT_EQ(d.call("discover_hubs").json, R"({"code":"internal","message":"socket table full"})");
    }
    Desktop d(dir.path());
    // With the quiet settings unchanged nothing is found, and that is an empty list, not an error.
    EXPECT_EQ(d.call("discover_hubs").json, "[]");
}

TEST(Logging, TheFileStaysUnderItsLimitWithoutArchivedCopies) {
    TempDir dir;
    {
        Desktop d(dir.path());
        const std::string long_text(1000, 'x');
        // 60 messages of 1000 characters make at least 60,000, well over the 40,000 allowed below,
        // so the limit has to act.
        for (int i = 0; i < 60; ++i) hub::log_error("loop", long_text);
    }
    const auto size = std::filesystem::file_size(dir.path() / "logs" / "tavlo.log");
    EXPECT_GT(size, 0u);
    // Measured after the Desktop is gone, when no more lines can be added.
    EXPECT_LE(size, 40'000u);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "logs")) {
        files.push_back(e.path().filename().string());
    }
    // Exactly one file: a logger that rotates would leave older copies beside it and use more
    // space than the limit.
    EXPECT_EQ(files, std::vector<std::string>{"tavlo.log"});
}

TEST(RoleCommands, LogErrorWritesOneErrorLine) {
    TempDir dir;
    {
        Desktop d(dir.path());
        EXPECT_EQ(d.call("log_error", {{"context", "boot"}, {"message", "TypeError: x is undefined"}}).json, "null");
        // Without a message the command fails, and it must not write a line either, as the count
        // below shows.
        EXPECT_FALSE(d.call("log_error", {{"context", "boot"}}).ok);
    }
    const std::string log = log_text(dir.path());
    std::size_t lines = 0;
    // Adds 1 for each newline, since the comparison converts to 0 or 1.
    for (char c : log) lines += c == '\n';
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("[error] [tavlo::app::hub] ui [boot]: TypeError: x is undefined\n"), std::string::npos) << log;
    // The time stamp ends in Z, the mark for UTC, directly before its closing bracket.
    EXPECT_NE(log.find("Z] [error]"), std::string::npos) << "UTC time stamps: " << log;
}

}  // namespace
}  // namespace tavlo::app::testing
