// tavlo-hub: runs the hub on a data folder, as the desktop application's hub
// start will: opens tavlo.db there, serves the local listener on 127.0.0.1
// and the LAN listener, writes the local endpoint to hub-endpoint.json and
// stops cleanly on SIGINT or SIGTERM. A staged restore stops the hub and
// starts it again at once, which puts the restore in place.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/core/error.hpp"
#include "tavlo/hub/folder_lock.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using tavlo::hub::tcp;

// Printed to stdout by --help, which exits with 0, and to stderr after the message by usage_error,
// which gives 2.
constexpr std::string_view kUsage =
    "usage: tavlo-hub --data-dir DIR [--lan HOST:PORT | --no-lan] [--no-advertise]\n"
    "  --data-dir DIR    folder of tavlo.db and hub-endpoint.json (created with mode 0700)\n"
    "  --lan HOST:PORT   where paired devices connect (default 0.0.0.0:7420)\n"
    "  --no-lan          serve only the local listener\n"
    "  --no-advertise    do not announce the hub on the local network\n"
    "  --new-database    start a new restaurant when tavlo.db is empty or missing in a folder used before\n";

// Filled by main and only read by run. The defaults are what a bare --data-dir gives: port 7420 on
// all IPv4 interfaces, announced. no_lan wins over lan and advertise, because run then passes no
// LAN settings at all.
struct Options {
    fs::path data_dir;
    tcp::endpoint lan{boost::asio::ip::address_v4::any(), 7420};
    bool no_lan = false;
    bool advertise = true;
    bool new_database = false;
};

// Returns 2 for main to pass on as the exit status, so a wrong command line can be told from a
// failed run, which gives 1. A string_view need not end in a null, hence the explicit lengths.
int usage_error(std::string_view message) {
    std::fprintf(stderr, "tavlo-hub: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

// "0.0.0.0:7420", "[::]:7420"
std::optional<tcp::endpoint> parse_endpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    // An IPv6 address contains colons itself, so brackets mark its end. For "[::]:7420" close is
    // 3, the host is the two characters from index 1 and the port starts at index 5. "[::]"
    // without a port is refused.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so the end must be checked to
    // refuse "7420x". The range check has to come before the cast to 16 bits, where 70000 would
    // become 4464. Port 0 passes.
    if (ec != std::errc() || end != port.data() + port.size() || port.empty() || value > 65535) return std::nullopt;
    boost::system::error_code aec;
    // Takes numeric addresses only and looks up no names, so "localhost:7420" is refused. The
    // error code overload reports a bad address without throwing.
    auto address = boost::asio::ip::make_address(std::string(host), aec);
    if (aec) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(value));
}

// Creates the folder with mode 0700 (a folder that exists keeps its mode),
// each new folder synced into its parent before anything is made in it.
bool make_data_dir(const fs::path& dir, std::string& why) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (dir.has_parent_path()) ec = tavlo::store::durable::make_folders(dir.parent_path());
    // The 0700 is asked for the data folder alone; the call for its parents does not pass it.
    if (!ec) ec = tavlo::store::durable::make_folders(dir, 0700);
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

// Replaces the file with the text, readable by the owner only: written to a
// new file beside it, then renamed over it.
bool write_private_file(const fs::path& path, const std::string& text, std::string& why) {
    // The temporary file sits in the same folder, so the rename stays within one file system and a
    // reader sees either the old file or the whole new one. A leftover from an interrupted run is
    // unlinked first, since O_EXCL would refuse to open it.
    const fs::path tmp = path.string() + ".tmp";
    ::unlink(tmp.c_str());
    // The mode is set at creation, so the token is not readable by others even for a moment.
    // Opening an existing file would keep that file's mode instead.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from done; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an empty or cut file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        why = std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        why = std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself survives a crash only once the folder is synced. A failure here returns
    // false with the new file already in place, so there is no temporary file left to unlink.
    if (auto ec = tavlo::store::durable::sync_parent(path)) {
        why = ec.message();
        return false;
    }
    return true;
}

