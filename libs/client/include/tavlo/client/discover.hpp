#pragma once

// Finding hubs on the local network: a browse for "_tavlo._tcp.local." by
// multicast DNS for a given time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "tavlo/core/json/record.hpp"

namespace tavlo::client::discover {

inline constexpr const char* kServiceType = "_tavlo._tcp.local.";

// One hub heard on the network.
struct FoundHub {
    std::string id;
    std::string name;
    std::vector<std::string> addresses;  // IPv4 first, each family ascending
    std::uint16_t port = 0;
    std::string fingerprint;
    std::uint32_t api = 0;
};
constexpr auto describe(core::json::Tag<FoundHub>) {
    namespace j = core::json;
    return j::record<FoundHub>("FoundHub", j::field("id", &FoundHub::id), j::field("name", &FoundHub::name),
                               j::field("addresses", &FoundHub::addresses), j::field("port", &FoundHub::port),
                               j::field("fingerprint", &FoundHub::fingerprint), j::field("api", &FoundHub::api));
}

// A resolved service instance as the mDNS layer reports it.
struct Resolved {
    std::map<std::string, std::string> txt;
    std::vector<boost::asio::ip::address> addresses;
    std::uint16_t port = 0;
};

// The mDNS layer: one browser per browse.
class Browser {
public:
    virtual ~Browser() = default;
    // Begins browsing for the service type; an error text when it cannot.
    virtual std::expected<void, std::string> begin(const std::string& service_type) = 0;
    // The next resolved service, waiting at most until `deadline`; none when
    // nothing came in time or the browser has stopped.
    virtual std::optional<Resolved> next(std::chrono::steady_clock::time_point deadline) = 0;
    // Stops the browse; failures are of no interest.
    virtual void stop() noexcept = 0;
};

// "2" and "+2" are 2; anything else that is not an unsigned 32-bit decimal is 0.
std::uint32_t parse_api(std::string_view text);

// The hub a resolution describes, or none without an `id` property.
std::optional<FoundHub> found_hub(const Resolved& r);

// Browses with `browser` for the whole browse time; the last resolution of a
// hub wins; hubs come out by name (stable over their ids).
std::expected<std::vector<FoundHub>, std::string> browse(Browser& browser, std::chrono::milliseconds time);

// The same on the machine's network, with a browser of its own. Blocks the
// calling thread for the browse time.
std::expected<std::vector<FoundHub>, std::string> discover(std::chrono::milliseconds time);

// The multicast DNS browser behind `discover`; exposed for tests.
std::expected<std::unique_ptr<Browser>, std::string> make_mdns_browser();

}  // namespace tavlo::client::discover

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CLIENT_DISCOVER_RECORDS(X) \
    X(tavlo::client::discover::FoundHub)
TAVLO_CLIENT_DISCOVER_RECORDS(TAVLO_JSON_EXTERN)
