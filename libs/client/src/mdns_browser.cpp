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

namespace tavlo::client::discover {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::uint16_t kPtr = 12, kTxt = 16, kSrv = 33, kA = 1, kAaaa = 28;

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Reads a packet defensively: every length is checked and compression
// pointers may only point backwards, so a hostile packet cannot loop.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    void seek(std::size_t to) { to <= p_.size() ? void(pos_ = to) : fail(); }
    std::uint16_t u16() {
        if (pos_ + 2 > p_.size()) return fail(), 0;
        const std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t hi = u16();
        return hi << 16 | u16();
    }
    // A name from the current position; the position moves past it.
    std::string name() {
        std::string out;
        std::size_t at = pos_;
        std::optional<std::size_t> resume;
        for (int hops = 0; ok_; ) {
            if (at >= p_.size()) return fail(), "";
            const std::uint8_t len = p_[at];
            if (len == 0) {
                ++at;
                break;
            }
            if ((len & 0xc0) == 0xc0) {
                if (at + 1 >= p_.size()) return fail(), "";
                const std::size_t target = static_cast<std::size_t>((len & 0x3f) << 8 | p_[at + 1]);
                if (target >= at || ++hops > 64) return fail(), "";
                if (!resume) resume = at + 2;
                at = target;
                continue;
            }
            if ((len & 0xc0) != 0 || at + 1 + len > p_.size()) return fail(), "";
            out.append(reinterpret_cast<const char*>(p_.data() + at + 1), len);
            out.push_back('.');
            if (out.size() > 255) return fail(), "";
            at += 1 + len;
        }
        pos_ = resume.value_or(at);
        return out;
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (pos_ + n > p_.size()) return fail(), std::span<const std::uint8_t>{};
        auto s = p_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

private:
    void fail() { ok_ = false; }
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
}

std::vector<std::uint8_t> query(const std::vector<std::pair<std::string, std::uint16_t>>& questions) {
    std::vector<std::uint8_t> out = {0, 0, 0, 0, 0, static_cast<std::uint8_t>(questions.size()), 0, 0, 0, 0, 0, 0};
    for (const auto& [name, type] : questions) {
        put_name(out, name);
        out.push_back(static_cast<std::uint8_t>(type >> 8));
        out.push_back(static_cast<std::uint8_t>(type));
        out.push_back(0);
        out.push_back(1);  // class IN
    }
    return out;
}

struct Instance {
    std::optional<std::map<std::string, std::string>> txt;
    std::optional<std::pair<std::string, std::uint16_t>> srv;  // target host, port
};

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
            receive_until(std::min(deadline, next_query_));
        }
    }

    void stop() noexcept override {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void send_queries() {
        std::vector<std::pair<std::string, std::uint16_t>> questions = {{service_, kPtr}};
        for (const auto& [name, inst] : instances_) {
            if (!inst.srv) questions.emplace_back(name, kSrv);
            if (!inst.txt) questions.emplace_back(name, kTxt);
            if (inst.srv && !addresses_.contains(inst.srv->first)) questions.emplace_back(inst.srv->first, kA);
        }
        const auto packet = query(questions);
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(packet), udp::endpoint(asio::ip::make_address_v4("224.0.0.251"), 5353), 0, ec);
        sent_ok_ = sent_ok_ || !ec;
        if (ec) last_error_ = ec.message();
        next_query_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }

    void receive_until(std::chrono::steady_clock::time_point until) {
        std::array<std::uint8_t, 9000> buf;
        udp::endpoint from;
        bool got = false;
        std::size_t n = 0;
        socket_.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t len) {
            got = !ec;
            n = len;
        });
        io_.restart();
        io_.run_until(until);
        if (!got) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io_.restart();
            io_.run();  // let the cancelled receive finish
        }
        if (got) take(std::span<const std::uint8_t>(buf.data(), n));
    }

    void take(std::span<const std::uint8_t> packet) {
        Reader r(packet);
        r.u16();  // id
        const std::uint16_t flags = r.u16();
        if (!r.ok() || (flags & 0x8000) == 0) return;  // queries are not ours to answer
        const std::uint16_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
        for (int i = 0; i < qd && r.ok(); ++i) {
            r.name();
            r.u32();
        }
        std::set<std::string> touched;
        // A host's addresses of one family in this packet replace what
        // earlier packets said of that family (a record set is whole).
        std::map<std::pair<std::string, bool>, std::set<asio::ip::address>> heard;
        const int records = an + ns + ar;
        for (int i = 0; i < records && r.ok(); ++i) {
            const std::string name = lower(r.name());
            const std::uint16_t type = r.u16();
            r.u16();  // class, with the cache-flush bit
            const std::uint32_t ttl = r.u32();
            const std::uint16_t len = r.u16();
            const std::size_t start = r.pos();
            const auto data = r.bytes(len);
            if (!r.ok()) return;
            const std::size_t end = r.pos();
            if (ttl == 0) continue;  // goodbyes
            if (type == kPtr && name == service_) {
                r.seek(start);
                const std::string instance = lower(r.name());
                if (r.ok() && instance.size() > service_.size()) {
                    instances_.try_emplace(instance);
                    touched.insert(instance);
                }
            } else if (type == kSrv && len >= 7) {
                r.seek(start);
                r.u16();  // priority
                r.u16();  // weight
                const std::uint16_t port = r.u16();
                const std::string target = lower(r.name());
                if (r.ok()) {
                    instances_[name].srv = std::pair{target, port};
                    touched.insert(name);
                }
            } else if (type == kTxt) {
                std::map<std::string, std::string> props;
                for (std::size_t at = 0; at < data.size();) {
                    const std::size_t l = data[at];
                    if (at + 1 + l > data.size()) break;
                    std::string entry(reinterpret_cast<const char*>(data.data() + at + 1), l);
                    at += 1 + l;
                    if (entry.empty()) continue;
                    const auto eq = entry.find('=');
                    std::string key = lower(entry.substr(0, eq));
                    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
                    props.try_emplace(std::move(key), std::move(value));  // the first of a key counts
                }
                instances_[name].txt = std::move(props);
                touched.insert(name);
            } else if (type == kA && len == 4) {
                asio::ip::address_v4::bytes_type b;
                std::copy(data.begin(), data.end(), b.begin());
                heard[{name, false}].insert(asio::ip::address_v4(b));
                touched.insert(name);
            } else if (type == kAaaa && len == 16) {
                asio::ip::address_v6::bytes_type b;
                std::copy(data.begin(), data.end(), b.begin());
                heard[{name, true}].insert(asio::ip::address_v6(b));
                touched.insert(name);
            }
            r.seek(end);
        }
        for (auto& [key, addrs] : heard) {
            auto& known = addresses_[key.first];
            std::erase_if(known, [v6 = key.second](const asio::ip::address& a) { return a.is_v6() == v6; });
            known.merge(addrs);
        }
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

std::expected<std::unique_ptr<Browser>, std::string> make_mdns_browser() {
    return std::make_unique<MdnsBrowser>();
}

}  // namespace tavlo::client::discover
