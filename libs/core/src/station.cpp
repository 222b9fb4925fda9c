/*
 * Checks station input and decides which station a product's order goes to. Routing looks at the
 * product's station first, then the category's, then the fallback, and afterwards applies the
 * closed rules of the station it picked.
 */
#include "tavlo/core/station.hpp"

#include <utility>

namespace tavlo::core::station {

std::expected<StationInput, validation::ValidationErrors> StationInput::validate(StationInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&StationInput::name>);
    return std::move(errors).finish(std::move(in));
}

std::expected<StationPatch, validation::ValidationErrors> StationPatch::validate(StationPatch in) {
    validation::ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&StationPatch::name>);
    // Only an explicit false is refused; an absent value does not compare equal to false. The
    // fallback moves by marking another station.
    if (in.is_fallback == false) errors.add("isFallback", "make_another_fallback");
    const auto& warn = in.warn_minutes;
    const auto& late = in.late_minutes;
    // The two limits are compared with each other, so one without the other is an error on the
    // missing one.
    if (warn && !late) errors.add("lateMinutes", "required");
    if (late && !warn) errors.add("warnMinutes", "required");
    if (warn && late) {
        errors.range("warnMinutes", *warn, json::range_of<&StationPatch::warn_minutes>);
        errors.range("lateMinutes", *late, json::range_of<&StationPatch::late_minutes>);
        // Equal values fail too: warn 10 with late 10 gives must_exceed_warn.
        if (*warn >= *late) errors.add("lateMinutes", "must_exceed_warn");
    }
    return std::move(errors).finish(std::move(in));
}

Route route(const std::optional<std::string>& product_station, const std::optional<std::string>& category_station,
            const std::vector<Station>& stations) {
    const Station* fallback = nullptr;
    for (const auto& s : stations) {
        if (s.is_fallback) {
            fallback = &s;
            break;
        }
    }
    // Without a fallback nothing is routed, even if the wanted station exists and is open.
    if (!fallback) return Unrouted{};

    // The product's own work area wins, even when it names none in the list.
    const std::optional<std::string>& wanted = product_station ? product_station : category_station;
    // Stays on the fallback when no station is wanted or the wanted id is not in the list.
    const Station* chosen = fallback;
    if (wanted) {
        for (const auto& s : stations) {
            if (s.id == *wanted) {
                chosen = &s;
                break;
            }
        }
    }
    // The fallback takes orders even when closed, so the reroute below cannot lead from a station
    // to itself.
    if (chosen->is_open || chosen->is_fallback) return To{chosen->id};
    if (chosen->when_closed == WhenClosed::hide) return Hidden{chosen->id};
    return Rerouted{chosen->id, fallback->id};
}

}  // namespace tavlo::core::station
