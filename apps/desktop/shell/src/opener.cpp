/*
 * Decides which links may leave the application, hands a target to xdg-open and finds the folder
 * to show for a path. The functions share no state: open_with_system checks nothing itself, so a
 * caller runs allowed_url, web_url or reveal_folder first. Failures come back as text in the
 * expected value.
 */
#include "tavlo/app/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace tavlo::app::opener {

namespace fs = std::filesystem;

bool allowed_url(std::string_view url) {
    for (const unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "mailto" || scheme == "tel") return url.size() > colon + 1;
    // A web address needs its host.
    if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//") && url.size() > colon + 3;
    return false;
}

bool web_url(std::string_view url) {
    if (!allowed_url(url)) return false;
    // Of the allowed schemes only "http" and "https" have four or five letters.
    const auto colon = url.find(':');
    return colon == 4 || colon == 5;
}

// Success means that xdg-open was started, not that it opened the target; its exit status is
// dropped.
std::expected<void, std::string> open_with_system(const std::string& target) {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (const int err = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); err != 0) {
        return std::unexpected(fmt::format("cannot start xdg-open: {}", std::strerror(err)));
    }
    // Reaped in the background so that no child is left a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::expected<fs::path, std::string> reveal_folder(const fs::path& data_dir, const std::string& path) {
    std::error_code ec;
    const fs::path root = fs::canonical(data_dir, ec);
    if (ec) return std::unexpected(fmt::format("no data folder: {}", ec.message()));
    const fs::path wanted = fs::canonical(fs::path(path).is_absolute() ? fs::path(path) : root / path, ec);
    if (ec) return std::unexpected(fmt::format("cannot find {}", path));
    // Compared component by component on resolved paths, so links and ".." are already followed,
    // and /data2/x does not pass for a root of /data.
    const auto [r, w] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
    if (r != root.end()) return std::unexpected("only files of the data folder can be shown");
    if (fs::is_directory(wanted, ec)) return wanted;
    return wanted.parent_path();
}

}  // namespace tavlo::app::opener
