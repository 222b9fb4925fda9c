// The browser against mDNS responders (python3-zeroconf, and a scripted one
// of our own), inside a network namespace that the test makes itself, so
// that no packet reaches the machine's own network.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "hub_fixture.hpp"
#include "tavlo/client/discover.hpp"

namespace tavlo::client::discover {
namespace {

// Prints "ready" only after the service is registered, and flushes it: into a pipe Python would
// hold the line back until the script ends 30 s later. The sleep keeps the service on the network
// while the test browses, and ends the script even if nothing kills it.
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

// Only the presence of the variable counts, not its value. The command built in
// inside_own_network() sets it for the inner run.
bool in_namespace() { return std::getenv("TAVLO_IN_NETNS") != nullptr; }

std::string self_exe() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is cut to the length it returns. A
    // failure gives an empty string.
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Runs the current test again inside a network namespace of its own, with
// multicast on its loopback. True inside (the test goes on); outside it
// reports how the inner run went, and the test ends.
bool inside_own_network() {
    if (in_namespace()) {
        EXPECT_EQ(std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"),
                  0);
        return true;
    }
    // A trial run with `true` tells a machine that forbids namespaces (a skip) from a failing
    // test. `-r` maps the user to root inside, which creating the namespace and the `ip` commands
    // need.
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
        // GTEST_SKIP returns void, which a bool function cannot do, so it sits in a lambda. It
        // leaves only the lambda; the return after it ends the outer run.
        [] { GTEST_SKIP() << "cannot make a network namespace"; }();
        return false;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    hub::testing::TempDir dir;
    const std::string log_path = (dir.path() / "inner.log").string();
    const std::string cmd =
        "TAVLO_IN_NETNS=1 unshare -rn " + self_exe() + " --gtest_filter=" + name + " >" + log_path + " 2>&1";
    // This is a wait status, not an exit code, so it has to be taken apart with WIFEXITED and
    // WEXITSTATUS.
    const int rc = std::system(cmd.c_str());
    std::ifstream log(log_path);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << text;
    // gtest exits with 0 when a test is skipped, so the exit status alone would let an inner skip
    // pass as a success.
    EXPECT_EQ(text.find("[  SKIPPED ]"), std::string::npos) << text;
    // False even when the inner run passed: the body must not run a second time on the machine's
    // own network.
    return false;
}

TEST(MdnsBrowser, FindsAHubAdvertisedNearby) {
    if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3-zeroconf is not installed";
    }
    if (!inside_own_network()) return;

    hub::testing::TempDir dir;
    const auto script = dir.path() / "publish.py";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(script) << kPublisher;
    const std::string cmd = "/usr/bin/python3 " + script.string() + " hub-42";
    FILE* publisher = ::popen(cmd.c_str(), "r");
    ASSERT_NE(publisher, nullptr);
    char line[64] = {};
    // Blocks until the publisher has registered its service, so the browse cannot start too early.
    // If Python fails first, the pipe ends and fgets gives null.
    ASSERT_NE(std::fgets(line, sizeof line, publisher), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");

    // The result is checked only after the publisher is gone, so a failed assertion leaves no
    // process behind. The kill comes before pclose, which would otherwise wait out the script's
    // sleep.
    auto hubs = discover(std::chrono::milliseconds(2500));
    // Its path is this test's own: no other process matches it.
    std::system(("pkill -f " + script.string()).c_str());
    ::pclose(publisher);
    ASSERT_TRUE(hubs) << hubs.error();
    ASSERT_EQ(hubs->size(), 1u);
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += "ab";
    EXPECT_EQ(core::json::write_json(hubs->front()),
              R"({"id":"hub-42","name":"Bar Uno","addresses":["127.0.0.1"],"port":7420,"fingerprint":")" + fp +
                  R"(","api":1})");
}

