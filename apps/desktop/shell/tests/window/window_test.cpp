/*
 * Drives the application with real GTK windows and WebKit pages, and looks at it from inside the
 * page, from the shell and from /proc. Most tests build a WindowApp on a new folder and pass it
 * steps, which run on their own thread while the test's thread turns the main loop; one test
 * starts the finished executable as a separate process instead. Steps wait for a page load, then
 * act through eval, invoke or a simulated click, and poll for the effect. The GTK shell and the
 * list of handed over notices are common to the whole process, so they outlast a single test.
 */
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "hub_fixture.hpp"
#include "window_fixture.hpp"

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::TempDir;
using nlohmann::json;

// C linkage makes this the C library's own variable even though the declaration stands inside a
// namespace.
extern "C" char** environ;

// True when something listens on the loopback port at this moment. The connection is made
// synchronously and closed on return, so the io_context never has to run.
bool accepts(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// Reads the port out of the hub's address, and checks its whole form on the way: an address ending
// in :7420/api/v1 on the loopback host gives 7420. Other hosts, schemes or paths give 0, which the
// callers treat as a failure.
std::uint16_t port_of(const std::string& url) {
    std::smatch m;
    const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/api/v1$)");
    if (!std::regex_match(url, m, re)) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

TEST(Window, ANewDataFolderShowsTheMainWindowAndItsPageCallsCommands) {
    TempDir dir;
    WindowApp w(dir.path());
    // A failed ASSERT leaves only this lambda. The driver thread then still asks the application
    // to exit, so the run ends and the test reports instead of hanging.
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        // The interface itself, as a person sees it: a new machine asks what it will be.
        EXPECT_EQ(w.eval("main", "return location.href;"), "tavlo://app/index.html");
        // The optional chaining gives undefined while there is no heading yet, so the wait goes on
        // instead of failing. Both languages are accepted because the interface may come up in
        // either.
        const std::string heading = "document.querySelector('h1')?.textContent";
        ASSERT_TRUE(w.wait_until("main", heading + " === 'Welcome to tavlo' || " + heading + " === 'Bienvenido a tavlo'"))
            << w.eval("main", "return document.body.innerText;");
        EXPECT_EQ(w.eval("main", "return document.querySelectorAll('button').length;"), 2)
            << w.eval("main", "return document.body.innerText;");
        // The pictures go to a folder set at build time, outside the TempDir, so they are still
        // there after the run.
        const auto shots = std::filesystem::path(TAVLO_SCREENSHOT_DIR) / "window";
        std::filesystem::create_directories(shots);
        auto shot = w.shell().snapshot("main", shots / "role-choice.png");
        EXPECT_TRUE(shot) << (shot ? "" : shot.error());
        EXPECT_EQ(w.eval("main", "return typeof window.tavlo.invoke;"), "function");

        // Choosing the hub starts it; the interface reaches it across origins and asks for the setup.
        w.eval("main", "document.querySelector('button.choice').click(); return null;");
        ASSERT_TRUE(w.wait_until("main", heading + " === 'Set up your restaurant' || " + heading +
                                             " === 'Configura tu restaurante'"))
            << w.eval("main", "return document.body.innerText;");
        shot = w.shell().snapshot("main", shots / "setup.png");
        EXPECT_TRUE(shot) << (shot ? "" : shot.error());

        // From here on the test page is needed: the fixture's invoke wraps each call in the page
        // function settle, which turns a rejection into a value with ok false.
        w.show_test_page("main");
        EXPECT_EQ(w.invoke("main", "get_device"), (json{{"ok", true}, {"value", {{"role", "hub"}}}}));
        EXPECT_EQ(w.invoke("main", "format_disk"), (json{{"ok", false}, {"value", "command `format_disk` not found"}}));
        EXPECT_EQ(w.invoke("main", "open_area_window", {{"stationId", "s1"}, {"handoff", "H"}}),
                  (json{{"ok", false}, {"value", "command `open_area_window`: argument `title` is missing"}}));
        // stationId is absent here too, but the answer names title: the wrong type of title is
        // reported first.
        EXPECT_EQ(w.invoke("main", "open_area_window", {{"title", 7}, {"handoff", "H"}}),
                  (json{{"ok", false}, {"value", "command `open_area_window`: argument `title` must be a string"}}));
        // The two refused calls must have failed before they had any effect.
        EXPECT_EQ(w.app().window_labels(), (std::vector<std::string>{"main"})) << "no window opened";
        // A rejection isn't always a string: this one is an object whose code a page can act on,
        // with the message for people.
        EXPECT_EQ(w.invoke("main", "fix_firewall"),
                  (json{{"ok", false},
                        {"value",
                         {{"code", "not_supported"}, {"message", "Only Windows can be set up from here. Follow the guide."}}}}));
        // The message holds a real line break. The log must show it as a backslash and an n, so
        // that one message stays on one line.
        EXPECT_EQ(w.invoke("main", "log_error", {{"context", "boot"}, {"message", "one\ntwo"}}),
                  (json{{"ok", true}, {"value", nullptr}}));
    });
    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("ui [boot]: one\\ntwo"), std::string::npos) << log;
}

