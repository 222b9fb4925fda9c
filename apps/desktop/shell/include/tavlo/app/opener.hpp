#pragma once

// Handing links and folders to the system: xdg-open, started directly
// (never through a shell) with the target as its one argument.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavlo::app::opener {

// http, https, mailto and tel addresses (scheme in any case), nothing with
// control characters or blanks.
bool allowed_url(std::string_view url);

// Of those, the web addresses only: what a page may ask the shell to open.
bool web_url(std::string_view url);

// Starts `xdg-open target` from PATH and does not wait for it.
std::expected<void, std::string> open_with_system(const std::string& target);

// The folder to show for `path` when it lies inside `data_dir` (after
// resolving links and ".."); an error text otherwise.
std::expected<std::filesystem::path, std::string> reveal_folder(const std::filesystem::path& data_dir,
                                                                const std::string& path);

}  // namespace tavlo::app::opener
