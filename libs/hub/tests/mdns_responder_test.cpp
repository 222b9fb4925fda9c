// The responder against a real mDNS browser (python3-zeroconf). Multicast
// must never reach the machine's network: the test runs itself again inside
// a network namespace of its own (unshare -rn), where only loopback exists,
// and the real work happens in that second run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "tavlo/hub/mdns.hpp"
#include "tavlo/net/dns.hpp"

namespace tavlo::hub::mdns {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
namespace wire = ::tavlo::net::dns;
using namespace std::chrono_literals;
using nlohmann::json;

// This environment variable marks the second run; without it the inner test skips itself.
constexpr const char* kInside = "TAVLO_MDNS_NETNS";
constexpr const char* kPython = "/usr/bin/python3";

std::string quoted(const std::string& s) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its exit status and what it wrote.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return {-1, "popen failed"};
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(p);
    // A command ended by a signal has no exit status and is reported as -1, like a failed popen.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MdnsResponder, AStationBrowserFindsTheHubFollowsARenameAndSeesItGo) {
    // The probe runs the same unshare options as the real call. The -r option maps the user to
    // root in a new user namespace, which is what lets an ordinary user configure the network
    // there.
    if (run("unshare -rn true").first != 0) GTEST_SKIP() << "cannot make a network namespace (unshare -rn) here";
    if (run(std::string(kPython) + " -c 'import zeroconf'").first != 0)
        GTEST_SKIP() << "python3-zeroconf is not installed (scripts/deps.txt)";
    // The link gives the path of the running test binary, so the second run uses the same build
    // wherever it lies.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto [status, output] =
        run(std::string(kInside) + "=1 unshare -rn " + quoted(self) +
            " --gtest_also_run_disabled_tests --gtest_filter=MdnsInNamespace.DISABLED_BrowseRenameGoodbye");
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 alone is not enough: it also comes when the filter matches nothing or the
    // inner test skips itself. Only this line shows that one test really ran and passed.
    EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output;
}

// ---------------------------------------------------------------- inside the namespace