// The WebKit page processes that this process started (from any of its threads).
std::set<pid_t> page_processes() {
    // Linux lists children by the thread that started them, so the lists of all the threads are
    // joined. A set keeps the ids sorted, which the set difference in a later test relies on.
    std::set<pid_t> found;
    const std::string self = "/proc/" + std::to_string(::getpid());
    for (const auto& task : std::filesystem::directory_iterator(self + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            // A process may end between the two reads. Its comm file is then gone, the name stays
            // empty and the process isn't counted.
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            // The kernel cuts a process name to 15 characters, so the final s of WebKitWebProcess
            // is missing here.
            if (name.starts_with("WebKitWebProces")) found.insert(child);
        }
    }
    return found;
}

// The names of a process's children.
std::vector<std::string> children(pid_t pid) {
    std::vector<std::string> names;
    // This reads the list of the main thread only, whose thread id equals the process id. If the
    // process is gone, the file doesn't open and the result is empty.
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

// Ends every page process of this process as a crash would, and gives how many it ended.
std::size_t kill_page_processes() {
    const auto found = page_processes();
    // SIGKILL can't be caught, so the page gets no chance to close in order.
    for (pid_t p : found) ::kill(p, SIGKILL);
    return found.size();
}

TEST(Window, APageWhoseProcessEndsIsLoadedAgainAndOneThatKeepsEndingSaysSo) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        const json args = {{"stationId", "k1"}, {"title", "tavlo · Cocina"}, {"handoff", "H"}};
        ASSERT_EQ(w.invoke("main", "open_area_window", args), (json{{"ok", true}, {"value", nullptr}}));
        ASSERT_TRUE(w.wait_loaded("area-k1"));
        // Both windows share the one page process; each comes back on its own page.
        int main_loads = w.shell().loads("main");
        int area_loads = w.shell().loads("area-k1");
        // Zero would mean that nothing was ended, and the waits below would then time out for the
        // wrong reason.
        ASSERT_GT(kill_page_processes(), 0u);
        ASSERT_TRUE(w.wait_loaded("main", main_loads + 1));
        ASSERT_TRUE(w.wait_loaded("area-k1", area_loads + 1));
        EXPECT_EQ(w.eval("main", "return location.href;"), "tavlo://app/test/index.html");
        EXPECT_EQ(w.eval("area-k1", "return location.href;"), "tavlo://app/area?station=k1");
        EXPECT_EQ(w.eval("area-k1", "return typeof window.tavlo.invoke;"), "function");
        // A single crash is repaired without a word to the user; it leaves only a line in the log.
        EXPECT_EQ(w.shell().notice("main"), "");
        EXPECT_NE(log_text(dir.path()).find("window `area-k1`: its page process crashed; the page is loaded again"),
                  std::string::npos)
            << log_text(dir.path());

        // A page that keeps ending is not loaded over and over: the window says so in words.
        for (int round = 0; round < 3 && w.shell().notice("main").empty(); ++round) {
            main_loads = w.shell().loads("main");
            ASSERT_GT(kill_page_processes(), 0u);
            // Waits for either outcome, a reload or a notice, for at most 3000 * 10 ms = 30 s.
            // Waiting for a reload alone would use up the whole limit in the last round.
            for (int i = 0; i < 3000 && w.shell().loads("main") <= main_loads && w.shell().notice("main").empty(); ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }
        const std::string words = w.shell().notice("main");
        EXPECT_TRUE(words.find("stopped working") != std::string::npos || words.find("dejó de funcionar") != std::string::npos)
            << words;
        const auto shots = std::filesystem::path(TAVLO_SCREENSHOT_DIR) / "window";
        std::filesystem::create_directories(shots);
        std::this_thread::sleep_for(300ms);  // drawn
        const auto shot = w.shell().snapshot("main", shots / "page-keeps-ending.png");
        EXPECT_TRUE(shot) << (shot ? "" : shot.error());
        EXPECT_NE(log_text(dir.path()).find("window `main`: its page process crashed, 4 times within 60 s"),
                  std::string::npos)
            << log_text(dir.path());
        // A tap on the notice's button loads the page again.
        main_loads = w.shell().loads("main");
        // retry stands in for the tap. It must load the page and take the notice away, on the page
        // that was open before and not on the start page.
        w.shell().retry("main");
        ASSERT_TRUE(w.wait_loaded("main", main_loads + 1));
        EXPECT_EQ(w.shell().notice("main"), "");
        EXPECT_EQ(w.eval("main", "return location.href;"), "tavlo://app/test/index.html");
    });
}

