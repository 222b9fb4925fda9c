#pragma once

// The restaurant's location and the first-run setup that creates it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/validation.hpp"

namespace date {
class time_zone;
}

namespace tavlo::core::setup {

// The longest time-zone name setup looks up, in characters.
inline constexpr std::size_t kMaxZoneName = 64;

// The configured restaurant; one per hub, none before setup.
struct Location {
    std::string id;
    std::string name;
    std::string currency;
    std::uint8_t currency_digits = 2;
    std::string timezone;
    std::string locale;
    bool tax_inclusive = false;
    std::int64_t created_at = 0;
    bool operator==(const Location&) const = default;
};
constexpr auto describe(json::Tag<Location>) {
    return json::record<Location>("Location", json::field("id", &Location::id), json::field("name", &Location::name),
                                  json::field("currency", &Location::currency),
                                  json::field("currencyDigits", &Location::currency_digits),
                                  json::field("timezone", &Location::timezone), json::field("locale", &Location::locale),
                                  json::field("taxInclusive", &Location::tax_inclusive),
                                  json::field("createdAt", &Location::created_at))
        .description("The configured restaurant (one per hub).");
}

// One tax rate as setup receives it.
struct TaxRateInput {
    std::string name;
    std::int64_t rate_bp = 0;
    bool is_default = false;
    bool operator==(const TaxRateInput&) const = default;
};
constexpr auto describe(json::Tag<TaxRateInput>) {
    return json::record<TaxRateInput>(
        "TaxRateInput", json::field("name", &TaxRateInput::name).text(40),
        json::field("rateBp", &TaxRateInput::rate_bp).range(0, 10'000).description("Basis points: 1600 = 16%."),
        json::field("isDefault", &TaxRateInput::is_default)
            .description("Applied to new products unless they pick another rate. Exactly one rate is the default."));
}

struct ValidTaxRate {
    std::string name;
    std::int64_t rate_bp = 0;
    bool is_default = false;
    bool operator==(const ValidTaxRate&) const = default;
};

// A checked setup, ready for the store. The PIN is still in the clear: hash it
// before it goes anywhere and never log it.
struct ValidSetup {
    std::string restaurant_name;
    std::string currency;
    std::uint8_t currency_digits = 2;
    std::string timezone;
    std::string locale;
    bool tax_inclusive = false;
    std::vector<ValidTaxRate> tax_rates;
    std::string owner_name;
    std::string owner_pin;
    bool operator==(const ValidSetup&) const = default;
};

// The body of the first-run setup; every field is required.
struct SetupInput {
    std::string restaurant_name;
    std::string currency;
    std::string timezone;
    std::string locale;
    bool tax_inclusive = false;
    std::vector<TaxRateInput> tax_rates;
    std::string owner_name;
    std::string owner_pin;
    bool operator==(const SetupInput&) const = default;

    // Applies every rule and collects every failure. The time zone must be one
    // that the time-zone database knows: calendar days depend on it for good.
    static std::expected<ValidSetup, validation::ValidationErrors> validate(SetupInput in);
};
constexpr auto describe(json::Tag<SetupInput>) {
    return json::record<SetupInput>(
        "SetupInput", json::field("restaurantName", &SetupInput::restaurant_name).text(80),
        json::field("currency", &SetupInput::currency).description("ISO 4217 code, one of `currency::SUPPORTED`."),
        json::field("timezone", &SetupInput::timezone)
            .text(kMaxZoneName)
            .description("IANA time zone, e.g. `America/Mexico_City`."),
        json::field("locale", &SetupInput::locale).description("`en` or `es`."),
        json::field("taxInclusive", &SetupInput::tax_inclusive)
            .description("Menu prices already include tax (common in Mexico) vs. tax added at checkout."),
        json::field("taxRates", &SetupInput::tax_rates), json::field("ownerName", &SetupInput::owner_name).text(60),
        json::field("ownerPin", &SetupInput::owner_pin)
            .matching(pin::kMinLength, pin::kMaxLength, pin::kPattern)
            .description("4-6 digits."));
}

// The zone of the time-zone database with exactly this name ("UTC" included),
// or null when the database does not know it or cannot be loaded. The name is
// only compared with the database's own list, never used as a path.
const date::time_zone* find_zone(std::string_view name);

}  // namespace tavlo::core::setup

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_SETUP_RECORDS(X) \
    X(tavlo::core::setup::Location) \
    X(tavlo::core::setup::TaxRateInput) \
    X(tavlo::core::setup::SetupInput)
TAVLO_CORE_SETUP_RECORDS(TAVLO_JSON_EXTERN)
