/*
 * Normalises and checks menu input before it is stored, and forms photo addresses. Each validate
 * gathers its field errors in one ValidationErrors, writes cleaned values back into its by-value
 * argument, and lets finish turn both into the result. The patch variants touch only the fields
 * that were sent.
 */
#include "tavlo/core/menu.hpp"

#include <fmt/format.h>

#include <utility>

#include "tavlo/core/text.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::core::menu {

namespace {

// Accepts lower-case digits only, which suffices because color lowers its input before calling
// this.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A three-state text of a patch: missing stays missing, null or blank clears.
ThreeState<std::string> patch_text(ValidationErrors& errors, std::string_view field, ThreeState<std::string> value,
                                   std::size_t max) {
    // An unset value must return before the cleaning, or a field left out of the patch would be
    // turned into a cleared one.
    if (!value.is_set()) return value;
    auto cleaned = errors.optional_text(std::string(field), value.value(), max);
    // A value that is null, or that optional_text reduces to nothing, comes back empty and means
    // clear.
    return cleaned ? ThreeState<std::string>::set(std::move(*cleaned)) : ThreeState<std::string>::cleared();
}


}  // namespace

std::optional<std::string> photo_url(std::string_view product_id, std::optional<std::int64_t> photo_version) {
    // Only an absent version means no photo; version 0 still yields an address ending in "?v=0".
    if (!photo_version) return std::nullopt;
    return fmt::format("{}/products/{}/photo?v={}", net::kApiPrefix, product_id, *photo_version);
}

// Returns the trimmed, lower-cased text even when it is invalid, so the caller must consult
// errors. For example, " #FFAA00 " becomes "#ffaa00" and passes, while "#fa0" fails the length
// test.
std::string color(ValidationErrors& errors, std::string_view value) {
    std::string cleaned = text::ascii_lower(text::trim(value));
    // The length is tested before the first character is read, so an empty text never gets
    // indexed.
    bool ok = cleaned.size() == 7 && cleaned[0] == '#';
    for (std::size_t i = 1; ok && i < cleaned.size(); ++i) ok = is_hex(cleaned[i]);
    if (!ok) errors.add("color", "invalid");
    return cleaned;
}

std::expected<CategoryInput, ValidationErrors> CategoryInput::validate(CategoryInput in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&CategoryInput::name>);
    // A missing colour takes the default, which runs through the same check as a sent one.
    in.color = menu::color(errors, in.color ? std::string_view(*in.color) : kDefaultColor);
    return std::move(errors).finish(std::move(in));
}

std::expected<CategoryPatch, ValidationErrors> CategoryPatch::validate(CategoryPatch in) {
    ValidationErrors errors;
    // An absent name is skipped rather than reported, unlike in CategoryInput, where the name is
    // always checked.
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&CategoryPatch::name>);
    if (in.color) in.color = menu::color(errors, *in.color);
    return std::move(errors).finish(std::move(in));
}

std::expected<ProductInput, ValidationErrors> ProductInput::validate(ProductInput in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&ProductInput::name>);
    errors.range("priceCents", in.price_cents, json::range_of<&ProductInput::price_cents>);
    in.sku = errors.optional_text("sku", in.sku, json::max_length_of<&ProductInput::sku>);
    in.barcode = errors.optional_text("barcode", in.barcode, json::max_length_of<&ProductInput::barcode>);
    in.description =
        errors.optional_text("description", in.description, json::max_length_of<&ProductInput::description>);
    return std::move(errors).finish(std::move(in));
}

std::expected<ProductPatch, ValidationErrors> ProductPatch::validate(ProductPatch in) {
    ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&ProductPatch::name>);
    if (in.price_cents)
        errors.range("priceCents", *in.price_cents, json::range_of<&ProductPatch::price_cents>);
    // These three can be cleared by a patch, so they go through patch_text; name and price can
    // only be replaced.
    in.sku = patch_text(errors, "sku", std::move(in.sku), json::max_length_of<&ProductPatch::sku>);
    in.barcode = patch_text(errors, "barcode", std::move(in.barcode), json::max_length_of<&ProductPatch::barcode>);
    in.description = patch_text(errors, "description", std::move(in.description),
                                json::max_length_of<&ProductPatch::description>);
    return std::move(errors).finish(std::move(in));
}

std::expected<TaxRateNew, ValidationErrors> TaxRateNew::validate(TaxRateNew in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&TaxRateNew::name>);
    errors.range("rateBp", in.rate_bp, json::range_of<&TaxRateNew::rate_bp>);
    return std::move(errors).finish(std::move(in));
}

std::expected<TaxRatePatch, ValidationErrors> TaxRatePatch::validate(TaxRatePatch in) {
    ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, json::max_length_of<&TaxRatePatch::name>);
    if (in.rate_bp) errors.range("rateBp", *in.rate_bp, json::range_of<&TaxRatePatch::rate_bp>);
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::menu