TEST(Window, APageThatStopsAnsweringIsEndedAndLoadedAgain) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        const int loads = w.shell().loads("main");
        // The endless loop starts 100 ms later, so that this call can still be answered. Without
        // the delay the eval itself would hang and fail the test.
        w.eval("main", "setTimeout(() => { for (;;) {} }, 100); return null;");
        // The limit has to cover the 10 s of silence that the shell allows, the end of the process
        // and the new load.
        ASSERT_TRUE(w.wait_loaded("main", loads + 1, 30s));
        EXPECT_EQ(w.eval("main", "return document.getElementById('state').textContent;"), "ready");
        const std::string log = log_text(dir.path());
        // Two lines are expected: one when the silence is noticed, and one when the process is
        // gone and the page is loaded again. The second names the cause as not answering, apart
        // from a crash.
        EXPECT_NE(log.find("window `main`: its page has not answered for 10 s; its page process is ended"), std::string::npos)
            << log;
        EXPECT_NE(log.find("window `main`: its page process stopped answering and was ended; the page is loaded again"),
                  std::string::npos)
            << log;
    });
}

TEST(Window, TheExecutableOpensItsWindowWhenThereIsADisplay) {
    TempDir dir;
    const auto data = dir.path() / "data";
    const auto err = dir.path() / "err.txt";
    // The program gets a data folder of its own and a port chosen by the system, so it doesn't
    // meet another instance on this machine.
    std::vector<std::string> args = {TAVLO_EXE, "--data-dir", data.string(), "--lan", "127.0.0.1:0", "--no-advertise"};
    std::vector<char*> argv;
    // posix_spawn wants an array of writable char pointers with a null at the end. They point into
    // args, so args must neither change nor go away before the call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child's error output goes to a file, which is read once the child has ended. Descriptor
    // 2 is redirected in the child only; the test keeps its own.
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, TAVLO_EXE, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // The page's own process starts once the window shows it.
    bool shown = false;
    // Polls for up to 30 s. Once the page process has been seen, shown stays true and the loop
    // ends.
    for (int i = 0; i < 3000 && !shown; ++i) {
        for (const auto& name : children(pid)) shown = shown || name.starts_with("WebKitWebProces");
        if (!shown) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shown);
    EXPECT_FALSE(std::filesystem::exists(data / "hub-endpoint.json")) << "the window asks for the endpoint";
    ::kill(pid, SIGTERM);
    // The signal must lead to an ordinary exit with code 0. If it killed the program outright,
    // WIFEXITED would be false. Waiting also ensures that the error file is complete before it is
    // read.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The libraries under the window may write their own warnings (an accessibility bus that isn't there): judge
    // only the program's own lines, which all start with its name.
    std::istringstream lines(read_file(err));
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.starts_with("tavlo:")) << line;
        // The fallback to running without a window is looked for anywhere in the line, so it is
        // found even without the program's name in front.
        EXPECT_EQ(line.find("running without a window"), std::string::npos) << line;
    }
}

