#pragma once

// Work areas ("stations") and ticket routing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/validation.hpp"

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

// Body that creates a work area.
struct StationInput {
    std::string name;
    WhenClosed when_closed = WhenClosed::reroute;
    std::vector<std::string> printer_ids;

    // Trims the name (1 to 40 characters); whether the printers exist is the store's concern.
    static std::expected<StationInput, validation::ValidationErrors> validate(StationInput in);

    bool operator==(const StationInput&) const = default;
};
constexpr auto describe(json::Tag<StationInput>) {
    return json::record<StationInput>("StationInput", json::field("name", &StationInput::name).text(40),
                                      json::field("whenClosed", &StationInput::when_closed).defaulted(),
                                      json::field("printerIds", &StationInput::printer_ids).defaulted());
}

// Body that changes a work area; a missing or null key keeps the stored value.
struct StationPatch {
    std::optional<std::string> name;
    std::optional<std::int64_t> sort;
    std::optional<WhenClosed> when_closed;
    std::optional<std::vector<std::string>> printer_ids;
    std::optional<bool> is_fallback;
    std::optional<std::int64_t> warn_minutes;
    std::optional<std::int64_t> late_minutes;

    // Collects every failure: the name, a refused false isFallback and the
    // screen ages, which come as a pair with 1 <= warn < late <= 240.
    static std::expected<StationPatch, validation::ValidationErrors> validate(StationPatch in);

    bool operator==(const StationPatch&) const = default;
};
constexpr auto describe(json::Tag<StationPatch>) {
    return json::record<StationPatch>(
        "StationPatch", json::field("name", &StationPatch::name).text(40), json::field("sort", &StationPatch::sort),
        json::field("whenClosed", &StationPatch::when_closed),
        json::field("printerIds", &StationPatch::printer_ids).description("Replaces the station's printers."),
        json::field("isFallback", &StationPatch::is_fallback)
            .description("Only `true` is meaningful: makes this the fallback (moving the flag)."),
        json::field("warnMinutes", &StationPatch::warn_minutes)
            .range(1, 240)
            .description("Screen age colors; sent together, warn < late, 1\xe2\x80\x93" "240 minutes."),
        json::field("lateMinutes", &StationPatch::late_minutes).range(1, 240));
}

// Where one item goes.
struct To {
    std::string station_id;
    bool operator==(const To&) const = default;
};
// Its work area is closed with "reroute": the fallback takes it.
struct Rerouted {
    std::string from;
    std::string to;
    bool operator==(const Rerouted&) const = default;
};
// Its work area is closed with "hide": the item cannot be taken.
struct Hidden {
    std::string station_id;
    bool operator==(const Hidden&) const = default;
};
// There is no fallback work area.
struct Unrouted {
    bool operator==(const Unrouted&) const = default;
};
using Route = std::variant<To, Rerouted, Hidden, Unrouted>;

// Routes an item by its product's work area, else its category's, among the
// live work areas (in sort order). An unknown identifier goes to the fallback,
// and the fallback takes items even while it is closed.
Route route(const std::optional<std::string>& product_station, const std::optional<std::string>& category_station,
            const std::vector<Station>& stations);

}  // namespace tavlo::core::station

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_STATION_RECORDS(X) \
    X(tavlo::core::station::WhenClosed) \
    X(tavlo::core::station::Station) \
    X(tavlo::core::station::StationInput) \
    X(tavlo::core::station::StationPatch)
TAVLO_CORE_STATION_RECORDS(TAVLO_JSON_EXTERN)
