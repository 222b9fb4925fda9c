/*
 * Covers two steps of pairing a device: handing out and redeeming a short code, and finding the
 * addresses at which the hub can be reached. At most one code is active, and it ends by being
 * redeemed, cancelled, replaced, expired or guessed at too often. The code and the record of
 * guessers per address share one mutex. The address functions keep no state and filter, sort and
 * print what the system reports.
 */
#include "tavlo/hub/pairing.hpp"

#include <boost/asio/ip/address.hpp>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tavlo::hub {

namespace ip = boost::asio::ip;

std::optional<IssuedCode> Pairing::issue(std::string staff_id, std::int64_t now_ms) {
    std::array<unsigned char, 4> bytes{};
    // On failure no code is issued and the one already active stays valid.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    std::uint32_t random = 0;
    std::memcpy(&random, bytes.data(), bytes.size());
    return issue_with(random, std::move(staff_id), now_ms);
}

IssuedCode Pairing::issue_with(std::uint32_t random, std::string staff_id, std::int64_t now_ms) {
    // Keeps six digits and pads with zeros: 1'000'042 gives "000042".
    Active next{fmt::format("{:06}", random % 1'000'000u), std::move(staff_id), now_ms + kPairingCodeLifeMs, 0};
    // Copied out before next is moved into active_.
    IssuedCode issued{next.code, next.expires_at_ms};
    std::lock_guard lock(mutex_);
    active_ = std::move(next);
    // A new code starts with no failures and no pauses for any address.
    guessers_.clear();
    return issued;
}

// Pauses are kept; only the next issue clears them.
void Pairing::cancel() {
    std::lock_guard lock(mutex_);
    active_.reset();
}

std::int64_t Pairing::wait_ms(std::string_view address, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    auto it = guessers_.find(address);
    return it == guessers_.end() ? 0 : std::max<std::int64_t>(it->second.until_ms - now_ms, 0);
}

// The order of checks matters: during a pause a guess is refused before it is compared, so even
// the right code fails then and the attempt is not counted.
std::expected<std::string, RedeemRefusal> Pairing::redeem(std::string_view code, std::int64_t now_ms,
                                                          std::string_view address) {
    std::lock_guard lock(mutex_);
    if (!active_) return std::unexpected(RedeemRefusal::no_code);
    auto guesser = guessers_.find(address);
    if (guesser != guessers_.end() && now_ms < guesser->second.until_ms) return std::unexpected(RedeemRefusal::slowed);
    if (now_ms > active_->expires_at_ms) {
        active_.reset();
        return std::unexpected(RedeemRefusal::expired);
    }
    bool match = false;
    if (code.size() == active_->code.size()) {
        // Looks at every character instead of stopping at the first difference, so the time taken
        // does not tell how many leading digits were right.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < code.size(); ++i)
            diff |= static_cast<unsigned char>(code[i] ^ active_->code[i]);
        match = diff == 0;
    }
    if (match) {
        // The staff id is moved out before the reset destroys it. Resetting makes the code work
        // only once.
        std::string staff = std::move(active_->staff_id);
        active_.reset();
        return staff;
    }
    if (guesser == guessers_.end()) guesser = guessers_.emplace(std::string(address), Guesser{}).first;
    Guesser& g = guesser->second;
    // The pause doubles with each failure: P, 2P, 4P and so on up to the longest. The shift stops
    // at 16 so that a long row of failures cannot overflow it.
    g.until_ms = now_ms + std::min(kPairingFirstPauseMs << std::min<std::uint32_t>(g.failures, 16), kPairingLongestPauseMs);
    // Only the first kPairingFailuresPerAddress failures of an address count towards ending the
    // code, which bounds what one address can add to the total.
    if (++g.failures <= kPairingFailuresPerAddress && ++active_->failures >= kPairingMaxFailures) active_.reset();
    return std::unexpected(RedeemRefusal::wrong_code);
}

namespace {
// Loopback and link-local addresses (127.x.x.x and 169.254.x.x in IPv4) are of no use to another
// device on the network.
bool offered(const ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] != 127 && !(b[0] == 169 && b[1] == 254);
    }
    const auto v6 = a.to_v6();
    return !v6.is_loopback() && !v6.is_link_local() && !v6.is_unspecified();
}
}  // namespace

std::vector<std::string> lan_addresses(const std::vector<ip::address>& interfaces) {
    std::vector<ip::address> kept;
    for (const auto& a : interfaces)
        if (offered(a)) kept.push_back(a);
    std::stable_sort(kept.begin(), kept.end(), [](const ip::address& x, const ip::address& y) {
        if (x.is_v4() != y.is_v4()) return x.is_v4();
        if (x.is_v4()) return x.to_v4().to_bytes() < y.to_v4().to_bytes();
        return x.to_v6().to_bytes() < y.to_v6().to_bytes();
    });
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    std::vector<std::string> out;
    out.reserve(kept.size());
    for (const auto& a : kept) {
        if (a.is_v4()) {
            out.push_back(a.to_v4().to_string());
        } else {
            ip::address_v6 v6(a.to_v6().to_bytes());  // no zone
            out.push_back(v6.to_string());
        }
    }
    return out;
}

namespace {

std::vector<ip::address> interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    std::vector<ip::address> found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface that has no address.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            ip::address_v4::bytes_type b{};
            // Both sides are in network byte order, so the bytes are copied without a swap.
            std::memcpy(b.data(), &sin->sin_addr, b.size());
            found.emplace_back(ip::address_v4(b));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &sin6->sin6_addr, b.size());
            found.emplace_back(ip::address_v6(b));
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> lan_addresses() { return lan_addresses(interfaces()); }

std::vector<std::string> listener_addresses(std::string_view bound, const std::vector<ip::address>& interfaces) {
    boost::system::error_code ec;
    const auto at = ip::make_address(bound, ec);
    if (ec) return {};
    // A listener on one address is reachable there alone, so that address is returned unfiltered,
    // even loopback. The IPv6 wildcard below offers both families, the IPv4 one only its own.
    if (!at.is_unspecified()) {
        if (at.is_v4()) return {at.to_v4().to_string()};
        return {ip::address_v6(at.to_v6().to_bytes()).to_string()};  // no zone
    }
    if (at.is_v6()) return lan_addresses(interfaces);
    std::vector<ip::address> v4;
    for (const auto& a : interfaces)
        if (a.is_v4()) v4.push_back(a);
    return lan_addresses(v4);
}

std::vector<std::string> listener_addresses(std::string_view bound) {
    boost::system::error_code ec;
    const auto at = ip::make_address(bound, ec);
    // The system is asked for its interfaces only when the bound address is a wildcard or cannot
    // be parsed.
    if (!ec && !at.is_unspecified()) return listener_addresses(bound, {});
    return listener_addresses(bound, interfaces());
}

}  // namespace tavlo::hub
