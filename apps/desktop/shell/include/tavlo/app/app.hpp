#pragma once

// The desktop application's entry: the shell's facilities, shared state,
// setup, the desktop command table and the exit handler.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavlo/app/hub.hpp"
#include "tavlo/app/shell.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::app {

inline constexpr const char* kProductName = "tavlo";
inline constexpr const char* kIdentifier = "app.tavlo.desktop";
inline constexpr const char* kLogTarget = "tavlo::app";
inline constexpr std::size_t kLogLimit = 40'000;
inline constexpr const char* kUpdatePath = "/tavlo/actualizaciones/{{target}}/{{arch}}/{{current_version}}";

// What the deployment (or a test) sets.
struct Options {
    std::optional<std::filesystem::path> data_dir;  // else the platform's folder
    hub::Settings hub;
    // The maker's update service (scheme and host) and the public key that
    // update signatures are checked against. No key is built in: without
    // one the updater stays off.
    std::string update_endpoint;
    std::string update_pubkey;
    // Trust only this authority for the update service (tests).
    std::optional<std::string> update_ca;
    // What an installed update replaces.
    std::filesystem::path executable;
    // The platform's windows; none: headless.
    std::shared_ptr<shell::Backend> backend;
    bool handle_signals = false;
    bool log_to_stdout = true;
};

// The configuration the application is built from.
shell::Context context(const Options& options);

// Builds the application (every step of the start but running it).
std::expected<std::unique_ptr<shell::App>, std::string> build(const Options& options);

// The setup hook: panic hook, updater, hub start-up.
std::expected<void, std::string> setup(shell::App& app, const Options& options);

// The command dispatcher: false for a name that is not a desktop command.
bool dispatch(shell::App& app, shell::Invoke& call);

// Called for every run-loop event; the exit event stops the hub or proxy.
void on_event(shell::App& app, const shell::RunEvent& event);

// Builds and runs the application until it exits; the caller starts it
// again when the outcome asks for a restart.
shell::RunOutcome run(const Options& options);

// The Content-Security-Policy header of the configuration. Pages may reach
// the hub (or the station's proxy) at `hub` ("127.0.0.1:PORT") only; before
// its port is known, nothing but their own origin.
std::string content_security_policy(const shell::AppConfig& config, std::string_view hub = {});

// "127.0.0.1:PORT" of an endpoint URL "http://127.0.0.1:PORT/api/v1"; empty when it is not one.
std::string hub_authority(std::string_view url);

}  // namespace tavlo::app
