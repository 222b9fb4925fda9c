/*
 * Runs the real executable as a child process and checks what a shell or service manager would
 * see: exit status, output texts and the files in its data folder. start() spawns it with a
 * throwaway data folder, finish() waits and collects the result, and tavlo() does both for
 * commands that end by themselves. Runs meant to keep serving are started alone, watched through
 * hub-endpoint.json and then stopped with SIGTERM. Runs expected to fail are polled with a time
 * limit, so that one which wrongly keeps serving fails the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "real_hub.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::Client;
using ::tavlo::hub::testing::TempDir;

// status is the exit code, or -1 when the process did not exit normally, such as when a signal
// ended it.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the executable without a display, with its output in files.
pid_t start(const fs::path& dir, std::vector<std::string> args) {
    // Port 0 lets the system pick a free port, so test runs do not collide on a fixed one. The
    // executable's path comes first as argv[0], and the caller's arguments follow the common ones.
    args.insert(args.begin(), {TAVLO_EXE, "--data-dir", (dir / "data").string(), "--lan", "127.0.0.1:0", "--no-advertise"});
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must not change until posix_spawn has
    // returned; envp relies on env_text in the same way. Both lists must end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v = *e;
        // Both variables are removed, so the result does not depend on whether the tests run
        // inside a desktop session.
        if (!v.starts_with("DISPLAY=") && !v.starts_with("WAYLAND_DISPLAY=")) env_text.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Each start empties out.txt and err.txt, so the output of one run must be read before the
    // next one starts in the same folder.
    posix_spawn_file_actions_addopen(&files, 1, (dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    posix_spawn(&pid, TAVLO_EXE, &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

// Blocks until the process ends, and only then reads the files, when its output is complete. For a
// serving process, send the signal first.
Ran finish(const fs::path& dir, pid_t pid) {
    Ran r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir / "out.txt");
    r.err = read_file(dir / "err.txt");
    return r;
}

Ran tavlo(const fs::path& dir, std::vector<std::string> args) { return finish(dir, start(dir, std::move(args))); }

TEST(Headless, RoleCommandsAnswerWithTheirTextsAndTheHubPublishesItsEndpoint) {
    TempDir dir;
    auto left = tavlo(dir.path(), {"--headless", "leave"});
    EXPECT_EQ(left.status, 1);
    EXPECT_EQ(left.err, "tavlo: Only a paired device can be unpaired.\n");
    // "0123" has 4 characters where 16 are needed. The command must fail on that and leave no
    // device.json, or the become-hub below would be refused as a second role.
    auto joined = tavlo(dir.path(), {"--headless", "join", "127.0.0.1:1", "123456", "Bar", "register", "0123"});
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(joined.err, "tavlo: The fingerprint must have at least 16 hexadecimal characters.\n");
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "device.json"));

    auto became = tavlo(dir.path(), {"--headless", "become-hub"});
    EXPECT_EQ(became.status, 0) << became.err;
    EXPECT_EQ(read_file(dir.path() / "data" / "device.json"), "{\n  \"role\": \"hub\"\n}");
    auto again = tavlo(dir.path(), {"--headless", "become-hub"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "tavlo: This device already has a role. Unpair it first.\n");
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "hub-endpoint.json")) << "a command publishes nothing";

    // No display: it says so once and serves without a window.
    const pid_t hub = start(dir.path(), {});
    const auto file = dir.path() / "data" / "hub-endpoint.json";
    // Waits up to 30 seconds (3000 rounds of 10 ms) for the hub to publish its endpoint.
    for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(file));
    const auto endpoint = nlohmann::json::parse(read_file(file));
    const std::string url = endpoint["url"];
    // The last colon in the URL stands before the port, which runs to the next slash: from
    // ":4100/" this takes 4100. With no slash after it, substr simply stops at the end of the
    // string.
    const auto colon = url.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
    Client c({boost::asio::ip::address_v4::loopback(), port});
    // The token from the file must be accepted as it stands, which shows that the published
    // endpoint is usable and not merely present.
    auto me = c.send(::tavlo::hub::Method::get, "/api/v1/devices/me", {},
                     {{"authorization", "Bearer " + endpoint["token"].get<std::string>()}});
    EXPECT_EQ(me.status, 200u) << me.body;
    // SIGTERM has to end in an orderly stop: status 0, the endpoint file removed, and nothing on
    // the error output but the line about the display.
    kill(hub, SIGTERM);
    auto served = finish(dir.path(), hub);
    EXPECT_EQ(served.status, 0);
    EXPECT_EQ(served.err, "tavlo: no display (DISPLAY and WAYLAND_DISPLAY are unset): running without a window\n");
    EXPECT_FALSE(fs::exists(file));
}

// Leaving restarts the application when a window asks; on the command line
// it answers instead, whether the hub is there to see it or not.
TEST(Headless, LeaveSaysTheStationIsUnpairedWithTheHubUpAndDown) {
    for (const bool hub_up : {true, false}) {
        SCOPED_TRACE(hub_up ? "hub up" : "hub down");
        TempDir dir;
        {
            // The hub lives only in this inner block. With hub_up the device leaves while it is
            // running; otherwise the end of the block destroys it, and the leave below finds no
            // hub to talk to.
            std::optional<RealHub> hub(std::in_place);
            auto joined = tavlo(dir.path(), {"--headless", "join", hub->address(), hub->issue_code(), "Caja 1",
                                             "register", hub->fingerprint()});
            ASSERT_EQ(joined.status, 0) << joined.err;
            ASSERT_TRUE(fs::exists(dir.path() / "data" / "device.json"));
            if (hub_up) {
                auto left = tavlo(dir.path(), {"--headless", "leave"});
                EXPECT_EQ(left.status, 0) << left.err;
                EXPECT_EQ(left.out, "this device is unpaired; the hub keeps it until it is revoked there\n");
                EXPECT_EQ(left.err, "");
                EXPECT_FALSE(fs::exists(dir.path() / "data" / "device.json"));
                continue;
            }
        }
        auto left = tavlo(dir.path(), {"--headless", "leave"});
        EXPECT_EQ(left.status, 0) << left.err;
        EXPECT_EQ(left.out, "this device is unpaired; the hub keeps it until it is revoked there\n");
        EXPECT_FALSE(fs::exists(dir.path() / "data" / "device.json"));
        // The first leave removed the role, so a second one is refused with status 1, as on a
        // device that was never paired.
        auto again = tavlo(dir.path(), {"--headless", "leave"});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.err, "tavlo: Only a paired device can be unpaired.\n");
    }
}

// Without a window nothing could pair the station later: a lost pairing file
// ends the run with its line instead of serving nothing in silence.
TEST(Headless, AStationWhosePairingFileIsLostSaysItMustBePairedAgain) {
    RealHub hub;
    TempDir dir;
    const auto file = dir.path() / "data" / "device.json";
    auto joined = tavlo(dir.path(), {"--headless", "join", hub.address(), hub.issue_code(), "Caja 1", "register",
                                     hub.fingerprint()});
    ASSERT_EQ(joined.status, 0) << joined.err;
    const std::string saved = read_file(file);
    // Starts the station and polls for its end for up to 30 seconds, because a plain waitpid would
    // hang if it went on serving. A process still running then is killed and reaped, and the check
    // on ended fails. The standard output is not read, so out stays empty.
    auto run = [&] {
        const pid_t pid = start(dir.path(), {"--headless"});
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 3000 && ended == 0; ++i) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(10ms);
        }
        if (ended == 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
        EXPECT_EQ(ended, pid) << "still running with no pairing";
        return Ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", read_file(dir.path() / "err.txt")};
    };

    // Cuts the JSON in the middle. The message must still name the main POS and its address, so
    // that someone knows where the old pairing may be listed.
    write_file(file, saved.substr(0, saved.size() / 2));
    auto half = run();
    EXPECT_EQ(half.status, 1);
    EXPECT_NE(half.err.find("this device must be paired again; the main POS \"Casa Tavlo\" at " + hub.address() +
                            " may still list the old pairing"),
              std::string::npos)
        << half.err;

    // With an empty file only the call to pair again is expected, not the hub's name.
    write_file(file, "");
    auto empty = run();
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("this device must be paired again"), std::string::npos) << empty.err;

    // A missing file must give status 1 as well; the message says where the role was looked for,
    // and the run must not create a new file there.
    fs::remove(file);
    auto removed = run();
    EXPECT_EQ(removed.status, 1);
    EXPECT_NE(removed.err.find("no role is saved in "), std::string::npos) << removed.err;
    EXPECT_NE(removed.err.find("must be paired again"), std::string::npos) << removed.err;
    EXPECT_FALSE(fs::exists(file)) << "nothing is made up in its place";
}

// A hub that cannot start (here: its database is missing from a used
// folder) ends the headless application with its one line and status 1,
// so that a service manager sees the failure.
TEST(Headless, AHubThatCannotStartExitsWithItsLine) {
    TempDir dir;
    ASSERT_EQ(tavlo(dir.path(), {"--headless", "become-hub"}).status, 0);
    {
        // A first full run up to the published endpoint, then an orderly stop, makes this a used
        // folder; only then does a missing database count as a loss.
        const pid_t hub = start(dir.path(), {"--headless"});
        const auto file = dir.path() / "data" / "hub-endpoint.json";
        for (int i = 0; i < 3000 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(file));
        kill(hub, SIGTERM);
        ASSERT_EQ(finish(dir.path(), hub).status, 0);
    }
    fs::remove(dir.path() / "data" / "tavlo.db");

    const pid_t hub = start(dir.path(), {"--headless"});
    int status = 0;
    pid_t ended = 0;
    // The same 30-second limit as above, applied by polling because the run is expected to end by
    // itself.
    for (int i = 0; i < 3000 && ended == 0; ++i) {
        ended = waitpid(hub, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) kill(hub, SIGKILL);
    ASSERT_EQ(ended, hub) << "still running with no endpoint";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
    // Holds only this run's errors, since start() emptied the file that the earlier runs wrote to.
    const std::string err = read_file(dir.path() / "err.txt");
    EXPECT_NE(err.find("tavlo: the database " + (dir.path() / "data" / "tavlo.db").string() + " is missing"),
              std::string::npos)
        << err;
    // Refusing is not enough: creating an empty database here would hide the loss behind a hub
    // that seems to work.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "tavlo.db")) << "a new restaurant was started";
}

}  // namespace
}  // namespace tavlo::app::testing
