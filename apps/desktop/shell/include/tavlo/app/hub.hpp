#pragma once

// What this machine runs behind its window: the embedded hub or the station
// proxy, started from the saved role, and the endpoint that the web
// interface uses to reach the API. Also the desktop commands that choose,
// inspect or leave a role.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo/app/command_error.hpp"
#include "tavlo/app/role.hpp"
#include "tavlo/app/shell.hpp"
#include "tavlo/client/discover.hpp"
#include "tavlo/client/link.hpp"
#include "tavlo/client/proxy.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/server.hpp"

namespace tavlo::app::hub {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::uint16_t kHubPort = 7420;
inline constexpr const char* kLogTarget = "tavlo::app::hub";

// The URL and bearer token of the API for the web interface.
struct HubEndpoint {
    std::string url;
    std::string token;
    bool operator==(const HubEndpoint&) const = default;
};
constexpr auto describe(core::json::Tag<HubEndpoint>) {
    namespace j = core::json;
    return j::record<HubEndpoint>("HubEndpoint", j::field("url", &HubEndpoint::url),
                                  j::field("token", &HubEndpoint::token));
}

// A one-value cell that readers wait on: nothing yet, ready, or failed.
class EndpointCell {
public:
    struct Pending {};
    struct Failed {
        std::string message;
    };
    using Value = std::variant<Pending, HubEndpoint, Failed>;

    void set(Value v);
    Value get() const;
    // Waits until the value is no longer Pending. A cell that closes first
    // gives "hub boot task ended unexpectedly".
    asio::awaitable<std::expected<HubEndpoint, std::string>> wait();
    // The writer is gone: wakes the readers that wait.
    void close();
    ~EndpointCell();

private:
    using Waiter = std::function<void()>;
    mutable std::mutex mutex_;
    Value value_{Pending{}};
    bool closed_ = false;
    std::vector<Waiter> waiters_;
};

using Running = std::variant<::tavlo::hub::RunningHub, client::proxy::RunningProxy>;

// What a deployment or a test may change of the lifecycle.
struct Settings {
    tcp::endpoint lan{asio::ip::address_v4::any(), kHubPort};
    bool advertise = true;
    // The mDNS browse of discover_hubs and of the proxy's rediscovery.
    client::proxy::Discover discover = client::discover::discover;
    std::chrono::milliseconds browse_time{3000};
    // Without a window nobody can ask for the endpoint: it is written to
    // kEndpointFile in the data folder (mode 0600) once it is ready, and
    // removed at shutdown.
    bool publish_endpoint = false;
    // A missing or empty database in a folder a hub has used starts a new
    // restaurant instead of being refused.
    bool new_database = false;
    // Without a window a hub that cannot start ends the application with
    // status 1 after its one line, so that a service manager sees it.
    bool exit_on_failure = false;
};

inline constexpr const char* kEndpointFile = "hub-endpoint.json";

class HubState {
public:
    explicit HubState(Settings settings) : settings(std::move(settings)) {}

    const Settings settings;
    EndpointCell endpoint;
    // Set when the start-up task has ended, whatever it found.
    std::atomic<bool> startup_finished{false};
    // Set once this process has written kEndpointFile.
    std::atomic<bool> endpoint_published{false};

    // The running hub or proxy.
    std::optional<Running> take_running();
    void store_running(Running r);
    std::optional<tcp::endpoint> proxy_hub_address() const;
    bool has_running() const;

    // The role that start last ran with.
    std::optional<role::Role> role() const;
    void set_role(role::Role r);
    // A station whose saved pairing was found damaged or cut off at start:
    // what is known of its hub, for the words that ask to pair again.
    std::optional<role::Remnant> pair_again() const;
    void set_pair_again(role::Remnant r);

