// The multicast DNS browser: PTR queries for the service type sent to
// 224.0.0.251:5353 from a port of our own, so responders answer us directly
// (one-shot queries); answers are pieced together into resolved instances
// (SRV, TXT and the target's addresses).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>
#include <span>

#include "tavlo/client/discover.hpp"
#include "tavlo/net/dns.hpp"

namespace tavlo::client::discover {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace dns = ::tavlo::net::dns;

// Folds ASCII letters alone, which is how DNS names compare without case; other bytes stay as they
// are and the locale plays no part.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// A name as the browser keys it: dotted, in lower case.
std::string key_of(const dns::Name& name) { return lower(dns::dotted(name)); }

// One-shot questions (class IN, no unicast bit) for the names that can be
// written; nothing when none can.
std::optional<std::vector<std::uint8_t>> query(const std::vector<std::pair<std::string, std::uint16_t>>& questions) {
    dns::Message m;
    for (const auto& [name, type] : questions) {
        dns::Name labels = dns::split(name);
        if (dns::writable(labels)) m.questions.push_back(dns::Question{std::move(labels), type, dns::kClassIn, false});
    }
    if (m.questions.empty()) return std::nullopt;
    return dns::encode(m);
}

// What is known of an instance so far. Its records can come in separate packets and in either
// order, so each half is empty until seen.
struct Instance {
    std::optional<std::map<std::string, std::string>> txt;
    std::optional<std::pair<std::string, std::uint16_t>> srv;  // target host, port
};

// Works on the caller's thread with a private io_context: begin opens the socket and sends the
// first question, next alternates between asking and receiving until an instance is complete, and
// stop closes the socket. What packets bring gathers in instances_ and addresses_, and complete
// instances queue in ready_. Nothing is locked, so calls must not overlap.
class MdnsBrowser final : public Browser {
public:
    std::expected<void, std::string> begin(const std::string& service_type) override {
        service_ = lower(service_type);
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec) socket_.bind({asio::ip::address_v4::any(), 0}, ec);
        if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
        if (ec) return std::unexpected("cannot open the mDNS socket: " + ec.message());
        send_queries();
        if (!sent_ok_) return std::unexpected("cannot send the mDNS query: " + last_error_);
        return {};
    }

    // Queued instances are handed out before the clock is looked at, even past the deadline. An
    // empty result means that the time is up or the socket is closed.
    std::optional<Resolved> next(std::chrono::steady_clock::time_point deadline) override {
        for (;;) {
            if (!ready_.empty()) {
                Resolved r = std::move(ready_.front());
                ready_.erase(ready_.begin());
                return r;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || !socket_.is_open()) return std::nullopt;
            if (now >= next_query_) send_queries();
            // Waits for whichever comes first, so that the questions are repeated about once a
            // second while time remains.
            receive_until(std::min(deadline, next_query_));
        }
    }

