/*
 * Opens one window per station, or one for all stations, and passes each new window a text that
 * its page collects once. The window's label ties the steps together: it is derived from the
 * station, finds a window already open and is the key under which the handoff waits. A mutex
 * guards the waiting handoffs.
 */
#include "tavlo/app/area_windows.hpp"

namespace tavlo::app::area_windows {

void Handoffs::put(const std::string& label, std::string handoff) {
    std::lock_guard lock(mutex_);
    // A handoff still waiting under this label is replaced, so the newest wins.
    map_[label] = std::move(handoff);
}

// Finding and removing happen under one lock, so two callers can never both receive the same
// handoff.
std::optional<std::string> Handoffs::take(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(label);
    if (it == map_.end()) return std::nullopt;
    std::string out = std::move(it->second);
    map_.erase(it);
    return out;
}

std::optional<std::string> Handoffs::peek(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(label);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

namespace {

// Percent-encodes all but the unreserved characters of a URL.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Without the cast a byte above 127 could be negative and index outside `hex`. The two
        // bytes of "ñ" become %C3%B1.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// Characters outside the kept set are dropped, not replaced: "Bar 2" gives "area-Bar2", and no
// station gives "area-all".
std::string label_for(const std::optional<std::string>& station_id) {
    const std::string_view id = station_id ? std::string_view(*station_id) : std::string_view("all");
    std::string out = "area-";
    for (const char c : id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (keep) out += c;
    }
    return out;
}

std::expected<void, std::string> open_area_window(shell::App& app, Handoffs& handoffs,
                                                  const std::optional<std::string>& station_id,
                                                  const std::string& title, std::string handoff) {
    const std::string label = label_for(station_id);
    if (auto open = app.window(label)) {
        (void)open->unminimize();
        (void)open->show();
        return open->set_focus();
    }
    // Stored before the window is made, so the page finds it however early it asks.
    handoffs.put(label, std::move(handoff));
    auto made = app.create_window(shell::WindowConfig{
        .label = label,
        .page = kPage,
        .query = "station=" + url_encode(station_id.value_or("all")),
        .title = title, .inner = kInnerSize, .min_inner = kMinInnerSize,
        .related = kRelatedWindow});
    if (!made) return std::unexpected(made.error());
    return {};
}

std::optional<std::string> take_area_handoff(const std::string& window_label, Handoffs& handoffs) {
    return handoffs.take(window_label);
}

}  // namespace tavlo::app::area_windows