TEST(Window, TheSchemeServesTheSetWithItsPolicyAndNothingElse) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // Each fetch gives its status and whether a policy header came with it. The missing file
        // must carry the policy too, so an error answer is under the same rules as a page.
        const auto answers = w.eval("main", R"(
            const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get("content-security-policy") !== null]; };
            return { page: await get("tavlo://app/test/index.html"), area: await get("tavlo://app/area?station=k1"),
                     missing: await get("tavlo://app/test/missing.js") };)");
        EXPECT_EQ(answers["page"], json::array({200, true}));
        EXPECT_EQ(answers["area"], json::array({200, true}));
        EXPECT_EQ(answers["missing"], json::array({404, true}));
        // The policy lets the page reach 127.0.0.1 only.
        const auto reach = w.eval("main", R"(
            const tryFetch = async (u) => { try { await fetch(u); return "reached"; } catch (e) { return "refused"; } };
            return { far: await tryFetch("http://192.0.2.1:9/"), violations: window.violations };)");
        EXPECT_EQ(reach["far"], "refused");
        // The far address belongs to a range reserved for documentation, so the fetch would fail
        // even without a policy. The recorded violation of connect-src is what shows that the
        // policy refused it.
        EXPECT_NE(reach["violations"].dump().find("connect-src"), std::string::npos) << reach.dump();
    });
}

TEST(Window, TheHubAnswersThePageAndClosingTheLastWindowStopsIt) {
    TempDir dir;
    WindowApp w(dir.path());
    // Kept outside the steps, because the last check needs the port after the application has
    // ended.
    std::uint16_t port = 0;
    const auto outcome = w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // The hub's port is chosen as it starts: the page, served before under a
        // policy that let it reach no local port, is served again naming that one.
        const int before = w.shell().loads("main");
        // The call isn't awaited, since the page that made it is loaded again when the hub starts
        // and its answer could be lost. The new load is the sign to wait for.
        w.eval("main", "tavlo.invoke('become_hub'); return null;");
        ASSERT_TRUE(w.wait_loaded("main", before + 1));
        EXPECT_EQ(w.eval("main", "return location.href;"), "tavlo://app/test/index.html");
        const auto endpoint = w.invoke("main", "get_hub_endpoint");
        ASSERT_EQ(endpoint["ok"], true) << endpoint.dump();
        // 0 is the failure value of port_of, so the next line also checks the form of the address.
        port = port_of(endpoint["value"]["url"]);
        ASSERT_NE(port, 0);
        const auto policy = w.eval("main", "return (await fetch('tavlo://app/test/index.html')).headers.get('content-security-policy');");
        const std::string hub = "127.0.0.1:" + std::to_string(port);
        // The semicolon belongs to the searched text: it shows that the list of hosts ends after
        // this one port, for http and for ws.
        EXPECT_NE(policy.get<std::string>().find("connect-src 'self' http://" + hub + " ws://" + hub + ";"), std::string::npos)
            << policy;
        EXPECT_EQ(policy.get<std::string>().find('*'), std::string::npos) << policy;
        // Another local port that answers is out of the page's reach.
        boost::asio::io_context io;
        // This acceptor really listens, so a connection to it would be made. The refusal must
        // therefore come from the policy and not from a closed port.
        boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::address_v4::loopback(), 0});
        const auto other_port = other.local_endpoint().port();
        const auto far = w.eval("main", "try { await fetch('http://127.0.0.1:" + std::to_string(other_port) +
                                            "/'); return 'reached'; } catch (e) { return 'refused'; }");
        EXPECT_EQ(far, "refused");
        // The page reaches the hub across origins with the window's token.
        const auto me = w.eval("main", "const e = (await tavlo.invoke('get_hub_endpoint'));"
                                       "const r = await fetch(e.url + '/devices/me', {headers: {authorization: 'Bearer ' + e.token}});"
                                       "return r.status;");
        EXPECT_EQ(me, 200);
        // Closing the window takes the place of the exit that the fixture would ask for. The wait
        // after it gives the hub up to 5 s to stop listening.
        w.shell().close("main");
        // The driver's exit is not needed: the last window ended the loop.
        for (int i = 0; i < 500 && accepts(port); ++i) std::this_thread::sleep_for(10ms);
    });
    EXPECT_EQ(outcome.code, 0);
    EXPECT_FALSE(outcome.restart);
    EXPECT_NE(port, 0);
    EXPECT_FALSE(accepts(port)) << "the exit stopped the hub";
}