    void stop() noexcept override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Asks for the service each time and otherwise for pieces still missing: an instance without
    // SRV or TXT gets a question for it, and an SRV target with no known address gets an A
    // question.
    void send_queries() {
        std::vector<std::pair<std::string, std::uint16_t>> questions = {{service_, dns::kTypePtr}};
        for (const auto& [name, inst] : instances_) {
            if (!inst.srv) questions.emplace_back(name, dns::kTypeSrv);
            if (!inst.txt) questions.emplace_back(name, dns::kTypeTxt);
            if (inst.srv && !addresses_.contains(inst.srv->first)) questions.emplace_back(inst.srv->first, dns::kTypeA);
        }
        const auto packet = query(questions);
        // Stands as the result when no name is writable and nothing is sent.
        boost::system::error_code ec = make_error_code(boost::system::errc::invalid_argument);
        if (packet)
            socket_.send_to(asio::buffer(*packet), udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353), 0, ec);
        sent_ok_ = sent_ok_ || !ec;
        if (ec) last_error_ = ec.message();
        next_query_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }

    void receive_until(std::chrono::steady_clock::time_point until) {
        // The pending receive writes into buf and from, and its handler refers to got and n. These
        // live in this stack frame, so the function must not return before the handler has run.
        std::array<std::uint8_t, 9000> buf;
        udp::endpoint from;
        bool got = false;
        std::size_t n = 0;
        socket_.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t len) {
            got = !ec;
            n = len;
        });
        // An io_context that ran out of work stays stopped; without restart, run_until would
        // return at once.
        io_.restart();
        io_.run_until(until);
        if (!got) {
            // With the time up, the receive may still be pending. Cancelling makes its handler run
            // with an error, and a packet that completed just before still sets got and is used
            // below.
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();  // let the cancelled receive finish
        }
        if (got) take(std::span<const std::uint8_t>(buf.data(), n));
    }

    // Merges the records of a packet into the tables, then queues the instances it completed or
    // changed. The additional section is read as well because responders commonly put SRV, TXT and
    // addresses there, next to the PTR answer.
    void take(std::span<const std::uint8_t> packet) {
        const auto m = dns::parse(packet);
        if (!m || !m->is_response()) return;  // queries are not ours to answer
        std::set<std::string> touched;
        for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
            for (const auto& r : *section) {
                if (r.ttl == 0) continue;  // goodbyes
                const std::string name = key_of(r.name);
                if (r.type == dns::kTypePtr && name == service_) {
                    const auto target = dns::ptr_target(r);
                    const std::string instance = target ? key_of(*target) : std::string();
                    // An instance name is the service name with a label in front, so it must be
                    // longer. A target that cannot be read gives an empty string and fails here
                    // too.
                    if (instance.size() > service_.size()) {
                        instances_.try_emplace(instance);
                        touched.insert(instance);
                    }
                } else if (r.type == dns::kTypeSrv) {
                    if (const auto srv = dns::srv_target(r)) {
                        // The entry is made here if no PTR record came first, so the order of the
                        // records does not matter.
                        instances_[name].srv = std::pair{key_of(srv->target), srv->port};
                        touched.insert(name);
                    }
                } else if (r.type == dns::kTypeTxt) {
                    std::map<std::string, std::string> props;
                    for (const auto& entry : dns::txt_strings(r.rdata)) {
                        if (entry.empty()) continue;
                        const auto eq = entry.find('=');
                        // "API=3" gives the key "api" and the value "3". Without an equals sign eq
                        // is npos, and substr takes the whole entry as a key with an empty value.
                        std::string key = lower(entry.substr(0, eq));
                        std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
                        props.try_emplace(std::move(key), std::move(value));  // the first of a key counts
                    }
                    instances_[name].txt = std::move(props);
                    touched.insert(name);
                } else if (r.type == dns::kTypeA && r.rdata.size() == 4) {
                    asio::ip::address_v4::bytes_type b;
                    std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
                    addresses_[name].insert(asio::ip::address_v4(b));
                    touched.insert(name);
                } else if (r.type == dns::kTypeAaaa && r.rdata.size() == 16) {
                    asio::ip::address_v6::bytes_type b;
                    std::copy(r.rdata.begin(), r.rdata.end(), b.begin());
                    addresses_[name].insert(asio::ip::address_v6(b));
                    touched.insert(name);
                }
            }
        }
        // Runs after the whole packet is merged, so an address at its end counts for an SRV record
        // at its start. touched keeps unchanged instances from being queued again with each
        // packet; a changed one is queued anew, and browse settles the repeats by id.
        for (const auto& [instance, inst] : instances_) {
            if (!inst.srv || !inst.txt) continue;
            const auto addrs = addresses_.find(inst.srv->first);
            if (addrs == addresses_.end()) continue;
            if (!touched.contains(instance) && !touched.contains(inst.srv->first)) continue;
            Resolved res{.txt = *inst.txt,
                         .addresses = {addrs->second.begin(), addrs->second.end()},
                         .port = inst.srv->second};
            ready_.push_back(std::move(res));
        }
    }

    // Declared ahead of socket_, which is built on it and has to be destroyed first.
    asio::io_context io_;
    udp::socket socket_{io_};
    std::string service_;
    std::map<std::string, Instance> instances_;
    std::map<std::string, std::set<asio::ip::address>> addresses_;
    std::vector<Resolved> ready_;
    std::chrono::steady_clock::time_point next_query_{};
    bool sent_ok_ = false;
    std::string last_error_;
};

}  // namespace

// Making a browser does not open the socket; begin does, and reports the failure if it cannot.
std::expected<std::unique_ptr<Browser>, std::string> make_mdns_browser() {
    return std::make_unique<MdnsBrowser>();
}

}  // namespace tavlo::client::discover
