/*
 * Stages a restore on a live hub while four threads keep signing in, and sorts what each request
 * met into counters. The set-up goes through the HTTP API in a fixed order: the restaurant, the
 * owner's id, a session, then a backup to restore. Staging the restore makes the application exit
 * with a request to restart. The writers run until that exit is complete, so they cover the whole
 * shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "tavlo/core/id.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::Method;
using ::tavlo::hub::testing::Client;
using ::tavlo::hub::testing::Headers;
using ::tavlo::hub::testing::Reply;
using ::tavlo::hub::testing::TempDir;
using nlohmann::json;

// The desktop's hub restarts to put a staged restore in place while
// registers keep writing, each request on a connection of its own as a
// station sends it: every request is answered (done, or refused for the
// restart) or finds no listener at all; none is cut off after it was sent.
TEST(Restore, AStagedRestoreRestartsTheHubWithoutCuttingARequest) {
    TempDir dir;
    Desktop d(dir.path());
    ASSERT_TRUE(d.call("become_hub").ok);
    const auto e = d.value("get_hub_endpoint");
    const std::string url = e["url"];
    const hub::tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                                static_cast<std::uint16_t>(std::stoi(url.substr(17))));
    const Headers window = {{"authorization", "Bearer " + e["token"].get<std::string>()}};
    // Adds the window's token and a fresh idempotency key to each request, so that no sign-in
    // passes for a repeat of an earlier one.
    auto with = [&](Headers more) {
        more.insert(more.begin(), window.begin(), window.end());
        more.emplace_back("idempotency-key", core::id::new_id());
        more.emplace_back("content-type", "application/json");
        return more;
    };
    auto send = [&](Method m, const std::string& path, const std::string& body, Headers more = {}) {
        return Client(at).send(m, "/api/v1" + path, body, with(std::move(more)));
    };
    const json setup = {{"restaurantName", "Casa"},   {"currency", "mxn"},     {"timezone", "UTC"},
                        {"locale", "en"},             {"taxInclusive", true},
                        {"taxRates", {{{"name", "IVA"}, {"rateBp", 1600}, {"isDefault", true}}}},
                        {"ownerName", "Olga"},        {"ownerPin", "123456"}};
    // Must come first: the directory, the session and the backup all need the owner it creates.
    ASSERT_EQ(send(Method::post, "/setup", setup.dump()).status, 201u);
    const auto staff = send(Method::get, "/staff/directory", "").json();
    ASSERT_TRUE(staff.is_array() && !staff.empty()) << staff.dump();
    const std::string owner = staff[0]["id"];
    const std::string sign_in = json{{"staffId", owner}, {"pin", "123456"}}.dump();
    const auto session = send(Method::post, "/sessions", sign_in).json();
    // A missing token becomes an empty string here, and the backup below then fails with its body
    // shown.
    const Headers as_owner = {{"x-staff-session", session.value("token", "")}};
    const auto backup = send(Method::post, "/backups", "", as_owner);
    ASSERT_EQ(backup.status, 201u) << backup.body;

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused_for_restart{0}, no_listener{0}, cut{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            while (!stop) {
                // Connecting and sending have separate try blocks, because the same kind of
                // failure means different things: before the connection nothing was sent, after it
                // a request was cut.
                std::optional<Client> c;
                try {
                    c.emplace(at);
                } catch (const std::exception&) {
                    ++no_listener;  // nothing was sent: the station tries again
                    // The listener is gone, so this writer has nothing more to do.
                    return;
                }
                try {
                    auto r = c->send(Method::post, "/api/v1/sessions", sign_in, with({}));
                    if (r.status == 503) ++refused_for_restart;
                    else if (r.status == 201) ++answered;
                    else ADD_FAILURE() << r.status << " " << r.body;
                } catch (const std::exception&) {
                    ++cut;
                }
            }
        });
    }
    // Gives the writers time to have requests under way when the restore is staged.
    std::this_thread::sleep_for(300ms);
    const auto staged = send(Method::post, "/backups/restore", json{{"file", backup.json()["name"]}}.dump(), as_owner);
    EXPECT_EQ(staged.status, 200u) << staged.body;
    auto outcome = d.wait_exit();
    // Set after the exit and not before, so that the writers press on through the shutdown.
    stop = true;
    // Joined before the next ASSERT, which may leave the test: destroying a thread that was not
    // joined would end the whole test program.
    for (auto& t : writers) t.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->restart);
    // Without answered requests, a count of zero cut ones would prove nothing.
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(cut.load(), 0) << answered << " answered, " << refused_for_restart << " refused for the restart";
}

}  // namespace
}  // namespace tavlo::app::testing