// A responder that answers every query for the service directly to its
// sender, with the addresses that `addresses_for` gives for the n-th answer.
class ScriptedResponder {
public:
    using Script = std::function<std::vector<std::string>(int)>;
    // The thread starts last, since serve() uses the socket and the script at once. The group is
    // joined on loopback, the interface that carries the multicast route here.
    explicit ScriptedResponder(Script addresses_for) : socket_(io_), script_(std::move(addresses_for)) {
        namespace ip = boost::asio::ip;
        socket_.open(ip::udp::v4());
        socket_.set_option(ip::udp::socket::reuse_address(true));
        socket_.bind({ip::address_v4::any(), 5353});
        socket_.set_option(ip::multicast::join_group(ip::make_address_v4("224.0.0.251"), ip::address_v4::loopback()));
        timeval tv{0, 100'000};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() wakes from recvfrom at least every 100 ms, so the join is short. It must finish
    // before the members that the thread uses are destroyed.
    ~ScriptedResponder() {
        stop_ = true;
        thread_.join();
    }

private:
    // Writes a DNS name as labels, each after its length byte, and a closing zero:
    // "bar-host.local" becomes 8 "bar-host" 5 "local" 0. A label may have at most 63 bytes, which
    // is not checked.
    static void name(std::vector<std::uint8_t>& out, std::string_view n) {
        while (!n.empty()) {
            const auto dot = n.find('.');
            const auto label = n.substr(0, dot);
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
            n = dot == std::string_view::npos ? std::string_view{} : n.substr(dot + 1);
        }
        out.push_back(0);
    }
    // High byte first, as DNS wants it: 7424 (0x1d00) gives 0x1d, 0x00.
    static void u16(std::vector<std::uint8_t>& out, unsigned v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    static void record(std::vector<std::uint8_t>& out, std::string_view owner, unsigned type,
                       const std::vector<std::uint8_t>& data) {
        name(out, owner);
        u16(out, type);
        u16(out, 0x8001);  // IN, cache flush
        // The TTL has 32 bits; this is its upper half.
        u16(out, 0);
        u16(out, 120);  // TTL
        u16(out, static_cast<unsigned>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    static std::vector<std::uint8_t> answer(const std::vector<std::string>& addresses) {
        const std::string instance = "Bar._tavlo._tcp.local";
        std::vector<std::uint8_t> out = {0, 0, 0x84, 0};
        // The four counts of the header: no questions, then the answers (PTR, SRV and TXT plus one
        // A record per address, so 5 for two addresses), and nothing in the last two sections.
        u16(out, 0);
        u16(out, static_cast<unsigned>(3 + addresses.size()));
        u16(out, 0);
        u16(out, 0);
        std::vector<std::uint8_t> ptr;
        name(ptr, instance);
        record(out, "_tavlo._tcp.local", 12, ptr);
        std::vector<std::uint8_t> srv = {0, 0, 0, 0, 0x1d, 0x00};  // port 7424
        name(srv, "bar-host.local");
        record(out, instance, 33, srv);
        std::vector<std::uint8_t> txt;
        for (std::string entry : {"id=hub-9", "name=Bar"}) {
            txt.push_back(static_cast<std::uint8_t>(entry.size()));
            txt.insert(txt.end(), entry.begin(), entry.end());
        }
        record(out, instance, 16, txt);
        for (const auto& a : addresses) {
            const auto bytes = boost::asio::ip::make_address_v4(a).to_bytes();
            record(out, "bar-host.local", 1, {bytes.begin(), bytes.end()});
        }
        return out;
    }
    void serve() {
        int answered = 0;
        while (!stop_) {
            std::array<std::uint8_t, 1500> buf;
            boost::asio::ip::udp::endpoint from;
            // Plain recvfrom: its time limit lets the loop see `stop_`.
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const auto n = ::recvfrom(socket_.native_handle(), buf.data(), buf.size(), 0,
                                      reinterpret_cast<sockaddr*>(&peer), &peer_len);
            // The length comes first: after a timeout n is -1 and `buf` holds nothing. 12 bytes is
            // a DNS header, and the top bit of its third byte marks a response.
            if (n < 12 || (buf[2] & 0x80) != 0 || ntohs(peer.sin_port) == 5353) continue;  // only queries
            from = {boost::asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port)};
            boost::system::error_code ec;
            // The count moves only for queries that get this far, so timeouts and skipped packets
            // do not use up a step of the script.
            const auto packet = answer(script_(answered++));
            // The error is dropped on purpose: an exception leaving the thread would end the whole
            // test program.
            socket_.send_to(boost::asio::buffer(packet), from, 0, ec);
        }
    }

    // The order matters: the socket is built on `io_`, so `io_` has to be made before it and
    // destroyed after it.
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    Script script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(MdnsBrowser, ALaterAnswerReplacesAHostsAddresses) {
    if (!inside_own_network()) return;
    ScriptedResponder responder([](int n) {
        return n == 0 ? std::vector<std::string>{"10.0.0.1", "10.0.0.3"} : std::vector<std::string>{"10.0.0.2"};
    });
    auto hubs = discover(std::chrono::milliseconds(2500));
    ASSERT_TRUE(hubs) << hubs.error();
    ASSERT_EQ(hubs->size(), 1u);
    EXPECT_EQ(hubs->front().id, "hub-9");
    EXPECT_EQ(hubs->front().port, 7424);
    EXPECT_EQ(hubs->front().addresses, std::vector<std::string>{"10.0.0.2"});
}

}  // namespace
}  // namespace tavlo::client::discover
