/*
 * Tests what the shell does with the log, the disk, addresses and embedded pages, in part by
 * calling the functions directly and in part through a running Desktop. The durability tests
 * replace a sync_fd pointer with a recorder that notes the name and then does the real fsync, and
 * give durable::watch a callback that receives folder paths. Both hooks outlast a test, so the old
 * value is put back when it is done. Several tests end a Desktop or Syncer in an inner block first
 * and then look at what it left behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>
#include <regex>

#include "desktop_fixture.hpp"
#include "hub_fixture.hpp"
#include "tavlo/app/embedded.hpp"
#include "tavlo/app/opener.hpp"
#include "tavlo/app/role.hpp"
#include "tavlo/app/storage_sync.hpp"
#include "tavlo/store/durable.hpp"

namespace tavlo::app::embedded {
// Declared by hand here and defined elsewhere in the test program; the Embedded test below relies
// on its /test/index.html and /test/page.js.
Files test_files();
}

namespace tavlo::app::testing {
namespace {

using ::tavlo::hub::testing::TempDir;
using nlohmann::json;

TEST(LogError, APageCannotForgeLogLines) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Control characters become visible escapes while other UTF-8 text, such as ñ, passes
    // unchanged. A backslash is doubled, so a typed \n can be told from an escaped line break. The
    // NUL case gives its length, 9, because a plain C string would end at the NUL.
    const std::vector<Case> cases = {
        {"plain text · ñ", "plain text · ñ"},
        {"one\r\n[2026-01-01T00:00:00.000Z] [error] [tavlo::app] forged", "one\\r\\n[2026-01-01T00:00:00.000Z] [error] [tavlo::app] forged"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
        {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
        {"next line\xc2\x85 c1\xc2\x9b", "next line\\u0085 c1\\u009b"},
        {"a \\n is text", "a \\\\n is text"},
    };
    for (const auto& c : cases) EXPECT_EQ(hub::escape_controls(c.in), c.out) << c.in;

    TempDir dir;
    {
        // The inner block ends the application before its log is read.
        Desktop d(dir.path());
        ASSERT_TRUE(d.call("log_error", {{"context", "pay\nment"}, {"message", "failed\r\n[error] fake"}}).ok);
    }
    const std::string log = log_text(dir.path());
    EXPECT_NE(log.find("ui [pay\\nment]: failed\\r\\n[error] fake\n"), std::string::npos) << log;
    // One line break in the whole log: neither the context nor the message managed to start a
    // second line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// Records what save makes durable, and when.
std::vector<std::string>& synced() {
    // Lives as long as the process and is shared by two tests, so each clears it before it starts
    // recording.
    static std::vector<std::string> s;
    return s;
}
// Takes the place of the sync function. The link under /proc/self/fd gives the name the open file
// has at this moment, so a file flushed before its rename is recorded under its temporary name;
// fstat tells folders from files.
int record_sync(int fd) {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    struct stat st {};
    ::fstat(fd, &st);
    synced().push_back((S_ISDIR(st.st_mode) ? "dir " : "file ") + p.filename().string());
    return ::fsync(fd);
}

TEST(RoleFile, SaveFlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
    TempDir dir;
    synced().clear();
    const auto before = role::sync_fd;
    role::sync_fd = record_sync;
    ASSERT_TRUE(role::save(dir.path(), role::Hub{}));
    role::sync_fd = before;
    // The .tmp name shows that the rename had not happened when the file was flushed, and the
    // order of the two entries shows that the folder came after it.
    EXPECT_EQ(synced(), (std::vector<std::string>{"file device.json.tmp", "dir " + dir.path().filename().string()}));
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"role\": \"hub\"\n}");
}

// A first start that makes the data folder and folders above it syncs each
// into its parent, outermost first, before anything is kept inside.
TEST(DataFolder, EveryNewFolderIsSyncedIntoItsParentOutermostFirst) {
    TempDir dir;
    std::mutex mu;
    std::vector<fs::path> folders;
    // The callback may run on the application's threads, hence the lock.
    tavlo::store::durable::watch([&](const fs::path& p) {
        std::lock_guard lock(mu);
        folders.push_back(p);
    });
    const fs::path data = dir.path() / "a" / "b" / "data";
    {
        Desktop d(data);
        // Waits until the hub state is there, so the start has got past making its folders.
        d.state();
    }
    // The callback refers to locals of this test and must be gone before they are.
    tavlo::store::durable::watch(nullptr);
    ASSERT_TRUE(fs::exists(data / "logs"));
    // Later syncs are of no interest here, so four entries are compared. The min keeps the range
    // inside a shorter list, which then fails the comparison instead of reading past its end.
    const std::vector<fs::path> first(folders.begin(), folders.begin() + std::min<std::size_t>(4, folders.size()));
    // Making a syncs the temporary folder, b syncs a, and data syncs b; the fourth entry is data
    // itself, as the parent of what is made inside it.
    EXPECT_EQ(first, (std::vector<fs::path>{dir.path(), dir.path() / "a", dir.path() / "a" / "b", data}));
}

// The web engine makes the page's storage folders at the first kept draft
// and syncs none of them: the shell syncs each new folder into its parent
// and each changed file, once per change.
TEST(WindowStorage, WhatTheEngineWritesIsSyncedOnceAfterEachChange) {
    TempDir dir;
    std::mutex mu;
    std::vector<fs::path> folders;
    tavlo::store::durable::watch([&](const fs::path& p) {
        std::lock_guard lock(mu);
        folders.push_back(p);
    });
    const auto before = storage::sync_fd;
    storage::sync_fd = record_sync;
    synced().clear();
    const fs::path root = dir.path() / "webview";
    {
        // At start, before the page exists: the top folder is in its parent.
        storage::Syncer syncer(root, std::chrono::hours(1));
    }
    EXPECT_EQ(folders.front(), dir.path());

    // A Keeper does its round when called, with no thread or timer, so the result of each round
    // can be checked. The first call sets the baseline for the later ones.
    storage::Keeper keeper(root);
    keeper.sync();
    folders.clear();
    const fs::path leaf = root / "storage" / "5f2a" / "LocalStorage";
    fs::create_directories(leaf);
    write_file(leaf / "localstorage.sqlite3", "the first draft");
    fs::create_directories(root / "cache" / "WebKitCache");
    write_file(root / "cache" / "WebKitCache" / "blob", "made again at will");
    // Four folders with new entries (root, storage, 5f2a and LocalStorage) and one file make 5.
    // The cache folder's contents add nothing, and root counts once although it gained both
    // storage and cache.
    EXPECT_EQ(keeper.sync(), 5);
    // Sorted because the test does not fix the order in which one round visits the folders.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<fs::path>{root, root / "storage", root / "storage" / "5f2a", leaf}));
    // Folders do not show up here: they are reported through durable::watch, and storage::sync_fd
    // sees the file alone.
    EXPECT_EQ(synced(), (std::vector<std::string>{"file localstorage.sqlite3"}));

    folders.clear();
    synced().clear();
    EXPECT_EQ(keeper.sync(), 0) << "nothing changed";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next round. Appending changes the file but no folder entry, which gives 1 and no
    // folders.
    std::ofstream(leaf / "localstorage.sqlite3", std::ios::app) << ", and the second";
    EXPECT_EQ(keeper.sync(), 1);
    EXPECT_TRUE(folders.empty()) << "no entry changed";
    EXPECT_EQ(synced(), (std::vector<std::string>{"file localstorage.sqlite3"}));
    storage::sync_fd = before;
    tavlo::store::durable::watch(nullptr);
}

// A tap just before a power cut: the shell does not wait for its next round
// (an hour here) but flushes what the engine wrote as soon as it changes.
std::mutex flushed_mu;
// Written by the flushing side while the test polls it, so each access holds flushed_mu.
std::vector<std::string> flushed_names;
// Like record_sync, but for calls from another thread. The lock is released before the fsync, so a
// slow disk does not hold up the polling test.
int record_flush(int fd) {
    std::error_code ec;
    const auto p = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    {
        std::lock_guard lock(flushed_mu);
        flushed_names.push_back(p.filename().string());
    }
    return ::fsync(fd);
}

TEST(WindowStorage, AChangeIsFlushedAtOnceNotAtTheNextRound) {
    TempDir dir;
    const auto before = storage::sync_fd;
    storage::sync_fd = record_flush;
    const fs::path root = dir.path() / "webview";
    // Returns as soon as the name turns up and gives up after 20 seconds, far below the syncer's
    // hour, so a hit cannot come from the next timed round.
    const auto flushed = [](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(flushed_mu);
                if (std::find(flushed_names.begin(), flushed_names.end(), name) != flushed_names.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    {
        storage::Syncer syncer(root, std::chrono::hours(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its first round is over
        // A folder the engine makes later, then the draft in it.
        const fs::path leaf = root / "storage" / "5f2a" / "LocalStorage";
        // Three nested folders appear at once with a file in the innermost, so the syncer has to
        // pick up folders that did not exist when it started.
        fs::create_directories(leaf);
        write_file(leaf / "localstorage.sqlite3", "the first draft");
        EXPECT_TRUE(flushed("localstorage.sqlite3"));
        {
            std::lock_guard lock(flushed_mu);
            flushed_names.clear();
        }
        // A new file in a folder that is known by now, as against the new folders above.
        std::ofstream(leaf / "localstorage.sqlite3-wal", std::ios::app) << "a tap";
        EXPECT_TRUE(flushed("localstorage.sqlite3-wal"));
    }
    // Restored after the block has ended the syncer, so the pointer does not change under it.
    storage::sync_fd = before;
}

TEST(Headless, TheEndpointIsPublishedPrivatelyWhileTheHubRuns) {
    TempDir dir;
    const auto file = dir.path() / "hub-endpoint.json";
    auto settings = quiet_settings();
    settings.publish_endpoint = true;
    {
        Desktop d(dir.path(), settings);
        ASSERT_TRUE(d.call("become_hub").ok);
        const auto endpoint = d.value("get_hub_endpoint");
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(json::parse(read_file(file)), endpoint);
        // Comparing parsed JSON ignores the order of the members, so the raw text is checked for
        // url coming first.
        EXPECT_EQ(read_file(file).find("{\"url\":"), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask keeps the permission bits: read and write for the owner, nothing for group or
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // No temporary file may be left beside the published one.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "hub-endpoint.json.tmp"));
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "withdrawn at the exit";

    // A window asks for it instead: nothing is written.
    TempDir other;
    Desktop d(other.path());
    ASSERT_TRUE(d.call("become_hub").ok);
    d.value("get_hub_endpoint");
    EXPECT_FALSE(std::filesystem::exists(other.path() / "hub-endpoint.json"));
}

TEST(Channel, OnlyTheMainAndAreaWindowsMayCall) {
    TempDir dir;
    Desktop d(dir.path());
    // The empty braces pass JSON null as arguments, which does no harm to a command that takes
    // none.
    for (const char* label : {"main", "area-all", "area-k1"}) EXPECT_TRUE(d.call("get_device", {}, label).ok) << label;
    // The near misses show the rule: main must match in full, and area- must stand at the start of
    // the label in lower case.
    for (const char* label : {"", "other", "mainx", "Area-k1", "xarea-"}) {
        const auto r = d.call("get_device", {}, label);
        EXPECT_FALSE(r.ok) << label;
        EXPECT_EQ(json::parse(r.json), fmt::format("window `{}` may not call desktop commands", label));
    }
}

TEST(Channel, FacilitiesAnswerTheirOwnOperations) {
    TempDir dir;
    Desktop d(dir.path());
    // The doubled braces are fmt's way of writing literal ones.
    EXPECT_EQ(d.call("updater:status").json, fmt::format(R"({{"enabled":false,"version":"{}"}})", tavlo::net::kVersion));
    EXPECT_EQ(d.call("updater:check").json, "\"updates are not configured\"");
    EXPECT_EQ(d.call("notification:notify", {{"title", "x"}}).json, "\"desktop notifications are not available\"");
    EXPECT_EQ(d.call("notification:permission").json, "\"denied\"");
    // An unknown operation of a known facility gets the same error as an unknown command.
    EXPECT_EQ(d.call("opener:format").json, "\"command `opener:format` not found\"");
    EXPECT_EQ(d.call("opener:reveal", {{"path", "/etc/passwd"}}).json, "\"only files of the data folder can be shown\"");
    // Mail and phone addresses are refused on this route although opener::allowed_url accepts
    // them: a command from a page is held to the narrower web rule.
    for (const char* url : {"mailto:owner@example.com", "tel:+34911222333", "file:///etc/passwd", "javascript:alert(1)", "https:"}) {
        EXPECT_EQ(d.call("opener:open-url", {{"url", url}}).json, "\"only http and https addresses can be opened\"") << url;
    }
}

TEST(Opener, OnlyWebMailAndPhoneAddressesLeaveTheApplication) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The scheme is matched without regard to case. A scheme with nothing after it, a single slash
    // after http:, and a space or line break inside the address are each refused.
    const std::vector<Case> cases = {
        {"https://example.com/menu?a=1", true}, {"HTTP://example.com", true},     {"mailto:owner@example.com", true},
        {"tel:+34911222333", true},             {"https:", false},                {"http:/x", false},
        {"javascript:alert(1)", false},         {"file:///etc/passwd", false},    {"tavlo://app/index.html", false},
        {"data:text/html,x", false},            {"https://a.com/\nx", false},     {"https://a.com/ x", false},
        {"mailto:", false},                     {"", false},                      {"ftp://example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(opener::allowed_url(c.url), c.allowed) << c.url;
    // web_url is the narrower of the two checks: http and https pass, while mailto and tel,
    // allowed above, do not.
    for (const char* url : {"https://example.com/menu?a=1", "HTTP://example.com"}) EXPECT_TRUE(opener::web_url(url)) << url;
    for (const char* url : {"mailto:owner@example.com", "tel:+34911222333", "javascript:alert(1)", "ftp://example.com", "http:/x"}) {
        EXPECT_FALSE(opener::web_url(url)) << url;
    }
}

TEST(Opener, OnlyFilesOfTheDataFolderAreRevealed) {
    TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data / "backups");
    write_file(data / "backups" / "tavlo-1.db", "x");
    write_file(dir.path() / "secret.txt", "x");
    // The link lies inside the data folder but leads out of it, so a check on the path as written
    // would let it through.
    std::filesystem::create_symlink(dir.path() / "secret.txt", data / "link.txt");
    // A file gives the folder that holds it and a folder gives itself; a relative path starts from
    // the data folder, not the working directory. The expected value is canonical because the
    // temporary path may itself contain links.
    EXPECT_EQ(opener::reveal_folder(data, (data / "backups" / "tavlo-1.db").string()), std::filesystem::canonical(data / "backups"));
    EXPECT_EQ(opener::reveal_folder(data, "backups/tavlo-1.db"), std::filesystem::canonical(data / "backups"));
    EXPECT_EQ(opener::reveal_folder(data, "backups"), std::filesystem::canonical(data / "backups"));
    // secret.txt exists, so its refusal is about where it lies. data2 begins with the data
    // folder's path as text, yet is not inside it.
    for (const std::string& bad : {(dir.path() / "secret.txt").string(), std::string("../secret.txt"),
                                  std::string("link.txt"), (dir.path() / "data2").string()}) {
        EXPECT_FALSE(opener::reveal_folder(data, bad)) << bad;
    }
}

TEST(Embedded, TheSchemeAnswersTheSetAndNothingElse) {
    const auto files = embedded::test_files();
    const std::string csp = "default-src 'self'";
    auto header = [](const embedded::Answer& a, std::string_view name) -> std::string {
        for (const auto& [k, v] : a.headers) {
            if (k == name) return v;
        }
        return "";
    };
    const auto page = embedded::serve(files, "/test/index.html", csp);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("shell test page"), std::string::npos);
    EXPECT_EQ(header(page, "Content-Security-Policy"), csp);
    const std::string etag = header(page, "ETag");
    // The tag is 32 lowercase hex digits, with the quotes that HTTP requires around it.
    EXPECT_TRUE(std::regex_match(etag, std::regex("^\"[0-9a-f]{32}\"$"))) << etag;
    // Sending the tag back as the known version gives 304 instead of the page.
    EXPECT_EQ(embedded::serve(files, "/test/index.html", csp, etag).status, 304);
    // The query is dropped before the lookup, and the type follows from the extension.
    EXPECT_EQ(embedded::serve(files, "/test/page.js?v=1", csp).content_type, "text/javascript; charset=utf-8");
    // Paths must match an entry exactly: no folder index, no resolving of dot segments, no near
    // names. The 404 answers carry the policy as well.
    for (const char* missing : {"/test/nope.js", "/test/../etc/passwd", "/index.htm", "/test/"}) {
        const auto a = embedded::serve(files, missing, csp);
        EXPECT_EQ(a.status, 404) << missing;
        EXPECT_EQ(header(a, "Content-Security-Policy"), csp) << missing;
    }
    // The area page and the main page are the interface's index page.
    const auto interface = embedded::interface_files();
    // Stops here if no interface was embedded, since the comparisons below need its index page.
    ASSERT_FALSE(interface.empty());
    const auto index = embedded::serve(interface, "/index.html", csp);
    ASSERT_EQ(index.status, 200);
    // The station in the query does not change the answer: all three get the same body as
    // /index.html.
    for (const char* area : {"/area", "/area?station=all", "/area?station=0190b2c4-7d1e"}) {
        EXPECT_EQ(embedded::serve(interface, area, csp).body, index.body) << area;
    }
}

}  // namespace
}  // namespace tavlo::app::testing
