#pragma once

// Work areas ("stations") and ticket routing.

#include <cstdint>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::station {

// What a closed work area does with its products.
enum class WhenClosed { reroute, hide };
constexpr auto describe(json::Tag<WhenClosed>) {
    return json::enumeration<WhenClosed>("WhenClosed", "reroute", "hide")
        .description("What a closed station does with its products.");
}

// One work area.
struct Station {
    std::string id;
    std::string name;
    std::int64_t sort = 0;
    bool is_fallback = false;
    bool is_open = true;
    WhenClosed when_closed = WhenClosed::reroute;
    std::vector<std::string> printer_ids;
    std::int64_t warn_minutes = 8;
    std::int64_t late_minutes = 15;
    bool operator==(const Station&) const = default;
};
constexpr auto describe(json::Tag<Station>) {
    return json::record<Station>(
        "Station", json::field("id", &Station::id), json::field("name", &Station::name),
        json::field("sort", &Station::sort),
        json::field("isFallback", &Station::is_fallback)
            .description("Items without a station, and rerouted items, go here. Exactly one."),
        json::field("isOpen", &Station::is_open), json::field("whenClosed", &Station::when_closed),
        json::field("printerIds", &Station::printer_ids).description("Tickets print here; none = the receipt printer."),
        json::field("warnMinutes", &Station::warn_minutes)
            .description("On its screen, tickets turn amber after this many minutes\xe2\x80\xa6"),
        json::field("lateMinutes", &Station::late_minutes).description("\xe2\x80\xa6" "and red after this many."));
}

}  // namespace tavlo::core::station
