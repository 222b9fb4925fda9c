#pragma once

// The one pairing code of the hub, held in memory only: a restart forgets it.
// A code lives 5 minutes, serves one device and dies at its fifth wrong try.
// A guesser cannot void it alone: after a wrong try an address waits before
// its next try (1 s, doubling to a minute), and only its first two wrong
// tries count against the code.
// Every operation takes the slot's lock for a swap or a check only.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ip {
class address;
}

namespace tavlo::hub {

inline constexpr std::int64_t kPairingCodeLifeMs = 300'000;
inline constexpr std::uint32_t kPairingMaxFailures = 5;
inline constexpr std::uint32_t kPairingFailuresPerAddress = 2;
inline constexpr std::int64_t kPairingFirstPauseMs = 1000;
inline constexpr std::int64_t kPairingLongestPauseMs = 60'000;

struct IssuedCode {
    std::string code;  // 6 ASCII digits
    std::int64_t expires_at_ms = 0;
    bool operator==(const IssuedCode&) const = default;
};

enum class RedeemRefusal { no_code, expired, wrong_code, slowed };

class Pairing {
public:
    // A new code from 4 random bytes, replacing any active one. None when the
    // random source fails; the slot is left as it was then.
    std::optional<IssuedCode> issue(std::string staff_id, std::int64_t now_ms);
    // The same with the random value given (the code is its remainder modulo 10^6).
    IssuedCode issue_with(std::uint32_t random, std::string staff_id, std::int64_t now_ms);
    void cancel();
    // The issuing staff member's id, emptying the slot; still valid at exactly
    // its expiry. An expired code is dropped without counting the try.
    // `address`: where the try comes from; a try within that address's
    // pause is refused as slowed and changes nothing.
    std::expected<std::string, RedeemRefusal> redeem(std::string_view code, std::int64_t now_ms,
                                                     std::string_view address = {});
    // How long the address must still wait before its next try.
    std::int64_t wait_ms(std::string_view address, std::int64_t now_ms);

private:
    struct Active {
        std::string code;
        std::string staff_id;
        std::int64_t expires_at_ms = 0;
        std::uint32_t failures = 0;
    };
    struct Guesser {
        std::uint32_t failures = 0;  // its wrong tries at this code
        std::int64_t until_ms = 0;   // no try before this
    };
    std::mutex mutex_;
    std::optional<Active> active_;
    std::map<std::string, Guesser, std::less<>> guessers_;  // emptied with each new code
};

// The machine's addresses a device on the local network may use: no loopback
// or link-local ones, IPv4 first, each family ascending, no duplicates.
std::vector<std::string> lan_addresses();
std::vector<std::string> lan_addresses(const std::vector<boost::asio::ip::address>& interfaces);

// The addresses that reach a listener bound to `bound` (its text, as
// "0.0.0.0", "::" or "192.168.1.20"): bound to every address, the
// interfaces' ones (IPv4 only for 0.0.0.0), else the bound one alone.
std::vector<std::string> listener_addresses(std::string_view bound);
std::vector<std::string> listener_addresses(std::string_view bound,
                                            const std::vector<boost::asio::ip::address>& interfaces);

}  // namespace tavlo::hub
