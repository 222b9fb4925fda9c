// tavlo: the desktop application without its window. It starts the saved
// role of this machine (the hub, or a station's proxy to its hub) and
// serves until SIGINT or SIGTERM.

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavlo/app/app.hpp"

namespace tavlo {

namespace {

constexpr std::string_view kUsage =
    "usage: tavlo [--data-dir DIR] [--lan HOST:PORT] [--no-advertise]\n"
    "  --data-dir DIR    the application data directory (default $TAVLO_DATA_DIR,\n"
    "                    else $XDG_DATA_HOME/app.tavlo.desktop or ~/.local/share/app.tavlo.desktop)\n"
    "  --lan HOST:PORT   where paired devices reach the hub (default 0.0.0.0:7420)\n"
    "  --no-advertise    do not announce the hub on the local network\n"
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

int main(int argc, char** argv) {
    app::Options options;
    options.handle_signals = true;
    if (auto dir = env("TAVLO_DATA_DIR"); !dir.empty()) options.data_dir = dir;
    options.update_endpoint = env("TAVLO_UPDATE_ENDPOINT");
    options.update_pubkey = env("TAVLO_UPDATE_PUBKEY");
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            options.data_dir = std::string(argv[++i]);
        } else if (arg == "--lan" && i + 1 < argc) {
            auto at = app::hub::parse_socket_address(argv[++i]);
            if (!at) return usage_error(fmt::format("not a HOST:PORT: {}", argv[i]));
            options.hub.lan = *at;
        } else if (arg == "--no-advertise") {
            options.hub.advertise = false;
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else {
            return usage_error(fmt::format("unknown argument {}", arg));
        }
    }
    return app::run(options);
}

}  // namespace

}  // namespace tavlo

int main(int argc, char** argv) { return tavlo::main(argc, argv); }
