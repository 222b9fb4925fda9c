/*
 * Tests how service resolutions turn into a list of hubs, without touching the network. A scripted
 * browser hands its queued resolutions to browse() one by one and then sleeps until the deadline,
 * so a test decides what is heard and in what order. Single resolutions and API version texts are
 * also converted directly, apart from browsing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "tavlo/client/discover.hpp"

namespace tavlo::client::discover {
namespace {

namespace ip = boost::asio::ip;

class ScriptedBrowser final : public Browser {
public:
    explicit ScriptedBrowser(std::deque<Resolved> events, bool fails = false)
        : events_(std::move(events)), fails_(fails) {}
    std::expected<void, std::string> begin(const std::string& type) override {
        began = type;
        if (fails_) return std::unexpected(std::string("no multicast"));
        return {};
    }
    std::optional<Resolved> next(std::chrono::steady_clock::time_point deadline) override {
        if (events_.empty()) {
            std::this_thread::sleep_until(deadline);
            return std::nullopt;
        }
        Resolved r = std::move(events_.front());
        events_.pop_front();
        return r;
    }
    void stop() noexcept override { stopped = true; }

    std::string began;
    bool stopped = false;

private:
    std::deque<Resolved> events_;
    bool fails_;
};

Resolved hub(std::string id, std::string name, std::vector<std::string> addrs = {"10.0.0.5"}) {
    Resolved r;
    if (!id.empty()) r.txt["id"] = std::move(id);
    if (!name.empty()) r.txt["name"] = std::move(name);
    for (const auto& a : addrs) r.addresses.push_back(ip::make_address(a));
    r.port = 7420;
    return r;
}

TEST(Discover, ApiVersionsReadAsUnsigned32BitDecimals) {
    // One leading plus sign is allowed, and anything else that is not purely digits gives 0.
    // 4294967295 is the largest 32-bit value; one more gives 0 instead of wrapping.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"2", 2}, {"+2", 2}, {"-2", 0}, {"two", 0}, {"", 0}, {"+", 0}, {"4294967295", 4294967295u},
        {"4294967296", 0}, {"2 ", 0}, {"++2", 0}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_api(text), want) << '"' << text << '"';
}

TEST(Discover, ResolutionsBecomeHubs) {
    EXPECT_FALSE(found_hub(hub("", "No id")));

    Resolved r = hub("h1", "", {"192.168.1.20", "fe80::1", "10.0.0.5"});
    r.txt["fp"] = "abcd";
    r.txt["api"] = "+3";
    r.txt["v"] = "1";
    auto h = found_hub(r);
    ASSERT_TRUE(h);
    EXPECT_EQ(core::json::write_json(*h),
              R"({"id":"h1","name":"","addresses":["10.0.0.5","192.168.1.20","fe80::1"],"port":7420,"fingerprint":"abcd","api":3})");
}

TEST(Discover, BrowseListsEachHubOnceByName) {
    ScriptedBrowser browser({hub("h2", "Bar"), hub("h1", "Alpha", {"10.0.0.1"}), hub("h3", "Bar"), hub("", "Nobody"),
                             hub("h1", "Alpha", {"10.0.0.9", "10.0.0.8"})});
    const auto start = std::chrono::steady_clock::now();
    auto hubs = browse(browser, std::chrono::milliseconds(200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));  // the whole browse time
    ASSERT_TRUE(hubs);
    ASSERT_EQ(hubs->size(), 3u);
    EXPECT_EQ((*hubs)[0].id, "h1");
    EXPECT_EQ((*hubs)[0].addresses, (std::vector<std::string>{"10.0.0.8", "10.0.0.9"}));  // the later resolution, whole
    EXPECT_EQ((*hubs)[1].id, "h2");
    EXPECT_EQ((*hubs)[2].id, "h3");
    EXPECT_EQ(browser.began, "_tavlo._tcp.local.");
    EXPECT_TRUE(browser.stopped);

    // A begin() that fails passes its text through browse() unchanged, while hearing nothing is a
    // success with an empty list.
    ScriptedBrowser broken({}, true);
    EXPECT_EQ(browse(broken, std::chrono::milliseconds(10)).error(), "no multicast");

    ScriptedBrowser quiet({});
    EXPECT_TRUE(browse(quiet, std::chrono::milliseconds(10))->empty());
}

}  // namespace
}  // namespace tavlo::client::discover