int run(const Options& opts) {
    std::string why;
    if (!make_data_dir(opts.data_dir, why)) {
        std::fprintf(stderr, "tavlo-hub: cannot create %s: %s\n", opts.data_dir.c_str(), why.c_str());
        return 1;
    }
    // Before anything reads or writes in the folder: a second hub on it
    // stops here and leaves the first one's files alone.
    auto lock = tavlo::hub::FolderLock::take(opts.data_dir);
    if (!lock) {
        std::fprintf(stderr, "tavlo-hub: %s\n", lock.error().c_str());
        return 1;
    }
    // Shared with the config of each hub started below. The reference kept here holds the lock
    // through the gap between one hub's shutdown and the next one's start.
    auto folder_lock = std::make_shared<tavlo::hub::FolderLock>(std::move(*lock));

    // The signals are taken by sigwait below; block them before any thread
    // starts. SIGUSR1 is the hub's own: a restore was staged.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Threads started later inherit this mask. A signal that arrives while the store opens or the
    // hub starts stays pending until sigwait takes it, instead of ending the process by its
    // default action.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The window's token stays the same across a restart for a restore.
    const std::string token = tavlo::hub::generate_token();
    for (;;) {
        // The store and the hub are local to one turn of the loop, so both are destroyed, the hub
        // first, before the next turn opens the database again. Keep them inside the loop.
        auto store = tavlo::store::Store::open(opts.data_dir / "tavlo.db", {},
                                               tavlo::store::OpenOptions{.new_if_empty = opts.new_database});
        if (!store) {
            // The store's text names the file, the cause and the remedy.
            std::fprintf(stderr, "tavlo-hub: %s\n",
                         tavlo::store::open_error_text(opts.data_dir / "tavlo.db", store.error()).c_str());
            return 1;
        }
        if (const auto& restored = store->restored()) {
            std::printf("restored the backup %s; the data it replaced is kept as %s%s%s\n", restored->file.c_str(),
                        restored->set_aside.c_str(), restored->safety_copy ? " and " : "",
                        restored->safety_copy ? restored->safety_copy->c_str() : "");
        }

        tavlo::hub::HubConfig config{.token = token, .store = *store, .folder_lock = folder_lock};
        // Only raises a signal, so the shutdown runs on the main thread in sigwait below and not
        // on the thread that calls this.
        config.on_restore_staged = [] { ::kill(::getpid(), SIGUSR1); };
        if (!opts.no_lan) {
            config.lan = tavlo::hub::LanConfig{.dir = opts.data_dir, .addr = opts.lan, .advertise = opts.advertise};
        }
        auto hub = tavlo::hub::start(std::move(config));
        if (!hub) {
            std::fprintf(stderr, "tavlo-hub: cannot start hub server: %s\n", hub.error().message.c_str());
            return 1;
        }

        const std::string url = hub->local_url();
        std::printf("tavlo hub on %s\n", url.c_str());
        // A LAN listener that fails does not stop the hub: the local one keeps serving and the
        // reason is printed. With neither an address nor an error, the LAN was not asked for.
        if (hub->lan_addr) {
            std::printf("paired devices connect on %s:%u\n", hub->lan_addr->address().to_string().c_str(),
                        hub->lan_addr->port());
        } else if (hub->lan_error) {
            std::printf("LAN listener off: %s\n", hub->lan_error->c_str());
        } else {
            std::printf("LAN listener off: --no-lan\n");
        }
        // stdout is fully buffered when it is not a terminal, and the thread is about to wait in
        // sigwait, so the lines would otherwise stay unseen.
        std::fflush(stdout);

        // Written anew on each turn, after the start, because the URL is known only then and may
        // differ after a restart.
        nlohmann::json endpoint = {{"url", url}, {"token", hub->token}};
        const fs::path endpoint_file = opts.data_dir / "hub-endpoint.json";
        if (!write_private_file(endpoint_file, endpoint.dump() + "\n", why)) {
            std::fprintf(stderr, "tavlo-hub: cannot write %s: %s\n", endpoint_file.c_str(), why.c_str());
            (void)hub->shutdown();
            return 1;
        }

        int sig = 0;
        while (sigwait(&signals, &sig) != 0) {
        }
        const bool restore = sig == SIGUSR1;
        std::printf("stopping (%s)\n", restore ? "a restore is staged: starting again to put it in place"
                                      : sig == SIGINT                ? "SIGINT"
                                                                     : "SIGTERM");
        std::fflush(stdout);
        // The hub must be down before the loop reopens the database. A failed shutdown ends the
        // process with 1 even when a restore is staged.
        if (auto stopped = hub->shutdown(); !stopped) {
            std::fprintf(stderr, "tavlo-hub: the local server failed: %s\n", stopped.error().message.c_str());
            return 1;
        }
        if (!restore) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opts;
    bool have_dir = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Captures i by reference and moves it on, so the loop does not read the value as an
        // option: with "--lan" at index 1, i becomes 2 here and the loop goes on at 3.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (arg == "--data-dir") {
            auto v = value();
            if (!v || v->empty()) return usage_error("--data-dir needs a folder");
            opts.data_dir = fs::path(*v);
            have_dir = true;
        } else if (arg == "--lan") {
            auto v = value();
            if (!v) return usage_error("--lan needs HOST:PORT");
            auto at = parse_endpoint(*v);
            if (!at) return usage_error(fmt::format("not a HOST:PORT: {}", *v));
            opts.lan = *at;
        } else if (arg == "--no-lan") {
            opts.no_lan = true;
        } else if (arg == "--no-advertise") {
            opts.advertise = false;
        } else if (arg == "--new-database") {
            opts.new_database = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        } else {
            return usage_error(fmt::format("unknown argument {}", arg));
        }
    }
    // Checked after the loop, so the options may come in any order and --help works without a
    // folder.
    if (!have_dir) return usage_error("--data-dir is required");
    try {
        return run(opts);
    } catch (const tavlo::core::InternalError& e) {
        std::fprintf(stderr, "tavlo-hub: %s\n", e.what());
        return 1;
    }
}
