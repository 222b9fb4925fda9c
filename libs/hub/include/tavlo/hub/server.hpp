#pragma once

// Starting and stopping the hub: the local listener (plain HTTP on
// 127.0.0.1), the network listener, the shared state and the background
// tasks, all on one runtime that the running hub owns.
//
//   auto hub = hub::start({.token = hub::generate_token(), .store = *store});
//   if (!hub) ...;                        // the local listener could not be opened
//   ... hub->local_addr, hub->lan_error ...
//   hub->shutdown();                      // bounded: closes what clients keep open

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "tavlo/hub/folder_lock.hpp"
#include "tavlo/hub/listener.hpp"
#include "tavlo/hub/mdns.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {

struct LanConfig {
    std::filesystem::path dir{};  // where the TLS identity files live
    tcp::endpoint addr{asio::ip::address_v4::any(), 7420};
    bool advertise = true;
    // What announces the hub on the network; empty: the hub's own mDNS responder.
    mdns::RegistrarFactory registrar{};
};

struct HubConfig {
    std::string token;  // the start-up token of the hub's own window
    store::Store store;
    // The hub's data folder, where the plugins keep the key that seals their
    // tokens; empty: the database file's folder.
    std::filesystem::path data_dir{};
    std::optional<LanConfig> lan{};
    tcp::endpoint local{asio::ip::address_v4::loopback(), 0};
    ServerLimits limits{};
    std::size_t network_threads = 2;
    std::size_t blocking_threads = 4;
    // Off in tests that count the files in the backup folder.
    bool scheduled_backups = true;
    // The OpenAPI text of the route table served, when the caller has built
    // it already (a test process starts hundreds of hubs on one table);
    // empty: built at start.
    std::shared_ptr<const std::string> openapi_document{};
    // The data folder's lock, taken before the database was opened; the
    // running hub holds it until it has stopped.
    std::shared_ptr<FolderLock> folder_lock{};
    // Called once a restore is staged (through the API or a file put in
    // place by hand): the program stops this hub and starts it again, which
    // puts the restore in place. Until then the store refuses writes.
    std::function<void()> on_restore_staged{};
};

class RunningHub {
public:
    RunningHub(RunningHub&&) noexcept;
    RunningHub& operator=(RunningHub&&) noexcept;
    // Dropping a running hub shuts it down.
    ~RunningHub();

    std::string token;
    std::optional<std::string> lan_error;  // why the network listener is off
    std::optional<std::string> fingerprint;
    tcp::endpoint local_addr;
    std::optional<tcp::endpoint> lan_addr;

    // "http://127.0.0.1:PORT/api/v1"
    std::string local_url() const;
    const AppState& state() const;

    // Stops accepting, lets requests in flight finish for the grace time,
    // closes every connection (keep-alive and upgraded ones too), waits for
    // the blocking work and stops the runtime. Gives the error with which
    // the local server ended, if any. A second call does nothing.
    std::expected<void, IoError> shutdown();

private:
    friend std::expected<RunningHub, IoError> start(HubConfig config, RouteTable routes);
    struct Impl;
    explicit RunningHub(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens the local listener (its failure fails the start), then the network
// side (its failure only turns it off, with the reason in lan_error), and
// starts serving. Not to be called on a network thread of a hub.
std::expected<RunningHub, IoError> start(HubConfig config, RouteTable routes);
// The same with the hub's own route table.
std::expected<RunningHub, IoError> start(HubConfig config);

// Every token of the system and the text form of every stored hash are
// the network base's.
using net::generate_token;
using net::hex;

}  // namespace tavlo::hub