TEST(Window, APageCanHoldTheCloseUntilItConfirms) {
    TempDir dir;
    WindowApp w(dir.path());
    const auto outcome = w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // The listener counts the requests and holds each one. The count lives on window so that
        // later evals can read it.
        w.eval("main", "window.closeAsks = 0;"
                       "addEventListener('tavlo:close-requested', (e) => { window.closeAsks++; e.preventDefault(); });"
                       "return null;");
        w.shell().close("main");
        // Waiting for exactly 1 shows that one close gives one question to the page.
        ASSERT_TRUE(w.wait_until("main", "window.closeAsks === 1"));
        // Held past the time a silent page gets: the window stays.
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(w.app().window_labels(), (std::vector<std::string>{"main"}));
        // The window goes while this runs: its answer is not waited for.
        (void)w.shell().evaluate("main", "window.tavlo.invoke('window:close-confirmed'); return null;");
        // Gives the window up to 5 s to go. The labels are read from the application, since the
        // page may no longer be there to answer.
        for (int i = 0; i < 500 && !w.app().window_labels().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(w.app().window_labels().empty());
    });
    EXPECT_EQ(outcome.code, 0);
}

TEST(Window, AreaWindowsOpenOnceAndOnlyTheShellsWindowsMayCall) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // The dot in the station id is deliberate: the label drops it and becomes area-s1, while
        // the page's address keeps s.1 as it was given.
        const json args = {{"stationId", "s.1"}, {"title", "tavlo · Bar"}, {"handoff", "H1"}};
        EXPECT_EQ(w.invoke("main", "open_area_window", args), (json{{"ok", true}, {"value", nullptr}}));
        ASSERT_TRUE(w.wait_loaded("area-s1"));
        // Asking again for the same station is a success, but the list of labels below still holds
        // only one area window.
        EXPECT_EQ(w.invoke("main", "open_area_window", args), (json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(w.app().window_labels(), (std::vector<std::string>{"main", "area-s1"}));
        EXPECT_EQ(w.eval("area-s1", "return location.href;"), "tavlo://app/area?station=s.1");
        // The area window doesn't show the test page, so the call goes straight to the bridge
        // instead of through the fixture's invoke.
        EXPECT_EQ(w.eval("area-s1", "return await window.tavlo.invoke('take_area_handoff');"), "H1");

        // A window of another name gets the page and its bridge, but no command.
        std::promise<void> made;
        w.app().post_main([&] {
            EXPECT_TRUE(w.app().create_window({.label = "other",
                                                        .page = "test/index.html",
                                                        .query = "",
                                                        .title = "other",
                                                        .inner = {800, 600},
                                                        .min_inner = std::nullopt,
                                                        .related = {}}));
            made.set_value();
        });
        made.get_future().wait();
        ASSERT_TRUE(w.wait_loaded("other"));
        // This is the same test page that may call from main, so the refusal depends on the
        // window's label and not on what it shows.
        EXPECT_EQ(w.invoke("other", "get_device"),
                  (json{{"ok", false}, {"value", "window `other` may not call desktop commands"}}));
    });
}

TEST(Window, AnAreaWindowSharesTheMainWindowsPageProcessAndKeepsItsOwnBridge) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // Other tests may have left page processes behind, so only the difference from this set
        // counts.
        const auto before = page_processes();
        ASSERT_FALSE(before.empty());
        const json args = {{"stationId", "k1"}, {"title", "tavlo · Cocina"}, {"handoff", "H"}};
        ASSERT_EQ(w.invoke("main", "open_area_window", args), (json{{"ok", true}, {"value", nullptr}}));
        ASSERT_TRUE(w.wait_loaded("area-k1"));
        std::set<pid_t> started;
        // Takes the processes of now that weren't there before. An end of an old process doesn't
        // matter; only a new one fails the check.
        std::ranges::set_difference(page_processes(), before, std::inserter(started, started.end()));
        EXPECT_TRUE(started.empty()) << "the area window started a page process of its own";

        // Each window still speaks for itself, on the same scheme and under the same policy.
        EXPECT_EQ(w.invoke("main", "take_area_handoff"), (json{{"ok", true}, {"value", nullptr}}));
        // The main window asked first and got null, which left the handoff in place for the window
        // it was meant for. The two share a process, but the answer goes by the window that calls.
        EXPECT_EQ(w.eval("area-k1", "return await window.tavlo.invoke('take_area_handoff');"), "H");
        EXPECT_EQ(w.eval("area-k1", "return location.href;"), "tavlo://app/area?station=k1");
        const auto policy = w.eval("area-k1", R"(
            const r = await fetch("tavlo://app/area?station=k1");
            return [r.status, r.headers.get("content-security-policy") !== null];)");
        EXPECT_EQ(policy, json::array({200, true}));
        // The policy has to hold in the area window too, although its page was opened from another
        // window.
        const auto far = w.eval("area-k1", R"(
            try { await fetch("http://192.0.2.1:9/"); return "reached"; } catch (e) { return "refused"; })");
        EXPECT_EQ(far, "refused");
    });
}

