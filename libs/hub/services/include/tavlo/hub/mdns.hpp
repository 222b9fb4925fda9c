#pragma once

// Announcing the hub on the local network: a DNS-SD service of type
// "_tavlo._tcp.local." over multicast DNS, carrying the hub's id, name and
// certificate fingerprint, so that a station finds the hub without an
// address typed in.
//
// The Advertiser keeps one registration in step with the restaurant's name;
// it speaks to a Registrar, which is the hub's own responder (below) or a
// test's stand-in. advertise() is the background task around it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/hub/task_clock.hpp"

namespace tavlo::hub {
class AppState;
}

namespace tavlo::hub::mdns {

inline constexpr std::string_view kServiceType = "_tavlo._tcp.local.";
// How often the task compares the restaurant's name with the registered one.
inline constexpr std::chrono::milliseconds kRenameCheck{30'000};
// How long shutdown waits for the withdrawal to go out.
inline constexpr std::chrono::milliseconds kGoodbyeWait{500};

struct RegistrarError {
    std::string message;
    const std::string& to_string() const { return message; }
    bool operator==(const RegistrarError&) const = default;
};

// What a registrar announces for one service.
struct ServiceDescription {
    std::string service_type;   // "_tavlo._tcp.local."
    std::string instance_name;  // "Casa Norte (0c1d2e3f)"
    std::string host_name;      // "tavlo-0c1d2e3f.local."
    std::vector<boost::asio::ip::address> addresses;
    bool auto_addresses = false;  // announce the host's current addresses and follow them
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in this order, key=value

    // The instance name, a dot and the service type.
    std::string fullname() const { return instance_name + "." + service_type; }
    bool operator==(const ServiceDescription&) const = default;
};

// The outcome of an unregistration, which arrives after the call returned.
using UnregisterStatus = std::future<std::expected<void, RegistrarError>>;

// A multicast DNS service registrar. Registering a full name again replaces
// the earlier description.
class Registrar {
public:
    virtual ~Registrar() = default;
    // Refuses a description it cannot announce (a TXT entry over 255 bytes,
    // a key that is empty, not ASCII or holds "=", an empty name).
    virtual std::expected<void, RegistrarError> register_service(const ServiceDescription& service) = 0;
    // Refused when the name is not registered.
    virtual std::expected<UnregisterStatus, RegistrarError> unregister(const std::string& fullname) = 0;
    virtual std::expected<void, RegistrarError> shutdown() = 0;
};

// Creates a registrar (and starts it).
using RegistrarFactory = std::function<std::expected<std::unique_ptr<Registrar>, RegistrarError>()>;

// The hub's own responder: UDP port 5353 on every IPv4 interface that is up
// and can multicast, followed as interfaces and addresses change. It
// answers PTR, SRV, TXT and A questions for its services, announces each
// registration twice, a second apart, and sends goodbyes (TTL 0) when one
// is withdrawn or the responder shuts down. It runs on its own thread.
struct ResponderOptions {
    std::uint16_t port = 5353;
    std::chrono::milliseconds interface_poll{5'000};  // how often interfaces are looked at again
};
// The responder's refusals, made before anything is sent: a TXT entry over
// 255 bytes, a key that is empty, not printable ASCII or holds "=", an empty
// instance name, a type or host name outside ".local.".
std::expected<void, RegistrarError> check_service(const ServiceDescription& service);
std::expected<std::unique_ptr<Registrar>, RegistrarError> start_responder(ResponderOptions options = {});
RegistrarFactory responder(ResponderOptions options = {});

// The parts of the registration that follow from the hub id.
std::string tail_of(std::string_view id);            // the last 8 characters (all when shorter)
std::string instance_name(std::string_view name, std::string_view id);  // "Casa Norte (0c1d2e3f)"
std::string host_name(std::string_view id);          // "tavlo-0c1d2e3f.local."

class Advertiser {
public:
    // Creates the registrar (empty factory: the hub's responder) and
    // registers; the registrar's error when either fails.
    static std::expected<Advertiser, RegistrarError> start(std::string id, std::string name, std::uint16_t port,
                                                           std::string fingerprint,
                                                           const RegistrarFactory& create = {});

    Advertiser(Advertiser&&) noexcept = default;
    Advertiser& operator=(Advertiser&&) noexcept = default;
    ~Advertiser();

    // Registers the service as the fields describe it.
    std::expected<void, RegistrarError> register_service();

    // Nothing when the name is unchanged (byte for byte). Otherwise withdraws
    // the current instance, without waiting, and registers under the new
    // name. The new name is kept only when that registration succeeds: after
    // a refusal the next call with the same name tries again.
    std::expected<void, RegistrarError> rename(std::string name);

    // Withdraws the instance, waits up to kGoodbyeWait for that to go out,
    // and shuts the registrar down. Nothing is reported.
    void shutdown() &&;

    // What register_service hands to the registrar.
    ServiceDescription description() const;

    const std::string& fullname() const { return fullname_; }
    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& fingerprint() const { return fingerprint_; }
    std::uint16_t port() const { return port_; }

private:
    Advertiser(std::unique_ptr<Registrar> registrar, std::string id, std::string name, std::uint16_t port,
               std::string fingerprint);

    std::string fullname_;  // as last handed to the registrar; what unregistration names
    std::string id_;
    std::string fingerprint_;
    std::string name_;
    std::unique_ptr<Registrar> registrar_;
    std::uint16_t port_ = 0;
};

// Holds the task's advertiser; dropping it withdraws the service.
class Guard {
public:
    explicit Guard(Advertiser advertiser) : advertiser_(std::move(advertiser)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { drop(); }

    Advertiser* get() { return advertiser_ ? &*advertiser_ : nullptr; }
    // Takes the advertiser out and shuts it down; a second call does nothing.
    void drop();

private:
    std::optional<Advertiser> advertiser_;
};

}  // namespace tavlo::hub::mdns

namespace tavlo::hub {

struct AdvertiseOptions {
    mdns::RegistrarFactory registrar{};                 // empty: the hub's responder
    std::shared_ptr<const TaskClock> clock{};     // empty: the real one
};

// The background task: registers the hub under its id and the restaurant's
// name ("tavlo" before setup) and renames the service when the name changes,
// checked at once and every mdns::kRenameCheck. Store reads run on `blocking`.
// Ends only when aborted (its guard then withdraws the service), or at once
// when the identity cannot be read or the registrar fails at the start
// ("mDNS advertising off: " and the error on standard error).
boost::asio::awaitable<void> advertise(AppState state, std::string fingerprint, std::uint16_t port,
                                       boost::asio::any_io_executor blocking, AdvertiseOptions options = {});

}  // namespace tavlo::hub
