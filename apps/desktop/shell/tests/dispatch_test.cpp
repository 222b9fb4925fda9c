/*
 * Runs the application's command channel end to end and compares whole replies, error texts and
 * settings. The fixture tests share one path: a call goes to the event loop on the Desktop's
 * thread and comes back as a Reply, whose ok flag tells success from failure and whose json holds
 * the value or the error as JSON text. The updater test builds its applications by hand instead,
 * because it needs options that Desktop does not set and a start that fails.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "tavlo/app/firewall.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::TempDir;

class Dispatch : public ::testing::Test {
protected:
    // Declared before desktop on purpose: members are destroyed in reverse order, so the event
    // loop is joined before the folder's owner goes away.
    TempDir dir;
    Desktop desktop{dir.path()};
};

TEST_F(Dispatch, UnknownCommandIsNotFound) {
    auto r = desktop.call("format_disk");
    EXPECT_FALSE(r.ok);
    // The error is itself JSON, a string, which is why the expected text carries its own quotes.
    EXPECT_EQ(r.json, "\"command `format_disk` not found\"");
}

TEST_F(Dispatch, ArgumentErrorsNameTheArgumentAndTheCommand) {
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* error;
    };
    // Covers a missing argument, one of the wrong type, and an optional one: fingerprint may be
    // left out of probe_hub, yet 1 in its place is refused. Arguments that are not an object, such
    // as the empty array, count as having no members, so the first required name is reported
    // missing.
    const std::vector<Case> cases = {
        {"probe_hub", nlohmann::json::object(), "command `probe_hub`: argument `address` is missing"},
        {"probe_hub", {{"address", 7420}}, "command `probe_hub`: argument `address` must be a string"},
        {"probe_hub", {{"address", "x"}, {"fingerprint", 1}}, "command `probe_hub`: argument `fingerprint` must be a string"},
        {"join_hub", {{"address", "x"}, {"fingerprint", "f"}, {"code", "1"}, {"name", "n"}},
         "command `join_hub`: argument `kind` is missing"},
        {"log_error", {{"message", "m"}}, "command `log_error`: argument `context` is missing"},
        {"log_error", nlohmann::json::array(), "command `log_error`: argument `context` is missing"},
    };
    for (const auto& c : cases) {
        auto r = desktop.call(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.command;
        // Parsing strips the JSON quoting, so the table can hold the plain message.
        EXPECT_EQ(nlohmann::json::parse(r.json), c.error) << c.command;
    }
    EXPECT_EQ(desktop.call("get_device").json, R"({"role":"unset"})") << "no handler ran";
}

TEST_F(Dispatch, ConfigurationOfTheShell) {
    const auto& c = desktop.app().config();
    EXPECT_EQ(c.product_name, "tavlo");
    EXPECT_EQ(c.version, tavlo::net::kVersion);
    auto main = desktop.app().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->config().page, "index.html");
    EXPECT_EQ(main->config().inner, (shell::Size{1280, 800}));
    EXPECT_EQ(main->config().min_inner, (shell::Size{1024, 700}));
    // Before the hub's port is known the pages reach nothing but their own
    // origin; then that port, and no other.
    EXPECT_EQ(content_security_policy(c),
              "base-uri 'self'; connect-src 'self'; default-src 'self'; "
              "font-src 'self'; img-src 'self' blob: data:; object-src 'none'; style-src 'self' 'unsafe-inline'");
    // The authority adds an http and a ws source to connect-src; the other directives stay as they
    // were without it.
    EXPECT_EQ(content_security_policy(c, "127.0.0.1:41234"),
              "base-uri 'self'; connect-src 'self' http://127.0.0.1:41234 ws://127.0.0.1:41234; default-src 'self'; "
              "font-src 'self'; img-src 'self' blob: data:; object-src 'none'; style-src 'self' 'unsafe-inline'");
    for (const auto& [url, authority] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1:41234/api/v1", "127.0.0.1:41234"},
             {"http://127.0.0.1:*/api/v1", ""},
             {"http://127.0.0.1:/api/v1", ""},
             {"http://127.0.0.1:41234 *; x/api/v1", ""},
             {"http://192.0.2.1:41234/api/v1", ""},
             {"https://127.0.0.1:41234/api/v1", ""},
             {"http://127.0.0.1:41234", ""}}) {
        EXPECT_EQ(hub_authority(url), authority) << url;
    }
    std::vector<std::string> names;
    for (const auto& f : desktop.app().facilities()) names.push_back(f.name);
    // The vector comparison fixes the order of the facilities as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{"process", "notification", "opener", "window", "log", "updater"}));
    for (const auto& f : desktop.app().facilities()) {
        if (f.name == "updater") {
            EXPECT_EQ(f.config["active"], false) << "no key configured";
        }
    }
}

TEST_F(Dispatch, FirewallAnswers) {
    auto status = desktop.call("firewall_status");
    EXPECT_TRUE(status.ok);
    // The expected platform ties this test to a Linux build.
    EXPECT_EQ(status.json, R"({"platform":"linux","state":"unknown"})");
    auto fix = desktop.call("fix_firewall");
    EXPECT_FALSE(fix.ok);
    EXPECT_EQ(fix.json, R"({"code":"not_supported","message":"Only Windows can be set up from here. Follow the guide."})");
    // The function called directly must agree with what the command reported above.
    EXPECT_EQ(firewall::status(), (firewall::FirewallStatus{firewall::Platform::linux_, firewall::State::unknown}));
}

// The two halves share one Options and one data folder and differ in the key alone, so the change
// of outcome comes from the key.
TEST(UpdaterSetup, AnEndpointWithoutAKeyStopsTheStartAndAKeyTurnsItOn) {
    TempDir dir;
    Options o;
    o.data_dir = dir.path();
    o.hub = quiet_settings();
    o.log_to_stdout = false;
    o.update_endpoint = "https://updates.example";
    {
        auto app = build(o);
        ASSERT_TRUE(app);
        // Can run on the test's own thread: the failed setup makes run return by itself with code
        // 1.
        auto outcome = (*app)->run(on_event);
        EXPECT_EQ(outcome.code, 1) << "the setup failed";
        EXPECT_FALSE((*app)->state<hub::HubState>());
    }
    o.update_pubkey = "dGVzdCBrZXk=";
    auto app = build(o);
    ASSERT_TRUE(app);
    shell::RunOutcome outcome;
    // With the key the setup succeeds and run blocks until exit, so it needs a thread of its own.
    std::thread loop([&] { outcome = (*app)->run(on_event); });
    std::optional<shell::Facility> updater;
    // Polls for about a second (500 times 2 ms), since the loop thread may not have set up the
    // updater yet. The entry is copied, so it can be checked after the application has stopped.
    for (int i = 0; i < 500 && !updater; ++i) {
        for (const auto& f : (*app)->facilities()) {
            if (f.name == "updater") updater = f;
        }
        std::this_thread::sleep_for(2ms);
    }
    (*app)->exit(0);
    // Joined before the assertion below: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the process.
    loop.join();
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->config["active"], true);
    // The configured address gains a fixed path, and the placeholders in double braces stay
    // unfilled in the configuration.
    EXPECT_EQ(updater->config["endpoints"][0],
              "https://updates.example/tavlo/actualizaciones/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(updater->config["pubkey"], "dGVzdCBrZXk=");
}

}  // namespace
}  // namespace tavlo::app::testing