bool loopback_up_with_multicast() {
    // The socket sends nothing; interface ioctls just need some socket to act on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    // The flags were read first, so the others keep their values. Loopback starts down in a new
    // namespace and does not carry the multicast flag by default.
    req.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

// The browser: a child process whose JSON lines the test reads.
class Browser {
public:
    Browser() {
        int in[2], out[2];
        // O_CLOEXEC closes the original pipe ends when the child execs, while the copies dup2
        // makes on 0 and 1 stay open. Thus the child holds no spare copy of its own input's write
        // end, which would keep it from ever seeing end of file. If a pipe fails, the descriptors
        // stay -1 and the waits simply time out.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string script = std::string(TAVLO_HUB_TEST_DATA) + "/mdns_browse.py";
            ::execl(kPython, kPython, script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Browser() {
        close_input();
        if (pid_ > 0) {
            // With its input closed, the child gets up to 300 × 10 ms = 3 s to exit by itself. The
            // loop also stops once waitpid has reaped it.
            for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
            // If the loop already reaped the child, this returns -1 instead of 0, so no signal
            // goes to a process id that may have been reused.
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (from_ >= 0) ::close(from_);
    }
    void close_input() {
        if (to_ >= 0) ::close(to_);
        // Resetting the descriptor makes a second call, such as the one from the destructor, do
        // nothing.
        to_ = -1;
    }

    // Reads lines until one matches; every line read stays in seen().
    std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
        // One deadline covers the whole wait, so a stream of events that do not match cannot
        // prolong it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Only complete lines are taken. A partial line at the end stays in buffer_ until a
            // later read brings the rest, and lines after a match stay there for the next call.
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                const std::string line = buffer_.substr(0, nl);
                // A line is consumed whether or not it matches, so a later wait cannot find an
                // event this one passed over. Callers must wait for events in the order they
                // arrive.
                buffer_.erase(0, nl + 1);
                seen_ += line + "\n";
                // With exceptions off, a line that is not JSON, such as a Python traceback, comes
                // back as discarded; it is skipped but remains visible in seen().
                auto j = json::parse(line, nullptr, false);
                if (!j.is_discarded() && match(j)) return j;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            // A read of 0 means the child closed its output, so no further event can come.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::optional<json> wait_event(const std::string& event, const std::string& name, std::chrono::milliseconds limit) {
        return wait_for([&](const json& j) { return j.value("event", "") == event && j.value("name", "") == name; }, limit);
    }
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::string seen_;
};

// A one-shot query from an ordinary port, as a plain DNS client asks; the
// answer comes back to that port. Garbage sent first must not stop the responder.
std::optional<wire::Message> legacy_query(const wire::Name& name, std::uint16_t type) {
    boost::asio::io_context io;
    // Port 0 lets the system choose a port. Because the question then does not come from 5353, the
    // responder treats it as one from a plain DNS client.
    ip::udp::socket s(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
    // Loopback is chosen explicitly, as the namespace has no default route that would pick an
    // interface for multicast.
    s.set_option(ip::multicast::outbound_interface(ip::address_v4::loopback()));
    const ip::udp::endpoint group(ip::make_address_v4("224.0.0.251"), 5353);
    const std::vector<std::uint8_t> garbage = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1};
    s.send_to(boost::asio::buffer(garbage), group);
    wire::Message q;
    q.id = 0x4242;
    q.questions.push_back(wire::Question{name, type, wire::kClassIn, false});
    s.send_to(boost::asio::buffer(*wire::encode(q)), group);
    timeval tv{3, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<std::uint8_t, 9000> buf{};
    ip::udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    return wire::parse(std::span<const std::uint8_t>(buf.data(), n));
}

// How many multicast answers two questions for the same record, sent
// together from port 5353, bring within 700 ms.
int multicast_answers_to_two_questions(const wire::Name& name, std::uint16_t type) {
    boost::asio::io_context io;
    ip::udp::socket s(io);
    s.open(ip::udp::v4());
    // The responder, and the browser if it is running, already use port 5353, so sharing must be
    // allowed before bind.
    s.set_option(boost::asio::socket_base::reuse_address(true));
    s.bind(ip::udp::endpoint(ip::address_v4::any(), 5353));
    const auto group = ip::make_address_v4("224.0.0.251");
    // Answers to questions from port 5353 go to the group, so the socket has to join it to hear
    // them.
    s.set_option(ip::multicast::join_group(group, ip::address_v4::loopback()));
    s.set_option(ip::multicast::outbound_interface(ip::address_v4::loopback()));
    wire::Message q;
    q.questions.push_back(wire::Question{name, type, wire::kClassIn, false});
    const auto packet = *wire::encode(q);
    for (int i = 0; i < 2; ++i) s.send_to(boost::asio::buffer(packet), ip::udp::endpoint(group, 5353));
    timeval tv{0, 100'000};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int answers = 0;
    const auto deadline = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < deadline) {
        std::array<std::uint8_t, 9000> buf{};
        ip::udp::endpoint from;
        boost::system::error_code ec;
        const std::size_t n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        auto m = wire::parse(std::span<const std::uint8_t>(buf.data(), n));
        // The group also delivers this socket's own two questions back to it, and other queries
        // may pass by; only responses count.
        if (!m || !m->is_response()) continue;
        // Only the answer section is counted, so the same record sent along as an additional does
        // not raise the number.
        for (const auto& r : m->answers)
            if (r.type == type && wire::same_name(r.name, name)) ++answers;
    }
    return answers;
}

// Adds or removes an address of loopback (as the alias "lo:1").
bool set_alias(const char* address, bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo:1", IFNAMSIZ - 1);
    bool ok = true;
    if (up) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
        sin->sin_family = AF_INET;
        ok = ::inet_pton(AF_INET, address, &sin->sin_addr) == 1 && ::ioctl(fd, SIOCSIFADDR, &req) == 0;
    } else {
        ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
        // Taking an alias down removes it along with its address, while "lo" itself stays up.
        req.ifr_flags &= ~IFF_UP;
        ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

bool testing_eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        // The limit is checked only between tries, so a slow predicate, such as one that queries
        // the responder, can run past the five seconds.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The A records the responder gives for the hub's host name.
std::set<std::string> host_addresses() {
    std::set<std::string> out;
    // The host name is built from the tail of the id that DISABLED_BrowseRenameGoodbye uses; the
    // two must change together.
    auto answer = legacy_query(wire::split("tavlo-0c1d2e3f.local."), wire::kTypeA);
    if (!answer) return out;
    for (const auto& r : answer->answers) {
        // An address record must hold exactly four bytes before they are read by index.
        if (r.type == wire::kTypeA && r.rdata.size() == 4)
            out.insert(ip::address_v4({r.rdata[0], r.rdata[1], r.rdata[2], r.rdata[3]}).to_string());
    }
    return out;
}

TEST(MdnsInNamespace, DISABLED_BrowseRenameGoodbye) {
    // Asking gtest for disabled tests in an ordinary run would otherwise send multicast onto the
    // machine's network.
    if (!std::getenv(kInside)) GTEST_SKIP() << "runs only inside its own network namespace";
    // This must come before the advertiser starts, since the namespace has no other interface to
    // announce on.
    ASSERT_TRUE(loopback_up_with_multicast());

    const std::string id = "01890a5d-ac96-774b-bcce-b3020c1d2e3f";
    const std::string fp = "89abcdef01234567" + std::string(48, '0');
    const std::string first = "Casa Norte (0c1d2e3f)._tavlo._tcp.local.";
    const std::string second = "Casa Sur (0c1d2e3f)._tavlo._tcp.local.";

    // The 200 ms poll makes the address changes below show well within the five seconds of
    // testing_eventually.
    auto adv = Advertiser::start(id, "Casa Norte", 7420, fp, responder({.interface_poll = 200ms}));
    ASSERT_TRUE(adv) << adv.error().message;
    // The announcements are over before the browser starts: it must ask.
    std::this_thread::sleep_for(1500ms);

    Browser browser;
    ASSERT_TRUE(browser.wait_event("ready", "", 10s)) << browser.seen();
    auto found = browser.wait_event("added", first, 10s);
    ASSERT_TRUE(found) << browser.seen();
    EXPECT_EQ((*found)["txt"], json::array({"v=1", "id=" + id, "name=Casa Norte", "api=1", "fp=89abcdef01234567"}));
    EXPECT_EQ((*found)["port"], 7420);
    EXPECT_EQ((*found)["server"], "tavlo-0c1d2e3f.local.");
    EXPECT_EQ((*found)["addresses"], json::array({"127.0.0.1"}));

    // A plain DNS client asking from its own port gets a unicast answer.
    auto answer = legacy_query(wire::split("_tavlo._tcp.local."), wire::kTypePtr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 0x4242);
    ASSERT_EQ(answer->answers.size(), 1u);
    // The record data must be the instance name as labels, with "Casa Norte (0c1d2e3f)" as one
    // single label including its spaces.
    EXPECT_EQ(answer->answers[0].rdata, wire::ptr_data({"Casa Norte (0c1d2e3f)", "_tavlo", "_tcp", "local"}));
    // A one-shot client does not listen for goodbyes, so whatever it caches has to expire soon.
    EXPECT_LE(answer->answers[0].ttl, 10u);
    std::vector<std::uint16_t> extra;
    for (const auto& r : answer->additionals) extra.push_back(r.type);
    // With these extra records the client has port, text and address from one exchange; their
    // order is left open.
    EXPECT_THAT(extra, ::testing::UnorderedElementsAre(wire::kTypeSrv, wire::kTypeTxt, wire::kTypeA));

    // Questions in a flood get one multicast answer a second.
    std::this_thread::sleep_for(1100ms);
    // The pause before this lets earlier answers for the record fall out of the one-second limit.
    // The first question is then answered and the second, sent right after it, is not.
    EXPECT_EQ(multicast_answers_to_two_questions(wire::split(first), wire::kTypeSrv), 1);

    // A new address of the interface is answered within the poll interval, and a gone one no more.
    ASSERT_TRUE(set_alias("10.9.9.9", true));
    // Sets are compared because the order of the address records is not fixed.
    EXPECT_TRUE(testing_eventually([&] { return host_addresses() == std::set<std::string>{"10.9.9.9", "127.0.0.1"}; }));
    ASSERT_TRUE(set_alias("10.9.9.9", false));
    EXPECT_TRUE(testing_eventually([&] { return host_addresses() == std::set<std::string>{"127.0.0.1"}; }));

    // Renaming: the old instance goes, the new one comes.
    ASSERT_TRUE(adv->rename("Casa Sur"));
    // The removal is awaited first because it precedes the new instance; waiting the other way
    // round would consume and lose it.
    EXPECT_TRUE(browser.wait_for([&](const json& j) { return j.value("event", "") == "removed" && j.value("name", "") == first; },
                                 10s))
        << browser.seen();
    // The new instance may be reported under another event than "added", so whichever event
    // carries its TXT data is accepted, except a removal.
    auto renamed = browser.wait_for(
        [&](const json& j) { return j.value("event", "") != "removed" && j.value("name", "") == second && j.contains("txt"); }, 10s);
    ASSERT_TRUE(renamed) << browser.seen();
    EXPECT_EQ((*renamed)["txt"][2], "name=Casa Sur");

    // Shutting down says goodbye, within the half second it may wait.
    const auto began = std::chrono::steady_clock::now();
    // The call consumes the advertiser, so adv must not be used after it.
    std::move(*adv).shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_TRUE(browser.wait_event("removed", second, 10s)) << browser.seen();
}

TEST(MdnsResponder, RefusesWhatItCannotAnnounceBeforeAnythingIsSent) {
    // Only the checks that run before the responder touches the network;
    // the responder itself is not started outside the namespace.
    struct Case {
        std::string what;
        ServiceDescription service;
    };
    // The base description is valid, so each case below differs from it in one respect and a
    // refusal can be put down to that change.
    const ServiceDescription good{.service_type = "_tavlo._tcp.local.",
                                  .instance_name = "Casa (1)",
                                  .host_name = "tavlo-1.local.",
                                  .addresses = {},
                                  .auto_addresses = true,
                                  .port = 7420,
                                  .txt = {{"v", "1"}}};
    auto with = [&](auto change) {
        ServiceDescription s = good;
        change(s);
        return s;
    };
    // In the first case the entry is "name=" plus 251 characters, 5 + 251 = 256 bytes, one more
    // than the length byte of a TXT string can express.
    const std::vector<Case> cases = {
        {"name entry over 255 bytes", with([](auto& s) { s.txt.push_back({"name", std::string(251, 'x')}); })},
        {"empty key", with([](auto& s) { s.txt.push_back({"", "x"}); })},
        {"key with =", with([](auto& s) { s.txt.push_back({"a=b", "x"}); })},
        {"key not ASCII", with([](auto& s) { s.txt.push_back({"ñ", "x"}); })},
        {"empty instance", with([](auto& s) { s.instance_name.clear(); })},
        {"type outside .local.", with([](auto& s) { s.service_type = "_tavlo._tcp.example."; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(check_service(c.service));
    }
    // The counterpart at the limit: 5 + 250 = 255 bytes still fits. It also shows that the base
    // description itself is accepted, so the refusals above are not caused by it.
    EXPECT_TRUE(check_service(with([](auto& s) { s.txt.push_back({"name", std::string(250, 'x')}); })));
}

}  // namespace
}  // namespace tavlo::hub::mdns
