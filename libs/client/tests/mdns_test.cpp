// The browser against a real mDNS responder (python3-zeroconf), inside a
// network namespace that the test makes itself, so that no packet reaches
// the machine's own network.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "hub_fixture.hpp"
#include "tavlo/client/discover.hpp"

namespace tavlo::client::discover {
namespace {

constexpr const char* kPublisher = R"PY(
import sys, time
from zeroconf import Zeroconf, ServiceInfo
zc = Zeroconf(interfaces=["127.0.0.1"])
props = {"id": sys.argv[1], "name": "Bar Uno", "fp": "ab" * 32, "api": "1", "v": "0.1"}
info = ServiceInfo("_tavlo._tcp.local.", "Bar Uno._tavlo._tcp.local.", port=7420,
                   properties=props, server="tavlo-test.local.", addresses=[bytes([127, 0, 0, 1])])
zc.register_service(info)
print("ready", flush=True)
time.sleep(30)
)PY";

bool in_namespace() { return std::getenv("TAVLO_IN_NETNS") != nullptr; }

std::string self_exe() {
    char buf[4096];
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(MdnsBrowser, FindsAHubAdvertisedNearby) {
    if (!in_namespace()) {
        if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot make a network namespace";
        if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "python3-zeroconf is not installed";
        }
        hub::testing::TempDir dir;
        const std::string log_path = (dir.path() / "inner.log").string();
        const std::string cmd = "TAVLO_IN_NETNS=1 unshare -rn " + self_exe() +
                                " --gtest_filter=MdnsBrowser.FindsAHubAdvertisedNearby >" + log_path + " 2>&1";
        const int rc = std::system(cmd.c_str());
        std::ifstream log(log_path);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
        return;
    }

    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"), 0);
    hub::testing::TempDir dir;
    const auto script = dir.path() / "publish.py";
    std::ofstream(script) << kPublisher;
    const std::string cmd = "/usr/bin/python3 " + script.string() + " hub-42";
    FILE* publisher = ::popen(cmd.c_str(), "r");
    ASSERT_NE(publisher, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, publisher), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");

    auto hubs = discover(std::chrono::milliseconds(2500));
    std::system("pkill -f publish.py");
    ::pclose(publisher);
    ASSERT_TRUE(hubs) << hubs.error();
    ASSERT_EQ(hubs->size(), 1u);
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += "ab";
    EXPECT_EQ(core::json::write_json(hubs->front()),
              R"({"id":"hub-42","name":"Bar Uno","addresses":["127.0.0.1"],"port":7420,"fingerprint":")" + fp +
                  R"(","api":1})");
}

}  // namespace
}  // namespace tavlo::client::discover
