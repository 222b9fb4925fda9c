#pragma once

// Windows of one work area's kitchen screen (or of all of them). The main
// window hands each new area window an opaque text, its handoff, which the
// new window's page takes once.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/app/shell.hpp"

namespace tavlo::app::area_windows {

inline constexpr shell::Size kInnerSize{1280, 800};
inline constexpr shell::Size kMinInnerSize{640, 480};
inline constexpr const char* kPage = "area";
// An area window shares the page process of the window that opens it.
inline constexpr const char* kRelatedWindow = "main";

// Window label -> handoff text, until the window takes it.
class Handoffs {
public:
    void put(const std::string& label, std::string handoff);
    std::optional<std::string> take(const std::string& label);
    std::optional<std::string> peek(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> map_;
};

// "area-" and the identifier's ASCII letters, digits, '-' and '_' ("all" without one).
std::string label_for(const std::optional<std::string>& station_id);

// Brings an open window of the area to the front, or stores the handoff and
// creates the window. An error text when the shell fails.
std::expected<void, std::string> open_area_window(shell::App& app, Handoffs& handoffs,
                                                  const std::optional<std::string>& station_id,
                                                  const std::string& title, std::string handoff);

// The handoff stored for the calling window, removed; none after the first take.
std::optional<std::string> take_area_handoff(const std::string& window_label, Handoffs& handoffs);

}  // namespace tavlo::app::area_windows
