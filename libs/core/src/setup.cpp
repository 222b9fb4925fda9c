/*
 * Validates the first-run setup form and builds the cleaned settings from it. Each field is
 * checked regardless of earlier failures, so one attempt reports all problems, and the partly
 * filled result is handed over through finish together with the collected errors.
 */
#include "tavlo/core/setup.hpp"

#include <unordered_set>
#include <date/tz.h>

#include <algorithm>
#include <exception>

#include "tavlo/core/currency.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/text.hpp"

namespace tavlo::core::setup {

namespace {

// Changes a-z only and ignores the locale, unlike std::toupper.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "UTC", or Area/Location in the characters that zone names use.
bool has_zone_form(std::string_view name) {
    // The one name accepted without a slash; others, such as "GMT", fail below.
    if (name == "UTC") return true;
    if (name.empty() || name.size() > json::max_length_of<&SetupInput::timezone>) return false;
    if (name.find('/') == std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '_' || c == '/';
    });
}

}  // namespace

const date::time_zone* find_zone(std::string_view name) {
    // The library throws for a name it does not know, and this turns that into null.
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::expected<ValidSetup, validation::ValidationErrors> SetupInput::validate(SetupInput in) {
    validation::ValidationErrors errors;
    ValidSetup out;
    out.restaurant_name =
        errors.text("restaurantName", in.restaurant_name, json::max_length_of<&SetupInput::restaurant_name>);
    out.owner_name = errors.text("ownerName", in.owner_name, json::max_length_of<&SetupInput::owner_name>);

    out.currency = std::string(text::trim(in.currency));
    // Upper-casing precedes the lookup, so " usd " is looked up and stored as "USD".
    std::transform(out.currency.begin(), out.currency.end(), out.currency.begin(), ascii_upper);
    if (const auto digits = currency::minor_digits(out.currency)) {
        out.currency_digits = *digits;
    } else {
        errors.add("currency", "unsupported");
    }

    out.timezone = std::string(text::trim(in.timezone));
    // The form test runs first, so malformed text never reaches the zone database.
    if (!has_zone_form(out.timezone) || find_zone(out.timezone) == nullptr) errors.add("timezone", "invalid");

    out.locale = std::string(text::trim(in.locale));
    if (out.locale != "en" && out.locale != "es") errors.add("locale", "unsupported");

    // The PIN is checked as typed, without trimming, and must be read before the move below.
    if (const auto code = pin::check(in.owner_pin)) errors.add("ownerPin", *code);
    out.owner_pin = std::move(in.owner_pin);

    std::size_t defaults = 0;
    std::unordered_set<std::string> rate_names;  // lower-cased
    for (std::size_t i = 0; i < in.tax_rates.size(); ++i) {
        const TaxRateInput& rate = in.tax_rates[i];
        const std::string prefix = validation::path("taxRates", i);
        const std::string name_field = validation::path(prefix, "name");
        std::string name = errors.text(name_field, rate.name, json::max_length_of<&TaxRateInput::name>);
        // "VAT" and "vat" count as the same name.
        if (!rate_names.insert(text::ascii_lower(text::visible(name))).second) errors.add(name_field, "duplicate");
        errors.range(validation::path(prefix, "rateBp"), rate.rate_bp, json::range_of<&TaxRateInput::rate_bp>);
        if (rate.is_default) ++defaults;
        out.tax_rates.push_back(ValidTaxRate{std::move(name), rate.rate_bp, rate.is_default});
    }
    // No tax rates at all is fine, but a non-empty list needs exactly one default: 0 or 2 are both
    // rejected.
    if (!in.tax_rates.empty() && defaults != 1) errors.add("taxRates", "one_default_required");

    out.tax_inclusive = in.tax_inclusive;
    return std::move(errors).finish(std::move(out));
}

}  // namespace tavlo::core::setup
