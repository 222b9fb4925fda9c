#pragma once

// The window shell as the application sets it up: its interface, the policy
// of every answer and its names. The executable, its window tests and the
// window benches all start from these options.

#include <optional>
#include <string>

#include "gtk_shell.hpp"
#include "tavlo/app/app.hpp"
#include "tavlo/app/embedded.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::app::window {

inline GtkOptions app_options(const Options& options, std::optional<std::filesystem::path> storage = std::nullopt) {
    return {.files = embedded::interface_files(),
            .csp = content_security_policy(context(options).config),
            .app_name = kProductName,
            .version = std::string(net::kVersion),
            .app_id = kIdentifier,
            .storage_dir = std::move(storage),
            .open_link = {},
            .notify = {}};
}

}  // namespace tavlo::app::window
