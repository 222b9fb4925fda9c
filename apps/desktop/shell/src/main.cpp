// tavlo: the desktop application. With a display it opens its window on
// the embedded interface; without one (or with --headless) it runs the
// machine's saved role (the hub, or a station's proxy to its hub) without a
// window, publishes the local endpoint in the data folder and serves until
// SIGINT or SIGTERM. A role can be chosen without a window too:
//   tavlo --headless become-hub | join ADDRESS CODE NAME KIND [FINGERPRINT] | leave

#include <linux/close_range.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_window.hpp"
#include "tavlo/app/app.hpp"
#include "tavlo/app/embedded.hpp"
#include "tavlo/app/storage_sync.hpp"

namespace tavlo {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: tavlo [--data-dir DIR] [--lan HOST:PORT] [--no-advertise] [--new-database] [--headless [COMMAND]]\n"
    "  --data-dir DIR    the application data directory (default $TAVLO_DATA_DIR,\n"
    "                    else $XDG_DATA_HOME/app.tavlo.desktop or ~/.local/share/app.tavlo.desktop)\n"
    "  --lan HOST:PORT   where paired devices reach the hub (default 0.0.0.0:7420)\n"
    "  --no-advertise    do not announce the hub on the local network\n"
    "  --new-database    start a new restaurant when tavlo.db is empty or missing in a folder used before\n"
    "  --headless        no window: serve the saved role and write the local URL and\n"
    "                    token to hub-endpoint.json in the data directory (mode 0600)\n"
    "commands (without a window; each answers and exits):\n"
    "  become-hub                                  make this machine the hub\n"
    "  join ADDRESS CODE NAME KIND [FINGERPRINT]   pair with a hub as a register, kds or mobile\n"
    "  leave                                       unpair this station\n"
    "environment: TAVLO_UPDATE_ENDPOINT and TAVLO_UPDATE_PUBKEY configure the updater\n";

int usage_error(std::string_view message) {
    std::fprintf(stderr, "tavlo: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// The text of a command's rejection: a command error's message, or the plain text.
std::string rejection(const app::shell::Reply& r) {
    const auto v = nlohmann::json::parse(r.json, nullptr, false);
    if (v.is_object() && v.contains("message") && v["message"].is_string()) return v["message"].get<std::string>();
    if (v.is_string()) return v.get<std::string>();
    return r.json;
}

// Runs one role command in a windowless application and exits.
int run_command(app::Options options, const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    if (!((verb == "become-hub" && words.size() == 1) || (verb == "leave" && words.size() == 1) ||
          (verb == "join" && (words.size() == 5 || words.size() == 6)))) {
        return usage_error(fmt::format("bad command: {}", verb));
    }
    options.hub.advertise = false;
    options.log_to_stdout = false;
    options.backend.reset();
    auto built = app::build(options);
    if (!built) {
        std::fprintf(stderr, "tavlo: %s\n", built.error().c_str());
        return 101;
    }
    app::shell::App& a = **built;
    std::atomic<bool> loop_done{false};
    bool leaving = false;
    int status = 1;
    std::thread driver([&] {
        // No reply: the loop ended, or the command dropped its responder
        // without answering (leave does, as it restarts the application).
        auto wait = [&](std::future<app::shell::Reply>& f) -> std::optional<app::shell::Reply> {
            while (f.wait_for(20ms) != std::future_status::ready) {
                if (loop_done) return std::nullopt;
            }
            try {
                return f.get();
            } catch (const std::future_error&) {
                return std::nullopt;
            }
        };
        // The saved role is loaded first: the commands look at it.
        for (int i = 0; i < 3000; ++i) {
            auto s = a.state<app::hub::HubState>();
            if ((s && s->startup_finished) || loop_done) break;
            std::this_thread::sleep_for(10ms);
        }
        auto say_fail = [&](const app::shell::Reply& r) { std::fprintf(stderr, "tavlo: %s\n", rejection(r).c_str()); };
        if (verb == "leave") {
            // Done, the command restarts the application instead of answering;
            // the loop's end says whether the pairing is gone.
            auto f = a.call("leave_hub");
            if (auto r = wait(f); r && !r->ok) say_fail(*r);
            else leaving = true;
        } else {
            std::string fingerprint = words.size() == 6 ? words[5] : "";
            std::optional<app::shell::Reply> r;
            if (verb == "join" && fingerprint.empty()) {
                // Trust on first use: the pin comes from the hub's own health route.
                auto probe = a.call("probe_hub", {{"address", words[1]}});
                r = wait(probe);
                if (r && r->ok) fingerprint = nlohmann::json::parse(r->json).value("fingerprint", "");
            }
            if (!r || r->ok) {
                auto f = verb == "become-hub"
                             ? a.call("become_hub")
                             : a.call("join_hub", {{"address", words[1]}, {"fingerprint", fingerprint},
                                                   {"code", words[2]}, {"name", words[3]}, {"kind", words[4]}});
                r = wait(f);
            }
            if (r && !r->ok) {
                say_fail(*r);
            } else if (r) {
                auto e = a.call("get_hub_endpoint");
                auto started = wait(e);
                if (started && !started->ok) {
                    std::fprintf(stderr, "tavlo: the role is saved but did not start: %s\n", rejection(*started).c_str());
                } else if (verb == "become-hub") {
                    std::printf("this machine is the hub now; run tavlo --headless (or with its window) to serve\n");
                    status = 0;
                } else {
                    std::printf("paired; the hub's certificate fingerprint is %s\n", fingerprint.c_str());
                    status = 0;
                }
            }
        }
        a.exit(status);
    });
    (void)a.run(app::on_event);
    loop_done = true;
    driver.join();
    const auto dir = a.data_dir();
    built->reset();
    if (leaving) {
        // Asked to restart, the command line does not: it says what is on disk.
        std::error_code ec;
        const auto file = dir ? *dir / "device.json" : fs::path();
        if (!dir || fs::exists(file, ec) || ec) {
            std::fprintf(stderr, "tavlo: the pairing is still saved in %s\n", dir ? file.c_str() : dir.error().c_str());
            return 1;
        }
        std::printf("this device is unpaired; the hub keeps it until it is revoked there\n");
        return 0;
    }
    return status;
}

// Starts this executable again in place of the process, with the same arguments.
void exec_self(const fs::path& executable, char** argv) {
    spdlog::shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(executable.c_str(), argv);
    std::fprintf(stderr, "tavlo: cannot restart %s: %s\n", executable.c_str(), std::strerror(errno));
}

int main(int argc, char** argv) {
    app::Options options;
    options.handle_signals = true;
    if (auto dir = env("TAVLO_DATA_DIR"); !dir.empty()) options.data_dir = dir;
    options.update_endpoint = env("TAVLO_UPDATE_ENDPOINT");
    options.update_pubkey = env("TAVLO_UPDATE_PUBKEY");
    std::error_code ec;
    options.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) options.executable = argv[0];
    bool headless = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!command.empty()) {
            command.emplace_back(arg);
        } else if (arg == "--data-dir" && i + 1 < argc) {
            options.data_dir = std::string(argv[++i]);
        } else if (arg == "--lan" && i + 1 < argc) {
            auto at = app::hub::parse_socket_address(argv[++i]);
            if (!at) return usage_error(fmt::format("not a HOST:PORT: {}", argv[i]));
            options.hub.lan = *at;
        } else if (arg == "--no-advertise") {
            options.hub.advertise = false;
        } else if (arg == "--new-database") {
            options.hub.new_database = true;
        } else if (arg == "--headless") {
            headless = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else if (headless && !arg.starts_with("-")) {
            command.emplace_back(arg);
        } else {
            return usage_error(fmt::format("unknown argument {}", arg));
        }
    }
    if (!command.empty()) return run_command(std::move(options), command);

    if (!headless && env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) {
        std::fprintf(stderr, "tavlo: no display (DISPLAY and WAYLAND_DISPLAY are unset): running without a window\n");
        headless = true;
    }
    // Lives while the window does: the page's kept drafts reach the disk.
    std::optional<app::storage::Syncer> storage_sync;
    if (!headless) {
        std::optional<fs::path> storage;
        auto dir = options.data_dir ? std::expected<fs::path, std::string>(*options.data_dir)
                                    : app::shell::platform_data_dir(app::kIdentifier);
        if (dir) storage = *dir / "webview";
        if (storage) storage_sync.emplace(*storage, 1000ms);
        auto gtk = app::window::GtkShell::create(app::window::app_options(options, storage));
        if (gtk) {
            options.backend = *gtk;
        } else {
            std::fprintf(stderr, "tavlo: %s: running without a window\n", gtk.error().c_str());
            headless = true;
        }
    }
    options.hub.publish_endpoint = headless;
    options.hub.exit_on_failure = headless;
    const auto outcome = app::run(options);
    storage_sync.reset();
    if (outcome.restart) {
        exec_self(options.executable, argv);
        return 1;
    }
    return outcome.code;
}

}  // namespace

}  // namespace tavlo

int main(int argc, char** argv) { return tavlo::main(argc, argv); }
