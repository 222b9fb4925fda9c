// The hub's own multicast DNS responder: the part of multicast DNS and
// DNS-SD that announcing one service needs. It answers questions for its
// records, announces a registration twice, a second apart, and sends
// goodbyes. It does not probe for name conflicts: the instance and host
// names carry the hub id's tail, which no other hub shares.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tavlo/hub/mdns.hpp"
#include "tavlo/net/dns.hpp"

namespace tavlo::hub::mdns {

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace wire = ::tavlo::net::dns;
using udp = ip::udp;
using wire::Name;
using wire::Record;

const ip::address_v4 kGroup(0xE00000FBu);  // 224.0.0.251
constexpr std::uint32_t kHostTtl = 120;    // records naming the host (SRV, A)
constexpr std::uint32_t kOtherTtl = 4500;  // PTR and TXT
constexpr std::uint32_t kLegacyTtl = 10;   // answers to one-shot queriers
// Bounds both directions: a longer datagram is dropped as truncated on receipt, and a longer
// encoded message is not sent.
constexpr std::size_t kMaxPacket = 9000;
// Used by sent_recently() and by the pruning in send_multicast(): an entry older than this holds
// nothing back, so dropping it changes no answer.
constexpr std::chrono::seconds kMulticastInterval{1};

const Name& services_name() {
    static const Name n = wire::split("_services._dns-sd._udp.local.");
    return n;
}

// Addresses of each usable interface, by interface index.
using Interfaces = std::map<unsigned, std::vector<ip::address_v4>>;

// IPv4 interfaces that are up and can multicast. Loopback lacks the
// multicast flag on ordinary hosts, so it is served only where it was given it.
Interfaces scan_interfaces() {
    Interfaces out;
    ifaddrs* list = nullptr;
    // A failed call gives an empty map, the same as a host with no usable interface.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs lists an interface without an address with a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
        // An old-style alias ("eth0:1") is an address of its device.
        std::string device = i->ifa_name;
        device = device.substr(0, device.find(':'));
        const unsigned index = ::if_nametoindex(device.c_str());
        // Index 0 means that no such device exists, for example one removed since the list was
        // taken.
        if (index == 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        out[index].push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    ::freeifaddrs(list);
    // refresh_interfaces() compares these lists with == and std::set_difference, which need them
    // sorted; a mere change in the system's order must not look like a change of address.
    for (auto& [index, addresses] : out) {
        std::sort(addresses.begin(), addresses.end());
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    }
    return out;
}

bool printable_ascii(std::string_view s) {
    // A byte of 0x80 or more fails either way: it is negative where char is signed, and above 0x7E
    // where it is not.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

// Runs on the caller's thread before anything is queued, since add() runs later on the responder's
// thread and has no way to return an error.
std::expected<void, RegistrarError> check_service(const ServiceDescription& d) {
    auto refuse = [](std::string message) { return std::unexpected(RegistrarError{std::move(message)}); };
    auto in_local = [](const Name& n, std::size_t labels) {
        // The size is tested first, so back() is not called on an empty name. Three labels are a
        // service, a protocol and "local"; a host needs only a name and "local".
        return n.size() >= labels && wire::same_name(Name{n.back()}, Name{"local"});
    };
    if (!in_local(wire::split(d.service_type), 3))
        return refuse(fmt::format("service type \"{}\" is not a .local. service type", d.service_type));
    if (d.instance_name.empty()) return refuse("empty instance name");
    if (!in_local(wire::split(d.host_name), 2))
        return refuse(fmt::format("host name \"{}\" is not a .local. name", d.host_name));
    for (const auto& [key, value] : d.txt) {
        if (key.empty()) return refuse("TXT entry with an empty key");
        if (!printable_ascii(key) || key.find('=') != std::string::npos)
            return refuse(fmt::format("TXT key \"{}\" is not printable ASCII without \"=\"", key));
        // Each TXT string has a one-byte length, and the "=" counts too: a key of 2 bytes leaves
        // 252 for the value.
        if (key.size() + 1 + value.size() > 255)
            return refuse(fmt::format("TXT entry \"{}\" is longer than 255 bytes", key));
    }
    return {};
}

namespace {

// A registration in the form its records are built from, with names already split into labels and
// cut to length.
struct Service {
    ServiceDescription description;
    Name type;
    Name instance;  // the instance label (cut to 63 bytes) and the type
    Name host;
    std::vector<std::string> txt;
    // Tells this registration from an earlier one of the same full name, so that an old announce()
    // coroutine does not speak for the new one.
    std::uint64_t generation = 0;
    // Shared with the announce() coroutine, which may still be waiting on the timer when the
    // service is erased from the map.
    std::shared_ptr<asio::steady_timer> announce_timer;
};

Name cut_labels(Name name) {
    for (auto& label : name) label = wire::cut_utf8(label, wire::kMaxLabel);
    return name;
}

// The public methods may be called from other threads: they check stopped_ under the mutex and
// post the work to io_. A single thread runs io_, so the private handlers touch the socket, the
// services and the interfaces without a lock.
class Responder final : public Registrar {
public:
    // The work guard keeps io_.run() from returning until shutdown() releases it.
    explicit Responder(ResponderOptions options)
        : options_(options), socket_(io_), poll_timer_(io_), work_(asio::make_work_guard(io_)) {}

    // Destroying a std::thread that is still joinable ends the process, so the thread is joined
    // here if nobody called shutdown() before.
    ~Responder() override { (void)shutdown(); }

    // Opens the socket and joins the group on the current interfaces.
    std::expected<void, RegistrarError> open() {
        // Runs before run() starts the thread, which is why it may fill interfaces_ directly.
        boost::system::error_code ec;
        auto fail = [&](std::string_view step) {
            return std::unexpected(RegistrarError{fmt::format("cannot {} UDP port {}: {}", step, options_.port, ec.message())});
        };
        if (socket_.open(udp::v4(), ec); ec) return fail("open a socket for");
        if (socket_.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("set options on");
        const int on = 1;
        const int ttl = 255;
        const int fd = socket_.native_handle();
        // IP_PKTINFO makes each received packet carry the index of its interface; receive_loop()
        // drops packets without one. The two TTL options cover different sends: the first
        // multicast packets, the second the unicast answers to one-shot queriers.
        if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
            // The plain system calls don't set ec, so errno is copied into it before fail() builds
            // the message.
            ec = {errno, boost::system::system_category()};
            return fail("set options on");
        }
        // Lets other programs on this host hear the responder. Its own packets come back as well,
        // and receive_loop() drops them because they are responses.
        if (socket_.set_option(ip::multicast::enable_loopback(true), ec); ec) return fail("set options on");
        if (socket_.bind(udp::endpoint(ip::address_v4::any(), options_.port), ec); ec) return fail("bind");
        // With a full send buffer a send now fails at once, and send() ignores that, instead of
        // blocking the thread that also receives.
        if (socket_.non_blocking(true, ec); ec) return fail("set options on");
        // An interface that can't be joined stays out of the map, so the next poll sees it as new
        // and tries again.
        for (auto& [index, addresses] : scan_interfaces())
            if (join(index)) interfaces_.emplace(index, std::move(addresses));
        return {};
    }

    void run() {
        // The empty completion handlers swallow the exception with which a cancelled wait ends a
        // coroutine.
        asio::co_spawn(io_, receive_loop(), [](std::exception_ptr) {});
        asio::co_spawn(io_, watch_interfaces(), [](std::exception_ptr) {});
        thread_ = std::thread([this] { io_.run(); });
    }

    // Success means that the description is valid and the registration is queued; the announcement
    // follows on the responder's thread.
    std::expected<void, RegistrarError> register_service(const ServiceDescription& service) override {
        if (auto ok = check_service(service); !ok) return ok;
        // The lock covers both the test and the post. shutdown() sets stopped_ under the same lock
        // before it posts its own handler, so work accepted here is queued ahead of that handler.
        std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(RegistrarError{"the responder has shut down"});
        asio::post(io_, [this, service] { add(service); });
        return {};
    }

    // The returned future becomes ready once the goodbyes were handed to the socket, or holds an
    // error when the name is not registered. The call itself does not wait.
    std::expected<UnregisterStatus, RegistrarError> unregister(const std::string& fullname) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return std::unexpected(RegistrarError{"the responder has shut down"});
        auto promise = std::make_shared<std::promise<std::expected<void, RegistrarError>>>();
        UnregisterStatus status = promise->get_future();
        asio::post(io_, [this, fullname, promise] {
            auto it = services_.find(fullname);
            if (it == services_.end()) {
                promise->set_value(std::unexpected(RegistrarError{fmt::format("\"{}\" is not registered", fullname)}));
                return;
            }
            withdraw(it);
            promise->set_value({});
        });
        return status;
    }

    std::expected<void, RegistrarError> shutdown() override {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return {};
            stopped_ = true;
        }
        // No thread means that run() was never reached, as after a failed open(): nothing was
        // announced and there is nothing to join.
        if (!thread_.joinable()) return {};
        // Goodbyes need the open socket, so they go out before it is closed. withdraw() erases its
        // entry, which is what ends the loop. Cancelling the timer and closing the socket make the
        // pending waits throw, and that ends their coroutines.
        asio::post(io_, [this] {
            while (!services_.empty()) withdraw(services_.begin());
            boost::system::error_code ignored;
            poll_timer_.cancel();
            socket_.close(ignored);
        });
        // Without the guard io_.run() returns when no handler is left, and only then does the
        // join.
        work_.reset();
        thread_.join();
        return {};
    }

private:
    // ------------------------------------------------------------ interfaces

    bool membership(unsigned index, int option) {
        ip_mreqn req{};
        req.imr_multiaddr.s_addr = htonl(kGroup.to_uint());
        // The interface is chosen by index rather than by address, so the membership does not
        // depend on which addresses the interface has.
        req.imr_ifindex = static_cast<int>(index);
        const int r = ::setsockopt(socket_.native_handle(), IPPROTO_IP, option, &req, sizeof req);
        // EADDRINUSE on a join means that the socket is already a member, which counts as joined.
        return r == 0 || (option == IP_ADD_MEMBERSHIP && errno == EADDRINUSE);
    }
    bool join(unsigned index) { return membership(index, IP_ADD_MEMBERSHIP); }
    void leave(unsigned index) { (void)membership(index, IP_DROP_MEMBERSHIP); }

    asio::awaitable<void> watch_interfaces() {
        for (;;) {
            // Waits before the first scan, as open() has just made one.
            poll_timer_.expires_after(options_.interface_poll);
            co_await poll_timer_.async_wait(asio::use_awaitable);
            refresh_interfaces();
        }
    }

    // Joins new interfaces and leaves gone ones; where the addresses changed,
    // the gone ones get goodbyes and the services are announced again.
    void refresh_interfaces() {
        Interfaces now = scan_interfaces();
        for (auto it = interfaces_.begin(); it != interfaces_.end();) {
            if (!now.contains(it->first)) {
                leave(it->first);
                it = interfaces_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [index, addresses] : now) {
            auto known = interfaces_.find(index);
            if (known == interfaces_.end()) {
                if (!join(index)) continue;
                // A new interface starts with an empty list, so the comparison below finds a
                // change and the services are announced there, with no goodbyes.
                known = interfaces_.emplace(index, std::vector<ip::address_v4>{}).first;
            }
            if (known->second == addresses) continue;
            // With known addresses {A, B} and a scan of {B, C}, gone is {A}: A gets a goodbye,
            // then the services are announced with B and C.
            std::vector<ip::address_v4> gone;
            std::set_difference(known->second.begin(), known->second.end(), addresses.begin(), addresses.end(),
                                std::back_inserter(gone));
            // Stored before the announcement, because records() reads the addresses back through
            // interfaces_.
            known->second = addresses;
            for (auto& [name, service] : services_) {
                if (!service.description.auto_addresses) continue;
                std::vector<Record> bye;
                for (const auto& a : gone) bye.push_back(a_record(service, a, 0));
                if (!bye.empty()) multicast(index, bye);
                multicast(index, records(service, index, false));
            }
        }
    }

    // ------------------------------------------------------------ records

    std::vector<ip::address_v4> addresses_for(const Service& s, unsigned index) const {
        // Fixed addresses are the same on every interface, and IPv6 ones are left out, as only A
        // records are made. Automatic ones are those of the asking interface alone, so a querier
        // is not given an address of another network.
        if (!s.description.auto_addresses) {
            std::vector<ip::address_v4> out;
            for (const auto& a : s.description.addresses)
                if (a.is_v4()) out.push_back(a.to_v4());
            return out;
        }
        auto it = interfaces_.find(index);
        return it == interfaces_.end() ? std::vector<ip::address_v4>{} : it->second;
    }

    static Record ptr_record(const Name& owner, const Name& target, std::uint32_t ttl) {
        // No cache flush here: other hosts own PTR records of the same name, and the flag would
        // make listeners drop theirs. The SRV, TXT and A records below belong to this hub alone
        // and carry it.
        return Record{owner, wire::kTypePtr, wire::kClassIn, false, ttl, wire::ptr_data(target)};
    }
    static Record srv_record(const Service& s, std::uint32_t ttl) {
        return Record{s.instance, wire::kTypeSrv, wire::kClassIn, true, ttl,
                      wire::srv_data(0, 0, s.description.port, s.host)};
    }
    static Record txt_record(const Service& s, std::uint32_t ttl) {
        return Record{s.instance, wire::kTypeTxt, wire::kClassIn, true, ttl, wire::txt_data(s.txt)};
    }
    static Record a_record(const Service& s, const ip::address_v4& a, std::uint32_t ttl) {
        return Record{s.host, wire::kTypeA, wire::kClassIn, true, ttl, wire::a_data(a)};
    }
    void add_a_records(std::vector<Record>& out, const Service& s, unsigned index, std::uint32_t ttl) const {
        for (const auto& a : addresses_for(s, index)) out.push_back(a_record(s, a, ttl));
    }

    // Every record of a service as seen on one interface; TTL 0 for goodbyes.
    std::vector<Record> records(const Service& s, unsigned index, bool goodbye) const {
        auto ttl = [goodbye](std::uint32_t t) { return goodbye ? 0u : t; };
        std::vector<Record> out;
        out.push_back(ptr_record(s.type, s.instance, ttl(kOtherTtl)));
        out.push_back(srv_record(s, ttl(kHostTtl)));
        out.push_back(txt_record(s, ttl(kOtherTtl)));
        add_a_records(out, s, index, ttl(kHostTtl));
        // The type stays listed in a goodbye while another service still uses it. Of two services
        // of one type, withdrawing the first leaves this record out, and withdrawing the second
        // sends it with TTL 0.
        if (!goodbye || !type_in_use(s.type, &s)) out.push_back(ptr_record(services_name(), s.type, ttl(kOtherTtl)));
        return out;
    }

    bool type_in_use(const Name& type, const Service* besides) const {
        return std::any_of(services_.begin(), services_.end(), [&](const auto& entry) {
            // The service to skip is recognised by its address in the map, not by its name.
            return &entry.second != besides && wire::same_name(entry.second.type, type);
        });
    }

    // ------------------------------------------------------------ registrations

    void add(const ServiceDescription& d) {
        const std::string fullname = d.fullname();
        if (auto old = services_.find(fullname); old != services_.end()) {
            // The entry is replaced without goodbyes. Cancelling makes the old announcement's wait
            // throw, so it ends there.
            if (old->second.announce_timer) old->second.announce_timer->cancel();
        }
        Service s;
        s.description = d;
        s.type = cut_labels(wire::split(d.service_type));
        s.instance = s.type;
        // The instance name goes in as one label and is not split, so a name such as "Bar No. 1"
        // keeps its dot.
        s.instance.insert(s.instance.begin(), wire::cut_utf8(d.instance_name, wire::kMaxLabel));
        s.host = cut_labels(wire::split(d.host_name));
        for (const auto& [key, value] : d.txt) s.txt.push_back(key + "=" + value);
        s.generation = next_generation_++;
        s.announce_timer = std::make_shared<asio::steady_timer>(io_);
        // The timer and the generation are copied out first, since s is moved into the map before
        // the coroutine is spawned.
        auto timer = s.announce_timer;
        const std::uint64_t generation = s.generation;
        services_.insert_or_assign(fullname, std::move(s));
        asio::co_spawn(io_, announce(fullname, generation, std::move(timer)), [](std::exception_ptr) {});
    }

    // The arguments are taken by value because the coroutine outlives the add() call that spawned
    // it.
    asio::awaitable<void> announce(std::string fullname, std::uint64_t generation,
                                   std::shared_ptr<asio::steady_timer> timer) {
        for (int round = 0; round < 2; ++round) {
            if (round > 0) {
                timer->expires_after(std::chrono::seconds(1));
                co_await timer->async_wait(asio::use_awaitable);
            }
            // Looked up anew in each round: during the wait the service may have been withdrawn or
            // replaced, and the interfaces may have changed. An iterator kept across the wait
            // could dangle.
            auto it = services_.find(fullname);
            if (it == services_.end() || it->second.generation != generation) co_return;
            for (const auto& entry : interfaces_) multicast(entry.first, records(it->second, entry.first, false));
        }
    }

    void withdraw(std::map<std::string, Service>::iterator it) {
        // Taken out of the map before the goodbyes are built, so that type_in_use() no longer
        // counts this service.
        Service s = std::move(it->second);
        services_.erase(it);
        if (s.announce_timer) s.announce_timer->cancel();
        for (const auto& entry : interfaces_) multicast(entry.first, records(s, entry.first, true));
    }

    // ------------------------------------------------------------ sending

    // Announcements and goodbyes: sent whatever went out before.
    void multicast(unsigned index, std::vector<Record> answers) {
        wire::Message m;
        m.flags = wire::kFlagResponse | wire::kFlagAuthoritative;
        m.answers = std::move(answers);
        send_multicast(index, m);
    }

    void send_multicast(unsigned index, const wire::Message& m) {
        ip_mreqn req{};
        req.imr_ifindex = static_cast<int>(index);
        // The outgoing interface is a setting of the whole socket, so it is set before each
        // multicast. If that fails, nothing is noted as sent and a later answer is not held back.
        if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        for (const auto* section : {&m.answers, &m.additionals})
            for (const auto& r : *section) last_multicast_[sent_key(index, r)] = now;
        // Pruned only above 1,024 entries, and only of those too old to matter, so the map can
        // stay larger while many records are fresh.
        if (last_multicast_.size() > 1024) {
            std::erase_if(last_multicast_, [&](const auto& e) { return now - e.second > kMulticastInterval; });
        }
        send(m, udp::endpoint(kGroup, options_.port));
    }

    // A record multicast on an interface less than a second ago is not sent
    // there again in answer to a question: a flood of questions gets no flood
    // of answers.
    bool sent_recently(unsigned index, const Record& r) const {
        auto it = last_multicast_.find(sent_key(index, r));
        return it != last_multicast_.end() && std::chrono::steady_clock::now() - it->second < kMulticastInterval;
    }

    static std::string sent_key(unsigned index, const Record& r) {
        // For an A record on interface 2 the key is "2/1/tavlo-12345678.local./" and the four
        // address bytes. Letters are lowered because DNS names ignore ASCII case. The data is part
        // of the key, so a changed address is not held back by the old one; the TTL is not.
        std::string key = std::to_string(index) + "/" + std::to_string(r.type) + "/";
        for (const auto& label : r.name) {
            for (char c : label) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            key.push_back('.');
        }
        key.push_back('/');
        key.append(r.rdata.begin(), r.rdata.end());
        return key;
    }

    void send(const wire::Message& m, const udp::endpoint& to) {
        auto packet = wire::encode(m);
        // A message that can't be encoded or is too large is dropped whole, not split.
        if (!packet || packet->size() > kMaxPacket) return;
        boost::system::error_code ignored;  // a lost packet is what UDP allows; the next announcement repeats it
        socket_.send_to(asio::buffer(*packet), to, 0, ignored);
    }

    // ------------------------------------------------------------ receiving

    asio::awaitable<void> receive_loop() {
        std::array<std::uint8_t, kMaxPacket> buffer{};
        for (;;) {
            // Only waits for readability; the packets are read with recvmsg, which also delivers
            // the control data naming the interface.
            co_await socket_.async_wait(udp::socket::wait_read, asio::use_awaitable);
            for (;;) {
                // Set up afresh for each packet, since recvmsg overwrites the lengths in msg.
                sockaddr_in from{};
                iovec iov{buffer.data(), buffer.size()};
                alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
                msghdr msg{};
                msg.msg_name = &from;
                msg.msg_namelen = sizeof from;
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control.data();
                msg.msg_controllen = control.size();
                const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;  // EAGAIN, or an error the next wait reports
                }
                // A cut packet can't be parsed reliably, and cut control data may have lost the
                // interface index.
                if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
                // Stays 0 without packet info; scan_interfaces() never yields 0, so such a packet
                // is dropped below.
                unsigned index = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                        in_pktinfo info{};
                        // Copied out because the control data need not be aligned for in_pktinfo.
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        index = static_cast<unsigned>(info.ipi_ifindex);
                    }
                }
                if (!interfaces_.contains(index)) continue;
                const udp::endpoint sender(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
                auto message = wire::parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                if (!message || message->is_response()) continue;
                answer(*message, index, sender);
            }
        }
    }

    // Two services of one type give the same services_name() record, and a query may repeat a
    // question; the packet carries the record once.
    static void add_unique(std::vector<Record>& to, Record r) {
        for (const auto& have : to)
            if (have.same_data(r)) return;
        to.push_back(std::move(r));
    }

    // Collects the matching records, drops what the querier already knows, then replies by unicast
    // or multicast depending on the sender's port. Records in extra were not asked for and only
    // accompany an answer.
    void answer(const wire::Message& query, unsigned index, const udp::endpoint& sender) {
        std::vector<Record> answers;
        std::vector<Record> extra;
        for (const auto& q : query.questions) {
            if (q.klass != wire::kClassIn && q.klass != wire::kClassAny) continue;
            const bool any = q.type == wire::kTypeAny;
            for (const auto& [name, s] : services_) {
                if ((any || q.type == wire::kTypePtr) && wire::same_name(q.name, services_name()))
                    add_unique(answers, ptr_record(services_name(), s.type, kOtherTtl));
                if ((any || q.type == wire::kTypePtr) && wire::same_name(q.name, s.type)) {
                    add_unique(answers, ptr_record(s.type, s.instance, kOtherTtl));
                    // Sent along so that a browser learns the port, the properties and the
                    // addresses without asking again.
                    extra.push_back(srv_record(s, kHostTtl));
                    extra.push_back(txt_record(s, kOtherTtl));
                    add_a_records(extra, s, index, kHostTtl);
                }
                if (wire::same_name(q.name, s.instance)) {
                    if (any || q.type == wire::kTypeSrv) {
                        add_unique(answers, srv_record(s, kHostTtl));
                        add_a_records(extra, s, index, kHostTtl);
                    }
                    if (any || q.type == wire::kTypeTxt) add_unique(answers, txt_record(s, kOtherTtl));
                }
                if ((any || q.type == wire::kTypeA) && wire::same_name(q.name, s.host)) {
                    std::vector<Record> a;
                    add_a_records(a, s, index, kHostTtl);
                    for (auto& r : a) add_unique(answers, std::move(r));
                }
            }
        }
        // Known answers the querier still holds for at least half their life are left out.
        std::erase_if(answers, [&](const Record& r) {
            // For a PTR of 4,500 s a known copy with 2,250 s or more left suppresses the answer;
            // for an SRV of 120 s the limit is 60 s.
            return std::any_of(query.answers.begin(), query.answers.end(),
                               [&](const Record& k) { return k.same_data(r) && k.ttl >= r.ttl / 2; });
        });
        // Extras alone are not worth a packet.
        if (answers.empty()) return;
        std::vector<Record> additionals;
        for (auto& r : extra) {
            const bool in_answers =
                std::any_of(answers.begin(), answers.end(), [&](const Record& a) { return a.same_data(r); });
            if (!in_answers) add_unique(additionals, std::move(r));
        }

        if (sender.port() != options_.port) {
            // A one-shot querier: a unicast DNS answer to its own port.
            wire::Message m;
            // An ordinary resolver matches a reply by its id and question, so both are repeated.
            m.id = query.id;
            m.flags = wire::kFlagResponse | wire::kFlagAuthoritative;
            m.questions = query.questions;
            for (auto& q : m.questions) q.unicast = false;
            for (auto* section : {&answers, &additionals}) {
                for (auto& r : *section) {
                    // Such a querier does not listen for goodbyes, so it may keep a record for 10
                    // s at most. The cache flush bit is cleared because it has a meaning only in
                    // multicast DNS.
                    r.ttl = std::min(r.ttl, kLegacyTtl);
                    r.cache_flush = false;
                }
            }
            m.answers = std::move(answers);
            m.additionals = std::move(additionals);
            send(m, sender);
            return;
        }
        // Applies to multicast replies only: the unicast branch above neither checks nor updates
        // the times of sending.
        std::erase_if(answers, [&](const Record& r) { return sent_recently(index, r); });
        if (answers.empty()) return;
        std::erase_if(additionals, [&](const Record& r) { return sent_recently(index, r); });
        wire::Message m;
        m.flags = wire::kFlagResponse | wire::kFlagAuthoritative;
        m.answers = std::move(answers);
        m.additionals = std::move(additionals);
        send_multicast(index, m);
    }

    ResponderOptions options_;
    // Declared before the socket, the timers and the guard, which refer to it and so must be
    // destroyed first.
    asio::io_context io_;
    udp::socket socket_;
    asio::steady_timer poll_timer_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    // Guards stopped_ and the order of posts against shutdown(); the data below it needs no lock.
    std::mutex mutex_;
    bool stopped_ = false;
    // Only on the responder's thread:
    std::map<std::string, Service> services_;
    // Holds only interfaces whose group was joined; receive_loop() ignores packets from others.
    Interfaces interfaces_;
    std::uint64_t next_generation_ = 1;
    std::map<std::string, std::chrono::steady_clock::time_point> last_multicast_;  // by sent_key
};

}  // namespace

std::expected<std::unique_ptr<Registrar>, RegistrarError> start_responder(ResponderOptions options) {
    auto responder = std::make_unique<Responder>(options);
    // On failure the responder is destroyed without a thread ever having started, and the socket
    // closes with it.
    if (auto opened = responder->open(); !opened) return std::unexpected(opened.error());
    responder->run();
    return responder;
}

RegistrarFactory responder(ResponderOptions options) {
    // The options are copied into the factory, and each call opens a responder of its own.
    return [options] { return start_responder(options); };
}

}  // namespace tavlo::hub::mdns
