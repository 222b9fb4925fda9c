#include "tavlo/core/menu.hpp"

#include <fmt/format.h>

#include <utility>

#include "tavlo/core/text.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::core::menu {

namespace {

constexpr std::size_t kCategoryName = 40;
constexpr std::size_t kProductName = 60;
constexpr std::size_t kTaxRateName = 40;
constexpr std::size_t kCode = 64;
constexpr std::size_t kDescription = 300;
constexpr std::int64_t kMaxPrice = 10'000'000'000;
constexpr std::int64_t kMaxRateBp = 10'000;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A three-state text of a patch: missing stays missing, null or blank clears.
ThreeState<std::string> patch_text(ValidationErrors& errors, std::string_view field, ThreeState<std::string> value,
                                   std::size_t max) {
    if (!value.is_set()) return value;
    auto cleaned = errors.optional_text(std::string(field), value.value(), max);
    return cleaned ? ThreeState<std::string>::set(std::move(*cleaned)) : ThreeState<std::string>::cleared();
}

void check_price(ValidationErrors& errors, std::int64_t cents) {
    if (cents < 0 || cents > kMaxPrice) errors.add("priceCents", "out_of_range");
}

void check_rate(ValidationErrors& errors, std::int64_t bp) {
    if (bp < 0 || bp > kMaxRateBp) errors.add("rateBp", "out_of_range");
}

}  // namespace

std::optional<std::string> photo_url(std::string_view product_id, std::optional<std::int64_t> photo_version) {
    if (!photo_version) return std::nullopt;
    return fmt::format("{}/products/{}/photo?v={}", net::kApiPrefix, product_id, *photo_version);
}

std::string color(ValidationErrors& errors, std::string_view value) {
    std::string cleaned = text::ascii_lower(text::trim(value));
    bool ok = cleaned.size() == 7 && cleaned[0] == '#';
    for (std::size_t i = 1; ok && i < cleaned.size(); ++i) ok = is_hex(cleaned[i]);
    if (!ok) errors.add("color", "invalid");
    return cleaned;
}

std::optional<std::string> code(ValidationErrors& errors, std::string_view field,
                                const std::optional<std::string>& value) {
    return errors.optional_text(std::string(field), value, kCode);
}

std::optional<std::string> description(ValidationErrors& errors, const std::optional<std::string>& value) {
    return errors.optional_text("description", value, kDescription);
}

std::expected<CategoryInput, ValidationErrors> CategoryInput::validate(CategoryInput in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, kCategoryName);
    in.color = menu::color(errors, in.color ? std::string_view(*in.color) : kDefaultColor);
    return std::move(errors).finish(std::move(in));
}

std::expected<CategoryPatch, ValidationErrors> CategoryPatch::validate(CategoryPatch in) {
    ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, kCategoryName);
    if (in.color) in.color = menu::color(errors, *in.color);
    return std::move(errors).finish(std::move(in));
}

std::expected<ProductInput, ValidationErrors> ProductInput::validate(ProductInput in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, kProductName);
    check_price(errors, in.price_cents);
    in.sku = code(errors, "sku", in.sku);
    in.barcode = code(errors, "barcode", in.barcode);
    in.description = menu::description(errors, in.description);
    return std::move(errors).finish(std::move(in));
}

std::expected<ProductPatch, ValidationErrors> ProductPatch::validate(ProductPatch in) {
    ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, kProductName);
    if (in.price_cents) check_price(errors, *in.price_cents);
    in.sku = patch_text(errors, "sku", std::move(in.sku), kCode);
    in.barcode = patch_text(errors, "barcode", std::move(in.barcode), kCode);
    in.description = patch_text(errors, "description", std::move(in.description), kDescription);
    return std::move(errors).finish(std::move(in));
}

std::expected<TaxRateNew, ValidationErrors> TaxRateNew::validate(TaxRateNew in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, kTaxRateName);
    check_rate(errors, in.rate_bp);
    return std::move(errors).finish(std::move(in));
}

std::expected<TaxRatePatch, ValidationErrors> TaxRatePatch::validate(TaxRatePatch in) {
    ValidationErrors errors;
    if (in.name) in.name = errors.text("name", *in.name, kTaxRateName);
    if (in.rate_bp) check_rate(errors, *in.rate_bp);
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::menu