    // Serialises choosing a role (the start-up task and the role
    // commands), so that two of them cannot both find no role and start one.
    class Choosing {
    public:
        explicit Choosing(HubState* s) : s_(s) {}
        Choosing(Choosing&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Choosing& operator=(Choosing&&) = delete;
        ~Choosing();

    private:
        HubState* s_;
    };
    asio::awaitable<Choosing> choose();

private:
    mutable std::mutex hub_mutex_;
    std::optional<Running> hub_;
    mutable std::mutex role_mutex_;
    std::optional<role::Role> role_;
    std::optional<role::Remnant> pair_again_;
    void release_choosing();
    std::mutex choosing_mutex_;
    bool choosing_busy_ = false;
    std::deque<std::function<void()>> choosing_waiters_;
};

// --------------------------------------------------------------- lifecycle

// Registers HubState and starts the start-up task; returns at once.
void spawn(shell::App& app, Settings settings = {});
// The start-up task: loads the role and starts it.
asio::awaitable<void> startup(shell::App& app, std::shared_ptr<HubState> state);
// Starts what the role asks for and publishes the outcome.
asio::awaitable<void> start(shell::App& app, std::shared_ptr<HubState> state, role::Role r);
asio::awaitable<std::expected<HubEndpoint, std::string>> boot_hub(shell::App& app, HubState& state);
asio::awaitable<std::expected<HubEndpoint, std::string>> boot_terminal(shell::App& app, HubState& state,
                                                                        const role::Terminal& t);
// The application data directory, created if missing.
std::expected<std::filesystem::path, std::string> data_dir(shell::App& app);
std::expected<void, CommandError> unset(const HubState& state);
// Saves `at` as the station's hub address when the role file still holds
// that pairing; blocking.
void keep_address(shell::App& app, HubState& state, const std::string& hub_id, const std::string& fingerprint,
                  tcp::endpoint at);
// Stops the hub or the proxy; returns when it has stopped.
void shutdown(shell::App& app);
// Stops what runs and restarts the application.
void restart_app(shell::App& app);

// --------------------------------------------------------------- role commands

// "This device must be paired again", with where the old pairing may wait.
std::string pair_again_text(const role::Remnant& r);

// "hub" / "unset" / "terminal" with the station's fields, never its token.
std::string device_info(const HubState& state);

asio::awaitable<std::expected<HubEndpoint, std::string>> get_hub_endpoint(std::shared_ptr<HubState> state);
std::string get_device(const HubState& state);
asio::awaitable<std::expected<void, CommandError>> become_hub(shell::App& app, std::shared_ptr<HubState> state);
asio::awaitable<std::expected<std::vector<client::discover::FoundHub>, CommandError>> discover_hubs(
    shell::App& app, std::shared_ptr<HubState> state);
asio::awaitable<std::expected<client::link::HubIdentity, CommandError>> probe_hub(
    shell::App& app, std::string address, std::optional<std::string> fingerprint);
struct JoinArgs {
    std::string address;
    std::string fingerprint;
    std::string code;
    std::string name;
    std::string kind;
};
asio::awaitable<std::expected<void, CommandError>> join_hub(shell::App& app, std::shared_ptr<HubState> state,
                                                            JoinArgs args);
// On success it does not come back to answer: the application restarts.
std::expected<void, CommandError> leave_hub(shell::App& app, HubState& state);
void log_error(const std::string& context, const std::string& message);
// CR, LF, tab, backslash and the other control characters (C0, DEL, C1) as
// escapes, so that a text stays on one log line.
std::string escape_controls(std::string_view text);

// The address typed or picked in the interface as a socket address.
asio::awaitable<std::expected<tcp::endpoint, CommandError>> resolve(asio::thread_pool& blocking, std::string text);
// "1.2.3.4:7420" or "[::1]:7420"; an error text otherwise.
std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text);

CommandError command_error(const client::link::LinkError& e);

}  // namespace tavlo::app::hub

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_APP_HUB_RECORDS(X) \
    X(tavlo::app::hub::HubEndpoint)
TAVLO_APP_HUB_RECORDS(TAVLO_JSON_EXTERN)