TEST(Window, OnlyANewWindowClickOnAWebOrMailLinkStartsTheOpener) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto record = dir.path() / "opened.txt";
    {
        // A small script takes the place of the desktop's opener. It appends the number of its
        // arguments and each one on a line, so the test can see what was passed and whether
        // anything was started at all. The inner braces close the file before it is made
        // executable.
        std::ofstream fake(bin / "xdg-open");
        fake << "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; } >> '" << record.string()
             << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The script's folder comes first in the search path, so its xdg-open is found before the real
    // one. The path is changed before the WindowApp exists, and the change stays for the rest of
    // the process.
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    WindowApp w(dir.path() / "data");
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        const int loads = w.shell().loads("main");
        // Link boxes are 200 x 40 at x 20; the click lands in their middle.
        w.shell().click("main", 100, 180);  // javascript:, target _blank
        w.shell().click("main", 100, 240);  // file:, target _blank
        w.shell().click("main", 100, 300);  // https in the same window: refused
        w.shell().click("main", 100, 360);  // mailto without a new window
        w.eval("main", "document.getElementById('out').click(); return null;");  // no person clicked
        // Something that must not happen can't be waited for, so the opener gets 1.5 s in which a
        // wrong start would have left its record.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(std::filesystem::exists(record)) << read_file(record);
        EXPECT_EQ(w.eval("main", "return location.href;"), "tavlo://app/test/index.html");
        // An unchanged count shows that none of the refused links loaded the page again.
        EXPECT_EQ(w.shell().loads("main"), loads);

        w.shell().click("main", 100, 120);  // https, target _blank
        // Waits for the first record before the second click, so that the two entries can't change
        // places or mix.
        for (int i = 0; i < 500 && read_file(record).find("argc") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
        w.shell().click("main", 100, 360, GDK_CONTROL_MASK);  // mailto with Ctrl
        for (int i = 0; i < 500 && read_file(record).find("mailto") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
        // argc=1 shows that each link arrives as one argument. The & and the %20 come through
        // unchanged, which they wouldn't if a shell had read the address.
        EXPECT_EQ(read_file(record),
                  "argc=1\narg=https://example.com/menu?a=1&b=two%20words\nargc=1\narg=mailto:owner@example.com\n");
        // A link with a new window as its target goes to the opener alone and opens no window of
        // the application.
        EXPECT_EQ(w.app().window_labels(), (std::vector<std::string>{"main"}));
    });
}

TEST(Window, PageNotificationsReachTheDesktop) {
    TempDir dir;
    WindowApp w(dir.path());
    w.run([&](WindowApp& w) {
        ASSERT_TRUE(w.wait_loaded("main"));
        w.show_test_page("main");
        // The script waits for the notification to be shown or to fail, so the list below is read
        // only after the shell has dealt with it. Either event ends the wait, and the checks then
        // tell which it was.
        const auto shown = w.eval("main", R"(
            const permission = await Notification.requestPermission();
            const n = new Notification("Table 4", { body: "asks for the bill", tag: "t4" });
            await new Promise((resolve) => { n.onshow = resolve; n.onerror = resolve; });
            return [Notification.permission, permission];)");
        EXPECT_EQ(shown, json::array({"granted", "granted"}));
        // The shell's notify function adds to this list under the same mutex, on a thread other
        // than this one.
        std::lock_guard lock(handed().mutex);
        // The list belongs to the process and isn't emptied between tests. Another test that shows
        // a notification before this one would break the count.
        ASSERT_EQ(handed().notices.size(), 1u);
        // The page's tag arrives as the id of the notice.
        EXPECT_EQ(handed().notices[0].id, "t4");
        EXPECT_EQ(handed().notices[0].title, "Table 4");
        EXPECT_EQ(handed().notices[0].body, "asks for the bill");
    });
}

}  // namespace
}  // namespace tavlo::app::testing

// The tests run on the thread that enters here, so the main loop that each WindowApp turns is on
// the process's main thread. InitGoogleTest takes its own flags out of the arguments first.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
