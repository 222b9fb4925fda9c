/*
 * Turns mDNS answers into a list of hubs to choose from. discover makes the multicast browser and
 * hands it to browse, which starts it, pulls resolved instances until the deadline and stops it
 * again. found_hub converts an instance, or drops it when its TXT data has no id. Hubs are merged
 * by id, so the latest answer for an id wins, and the result is sorted by name.
 */
#include "tavlo/client/discover.hpp"

#include <algorithm>
#include <charconv>

namespace tavlo::client::discover {

// Zero stands for no usable number: empty text, a sign beyond one leading plus, trailing
// characters or a value past 32 bits. So "+3" gives 3, while "+-3", "3a" and "4294967296" give 0.
std::uint32_t parse_api(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return 0;
    return value;
}

std::optional<FoundHub> found_hub(const Resolved& r) {
    const auto id = r.txt.find("id");
    if (id == r.txt.end()) return std::nullopt;
    FoundHub hub;
    hub.id = id->second;
    if (auto it = r.txt.find("name"); it != r.txt.end()) hub.name = it->second;
    if (auto it = r.txt.find("fp"); it != r.txt.end()) hub.fingerprint = it->second;
    if (auto it = r.txt.find("api"); it != r.txt.end()) hub.api = parse_api(it->second);
    hub.port = r.port;

    // IPv4 sorts ahead of IPv6 and then by bytes, which makes the front address a stable choice.
    // std::unique compares neighbours alone, so it has to come after the sort.
    auto addresses = r.addresses;
    std::sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
        if (a.is_v6() != b.is_v6()) return !a.is_v6();
        if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
        return a.to_v6().to_bytes() < b.to_v6().to_bytes();
    });
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    for (const auto& a : addresses) {
        if (a.is_v6()) {
            auto v6 = a.to_v6();
            v6.scope_id(0);  // written without the interface scope
            hub.addresses.push_back(v6.to_string());
        } else {
            hub.addresses.push_back(a.to_string());
        }
    }
    return hub;
}

std::expected<std::vector<FoundHub>, std::string> browse(Browser& browser, std::chrono::milliseconds time) {
    if (auto started = browser.begin(kServiceType); !started) {
        browser.stop();
        return std::unexpected(started.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + time;
    std::map<std::string, FoundHub> hubs;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = browser.next(deadline);
        if (!event) break;
        if (auto hub = found_hub(*event)) {
            std::string id = hub->id;
            hubs.insert_or_assign(std::move(id), std::move(*hub));
        }
    }
    browser.stop();
    std::vector<FoundHub> out;
    out.reserve(hubs.size());
    for (auto& [id, hub] : hubs) out.push_back(std::move(hub));
    // The map yields hubs in id order and the sort is stable, so hubs of equal name stay ordered
    // by id.
    std::stable_sort(out.begin(), out.end(), [](const FoundHub& a, const FoundHub& b) { return a.name < b.name; });
    return out;
}

std::expected<std::vector<FoundHub>, std::string> discover(std::chrono::milliseconds time) {
    auto browser = make_mdns_browser();
    if (!browser) return std::unexpected(browser.error());
    return browse(**browser, time);
}

}  // namespace tavlo::client::discover
