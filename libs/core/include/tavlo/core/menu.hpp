/*
 * Defines the menu a register loads and the request bodies that create or change its entries, as
 * plain value types without behaviour of their own. Each type is paired with a constexpr describe
 * overload that ties its members to JSON keys, limits and documentation; the overload is picked by
 * the Tag argument, and argument-dependent lookup finds it because it sits in the type's own
 * namespace. Request bodies also have a static validate that takes the body by value and hands
 * back either the accepted body or the errors. The list at the end names the same types for the
 * JSON templates, so a new type needs its struct, its describe and its line there.
 */
#pragma once

// The menu as clients see it (categories, products, tax rates) and the
// request bodies that create and change its entries.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/station.hpp"
#include "tavlo/core/three_state.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::menu {

using validation::ValidationErrors;

// What the inputs below accept (characters of a text; cents; basis points).
inline constexpr std::size_t kCategoryNameMax = 40;
// Used by both ProductInput and ProductPatch, so a name accepted on creation is also accepted when
// it is sent back in a patch.
inline constexpr std::size_t kProductNameMax = 60;
inline constexpr std::size_t kTaxRateNameMax = 40;
// One limit for both sku and barcode, on creation and in patches.
inline constexpr std::size_t kCodeMax = 64;
inline constexpr std::size_t kDescriptionMax = 300;
// 100,000,000.00 in major units. The value doesn't fit in 32 bits, so prices have to stay
// std::int64_t wherever they are carried.
inline constexpr std::int64_t kMaxPriceCents = 10'000'000'000;
// 10,000 basis points are 100%.
inline constexpr std::int64_t kMaxRateBp = 10'000;

// ---------------------------------------------------------------- records

// A menu category of products, or an inventory category of ingredients.
struct Category {
    std::string id;
    std::string name;
    std::string color;
    // CategoryInput has no such field, so a client can set the position only through
    // CategoryPatch.
    std::int64_t sort = 0;
    // Second step in finding a product's work area: Product::station_id wins, then this, then the
    // fallback station. With none on the product and "bar" here, the product's lines go to "bar".
    std::optional<std::string> station_id;
    bool operator==(const Category&) const = default;
};
// The quoted keys are the wire names and stand apart from the member names, so renaming a member
// leaves clients alone while changing a key breaks them. A member added to the struct reaches the
// JSON only through a field added here.
constexpr auto describe(json::Tag<Category>) {
    return json::record<Category>(
        "Category", json::field("id", &Category::id), json::field("name", &Category::name),
        json::field("color", &Category::color)
            .description("`#rrggbb`, used for the register's category tabs and product tiles."),
        json::field("sort", &Category::sort),
        json::field("stationId", &Category::station_id)
            .description("Menu categories: default work area for its products (`None` = fallback).\n"
                         "Always `None` for inventory categories."));
}

// One size of a product's recipe, with this product's price in it.
struct ProductSize {
    std::string id;
    std::string name;
    // A full price, not a surcharge on Product::price_cents; options, in contrast, carry a
    // difference in price_delta_cents.
    std::int64_t price_cents = 0;
    // Defaulted, so a member added later takes part in the comparison without further work.
    bool operator==(const ProductSize&) const = default;
};
constexpr auto describe(json::Tag<ProductSize>) {
    return json::record<ProductSize>(
        "ProductSize", json::field("id", &ProductSize::id), json::field("name", &ProductSize::name),
        json::field("priceCents", &ProductSize::price_cents)
            .description("The product's price in this size (includes tax when the location is\ntax-inclusive)."));
}

// A base line of the recipe that the guest may leave out or have extra of.
struct IngredientOption {
    std::string ingredient_id;
    std::string name;
    bool removable = false;
    bool extra_allowed = false;
    // Whether an extra may be ordered is told by extra_allowed alone; a zero here is just an extra
    // without charge.
    std::int64_t extra_price_cents = 0;
    bool operator==(const IngredientOption&) const = default;
};
constexpr auto describe(json::Tag<IngredientOption>) {
    return json::record<IngredientOption>(
        "IngredientOption", json::field("ingredientId", &IngredientOption::ingredient_id),
        json::field("name", &IngredientOption::name), json::field("removable", &IngredientOption::removable),
        json::field("extraAllowed", &IngredientOption::extra_allowed),
        json::field("extraPriceCents", &IngredientOption::extra_price_cents));
}

// One option of a choice group as the register sees it.
struct ChoiceOptionView {
    // Identifies the recipe line, not the ingredient behind it, unlike
    // IngredientOption::ingredient_id.
    std::string id;
    std::string name;
    // Relative to the product's price: with a product at 5000 and a delta of 800, picking this
    // option makes 5800, unless the group's free_count covers the pick.
    std::int64_t price_delta_cents = 0;
    bool is_default = false;
    // Separate from Product::available: one option can run out while the product stays on sale
    // with the others.
    bool available = true;
    bool extra_allowed = false;
    std::int64_t extra_price_cents = 0;
    bool operator==(const ChoiceOptionView&) const = default;
};
constexpr auto describe(json::Tag<ChoiceOptionView>) {
    return json::record<ChoiceOptionView>(
        "ChoiceOptionView",
        json::field("id", &ChoiceOptionView::id).description("The recipe line id; send it back in `options[].lineId`."),
        json::field("name", &ChoiceOptionView::name),
        json::field("priceDeltaCents", &ChoiceOptionView::price_delta_cents),
        json::field("isDefault", &ChoiceOptionView::is_default),
        json::field("available", &ChoiceOptionView::available)
            .description("`false` = its ingredient ran out (shown dimmed, can't be picked)."),
        json::field("extraAllowed", &ChoiceOptionView::extra_allowed),
        json::field("extraPriceCents", &ChoiceOptionView::extra_price_cents));
}

// A choice group of the product's recipe as the register sees it.
struct ChoiceGroup {
    std::string id;
    std::string name;
    std::int64_t min_select = 0;
    // Test for a value before comparing. An empty optional orders below every number, so a bare
    // "picked > max_select" would be true for an unlimited group even with nothing picked.
    std::optional<std::int64_t> max_select;
    // Counts picks, not money, and the dearest picks are the free ones. With 3 free and picks at
    // 500, 500, 800, 1000 and 1200 cents, the 1200, 1000 and 800 are waived and 1000 cents are
    // charged.
    std::int64_t free_count = 0;
    std::vector<ChoiceOptionView> options;
    bool operator==(const ChoiceGroup&) const = default;
};
constexpr auto describe(json::Tag<ChoiceGroup>) {
    return json::record<ChoiceGroup>(
               "ChoiceGroup", json::field("id", &ChoiceGroup::id), json::field("name", &ChoiceGroup::name),
               json::field("minSelect", &ChoiceGroup::min_select)
                   .description("0 = optional; >= 1 = the cashier must choose."),
               json::field("maxSelect", &ChoiceGroup::max_select).description("`None` = any number."),
               json::field("freeCount", &ChoiceGroup::free_count)
                   .description("This many picks aren't charged (the most expensive ones)."),
               json::field("options", &ChoiceGroup::options))
        .description("A choice from the recipe, e.g. \"Leche\" (pick 1, Entera by default) or\n"
                     "\"Salsas\" (up to 5, 3 free).");
}

// A sellable item with everything a register needs to offer it.
struct Product {
    std::string id;
    std::string category_id;
    std::string name;
    std::int64_t price_cents = 0;
    // None means untaxed here, while a missing taxRateId in ProductInput means the default rate.
    // The default must therefore be turned into a concrete id before a Product is filled from an
    // input.
    std::optional<std::string> tax_rate_id;
    std::optional<std::string> sku;
    std::optional<std::string> barcode;
    bool available = true;
    std::int64_t sort = 0;
    std::optional<std::string> recipe_id;
    // Each entry has its own price for this product, so two products built from one recipe can
    // charge differently for the same size.
    std::vector<ProductSize> sizes;
    std::vector<IngredientOption> ingredient_options;
    std::vector<ChoiceGroup> choice_groups;
    // None doesn't mean the product has no work area: the category's station applies, and after it
    // the fallback.
    std::optional<std::string> station_id;
    std::optional<std::string> description;
    // Goes together with photo_url: both have a value or neither does. As the version is part of
    // the address, a client holding a cached picture sees a new URL when the photo changes.
    std::optional<std::int64_t> photo_version;
    // Has the form built by the free function of the same name: id "p1" with version 7 gives
    // "/api/v1/products/p1/photo?v=7". Inside Product the plain name means this member, so a call
    // to the function from there would have to be qualified.
    std::optional<std::string> photo_url;
    // Not the same as having a recipe_id: a recipe in which no base line and no option is an
    // inventory item leaves this false.
    bool tracks_inventory = false;
    bool operator==(const Product&) const = default;
};
constexpr auto describe(json::Tag<Product>) {
    return json::record<Product>(
        "Product", json::field("id", &Product::id), json::field("categoryId", &Product::category_id),
        json::field("name", &Product::name),
        json::field("priceCents", &Product::price_cents)
            .description("Minor units. Includes tax when the location is tax-inclusive."),
        json::field("taxRateId", &Product::tax_rate_id).description("`None` = not taxed."),
        json::field("sku", &Product::sku), json::field("barcode", &Product::barcode),
        json::field("available", &Product::available).description("`false` = sold out today (\"86\")."),
        json::field("sort", &Product::sort),
        json::field("recipeId", &Product::recipe_id)
            .description("The recipe this product is built from (`None` = no recipe)."),
        json::field("sizes", &Product::sizes)
            .description("The recipe's sizes with this product's price for each. Empty or one\n"
                         "entry = no size picker."),
        json::field("ingredientOptions", &Product::ingredient_options)
            .description("Sin/Extra choices the register offers (base lines of the recipe that\n"
                         "are removable or allow extra)."),
        json::field("choiceGroups", &Product::choice_groups)
            .description("The recipe's choice groups (\"Leche\", \"Salsas\"), in order."),
        json::field("stationId", &Product::station_id).description("Work area override; `None` = the category's."),
        json::field("description", &Product::description)
            .description("A line or two for guests (tablets, online menus)."),
        json::field("photoVersion", &Product::photo_version)
            .description("Changes every time the photo changes; `None` = no photo."),
        json::field("photoUrl", &Product::photo_url)
            .description("`/api/v1/products/{id}/photo?v={photoVersion}` (relative to the hub),\n"
                         "or `None` without a photo. Fetch it with the device token like any\n"
                         "other request; the URL changes with the photo, so it can be cached."),
        json::field("tracksInventory", &Product::tracks_inventory)
            .description("Something in its recipe (a base line or an option) is an inventory\n"
                         "item: a sale deducts stock and its cost means something. `false` =\n"
                         "sold without tracking stock (docs/design/product-page.md)."));
}

// A product's photo address relative to the hub,
// "/api/v1/products/{id}/photo?v={version}"; nothing without a photo.
// (Product has a data member of the same name, so this stands beside it.)
std::optional<std::string> photo_url(std::string_view product_id, std::optional<std::int64_t> photo_version);

// A named tax rate in basis points.
struct TaxRate {
    std::string id;
    std::string name;
    // An integer, so no rate is rounded in storage. At 1600, a net 10000 cents carries 1600 of
    // tax; a tax-inclusive price of 11600 already contains those 1600.
    std::int64_t rate_bp = 0;
    // The rate a new product gets when its body omits taxRateId. Making another rate the default
    // unsets this one.
    bool is_default = false;
    std::int64_t sort = 0;
    bool operator==(const TaxRate&) const = default;
};
constexpr auto describe(json::Tag<TaxRate>) {
    return json::record<TaxRate>("TaxRate", json::field("id", &TaxRate::id), json::field("name", &TaxRate::name),
                                 json::field("rateBp", &TaxRate::rate_bp).description("Basis points: 1600 = 16%."),
                                 json::field("isDefault", &TaxRate::is_default), json::field("sort", &TaxRate::sort));
}

// Everything a register loads to sell.
struct Menu {
    // The lists refer to each other by id: products name their category, tax rate and station, and
    // categories name their station. The order of the entries is the display order, so code that
    // passes a menu on must keep it.
    std::vector<Category> categories;
    std::vector<Product> products;
    std::vector<TaxRate> tax_rates;
    // Holds closed work areas too, since the register needs them to know which products to hide.
    std::vector<station::Station> stations;
    bool operator==(const Menu&) const = default;
};
constexpr auto describe(json::Tag<Menu>) {
    return json::record<Menu>("Menu", json::field("categories", &Menu::categories),
                              json::field("products", &Menu::products), json::field("taxRates", &Menu::tax_rates),
                              json::field("stations", &Menu::stations)
                                  .description("Work areas, so the register can hide products of closed ones."))
        .description("Everything the register needs to sell, in display order.");
}

// ---------------------------------------------------------------- inputs

inline constexpr std::string_view kDefaultColor = "#9ca3af";

// Creates a category (of the menu or of the inventory).
struct CategoryInput {
    std::string name;
    // Optional only because clients may leave it out; code that reads it before validate has to
    // allow for none.
    std::optional<std::string> color;  // always set after validation
    // A plain optional is enough on creation, as a missing key and null mean the same.
    // CategoryPatch has to tell them apart and uses ThreeState.
    std::optional<std::string> station_id;  // none: the fallback work area
    bool operator==(const CategoryInput&) const = default;

    // Takes its argument by value, so a caller can move the parsed body in. Go on with the
    // returned body rather than the one passed in: defaults such as the color are present only in
    // the result.
    static std::expected<CategoryInput, ValidationErrors> validate(CategoryInput in);
};
constexpr auto describe(json::Tag<CategoryInput>) {
    return json::record<CategoryInput>(
        "CategoryInput", json::field("name", &CategoryInput::name).text(kCategoryNameMax),
        json::field("color", &CategoryInput::color).description("Defaults to a neutral gray."),
        json::field("stationId", &CategoryInput::station_id)
            .description("Menu categories only: the work area whose screens and printers get its lines; absent or "
                         "`null` = the fallback station."));
}

// Changes a category; absent keys keep the stored value.
struct CategoryPatch {
    // None keeps the stored name. There is no way to clear it, since a category must have one.
    std::optional<std::string> name;
    std::optional<std::string> color;
    std::optional<std::int64_t> sort;
    // Missing keeps the stored station, null goes back to the fallback station, and an id sets
    // that station. Folding the first two into one would make a mere rename drop the station.
    ThreeState<std::string> station_id;
    bool operator==(const CategoryPatch&) const = default;

    static std::expected<CategoryPatch, ValidationErrors> validate(CategoryPatch in);
};
constexpr auto describe(json::Tag<CategoryPatch>) {
    return json::record<CategoryPatch>(
        "CategoryPatch", json::field("name", &CategoryPatch::name).text(kCategoryNameMax),
        json::field("color", &CategoryPatch::color),
        json::field("sort", &CategoryPatch::sort),
        json::field("stationId", &CategoryPatch::station_id)
            .defaulted()
            .description("Menu categories only; `null` = the fallback station."));
}

// Creates a product. A missing taxRateId means the default rate, null no rate.
struct ProductInput {
    // The body covers only the basics. Availability, sort position and work area can be set later
    // through ProductPatch; recipe, sizes and choice groups are in neither body.
    std::string category_id;
    std::string name;
    std::int64_t price_cents = 0;
    // All three states count: missing takes the default rate, null makes the product untaxed, an
    // id picks that rate. In ProductPatch a missing key keeps the stored rate instead, so the two
    // must not share their handling.
    ThreeState<std::string> tax_rate_id;
    std::optional<std::string> sku;
    std::optional<std::string> barcode;
    // Null and a missing key both mean no description here, unlike in ProductPatch.
    std::optional<std::string> description;
    bool operator==(const ProductInput&) const = default;

    static std::expected<ProductInput, ValidationErrors> validate(ProductInput in);
};
constexpr auto describe(json::Tag<ProductInput>) {
    return json::record<ProductInput>(
        "ProductInput", json::field("categoryId", &ProductInput::category_id),
        json::field("name", &ProductInput::name).text(kProductNameMax),
        json::field("priceCents", &ProductInput::price_cents).range(0, kMaxPriceCents),
        json::field("taxRateId", &ProductInput::tax_rate_id)
            .description("Omit to use the default tax rate; `null` for untaxed."),
        json::field("sku", &ProductInput::sku).max_length(kCodeMax),
        json::field("barcode", &ProductInput::barcode).max_length(kCodeMax),
        json::field("description", &ProductInput::description).defaulted().max_length(kDescriptionMax));
}

// Changes a product; for nullable fields null clears and a missing key keeps.
struct ProductPatch {
    // Moving a product can also move its work area: without a station of its own it follows the
    // new category's.
    std::optional<std::string> category_id;
    std::optional<std::string> name;
    // Zero is a real price within the accepted range, so only the absence of a value means keep.
    std::optional<std::int64_t> price_cents;
    ThreeState<std::string> tax_rate_id;
    ThreeState<std::string> sku;
    ThreeState<std::string> barcode;
    // Check for presence first, then read the value: an optional holding false is itself true in a
    // condition, so "if (available)" would take "sold out" for "available".
    std::optional<bool> available;
    std::optional<std::int64_t> sort;
    // Null removes the product's own station, so the category's applies again; a missing key
    // leaves the override in place.
    ThreeState<std::string> station_id;
    // Null and a blank text both clear the description; only a missing key keeps it.
    ThreeState<std::string> description;
    bool operator==(const ProductPatch&) const = default;

    static std::expected<ProductPatch, ValidationErrors> validate(ProductPatch in);
};
constexpr auto describe(json::Tag<ProductPatch>) {
    return json::record<ProductPatch>(
               "ProductPatch", json::field("categoryId", &ProductPatch::category_id),
               json::field("name", &ProductPatch::name).text(kProductNameMax),
               json::field("priceCents", &ProductPatch::price_cents).range(0, kMaxPriceCents),
               json::field("taxRateId", &ProductPatch::tax_rate_id),
               json::field("sku", &ProductPatch::sku).max_length(kCodeMax),
               json::field("barcode", &ProductPatch::barcode).max_length(kCodeMax),
               json::field("available", &ProductPatch::available),
               json::field("sort", &ProductPatch::sort),
               json::field("stationId", &ProductPatch::station_id)
                   .defaulted()
                   .description("`null` = use the category's work area."),
               json::field("description", &ProductPatch::description)
                   .defaulted()
                   .max_length(kDescriptionMax)
                   .description("`null` or blank clears it."))
        .description("Partial update. For nullable fields, `null` clears and omitting keeps.");
}

// Creates a tax rate.
struct TaxRateNew {
    std::string name;
    // Zero is allowed and gives a rate of 0%, which is still a rate: a product using it has a
    // tax_rate_id, while an untaxed product has none.
    std::int64_t rate_bp = 0;
    // May be left out of the body and then stays false, so the current default is untouched.
    bool is_default = false;
    bool operator==(const TaxRateNew&) const = default;

    static std::expected<TaxRateNew, ValidationErrors> validate(TaxRateNew in);
};
constexpr auto describe(json::Tag<TaxRateNew>) {
    return json::record<TaxRateNew>("TaxRateNew", json::field("name", &TaxRateNew::name).text(kTaxRateNameMax),
                                    json::field("rateBp", &TaxRateNew::rate_bp).range(0, kMaxRateBp),
                                    json::field("isDefault", &TaxRateNew::is_default).defaulted());
}

// Changes a tax rate; absent keys keep the stored value.
struct TaxRatePatch {
    std::optional<std::string> name;
    // The same bounds as on creation, so a patch can't take a rate beyond 100%.
    std::optional<std::int64_t> rate_bp;
    // The default moves by sending true for the rate that is to take over; the old one is unset
    // along with it and needs no patch of its own.
    std::optional<bool> is_default;
    std::optional<std::int64_t> sort;
    bool operator==(const TaxRatePatch&) const = default;

    static std::expected<TaxRatePatch, ValidationErrors> validate(TaxRatePatch in);
};
constexpr auto describe(json::Tag<TaxRatePatch>) {
    return json::record<TaxRatePatch>(
        "TaxRatePatch", json::field("name", &TaxRatePatch::name).text(kTaxRateNameMax),
        json::field("rateBp", &TaxRatePatch::rate_bp).range(0, kMaxRateBp),
        json::field("isDefault", &TaxRatePatch::is_default)
            .description("Only `true` is meaningful: makes this the default (unsetting the old one)."),
        json::field("sort", &TaxRatePatch::sort));
}

// ---------------------------------------------------------------- text rules

// Trims and lower-cases A-Z; adds ("color", "invalid") unless the result is
// "#" and six hexadecimal digits. Returns the cleaned text either way.
std::string color(ValidationErrors& errors, std::string_view value);

}  // namespace tavlo::core::menu

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_MENU_RECORDS(X) \
    X(tavlo::core::menu::Category) \
    X(tavlo::core::menu::ProductSize) \
    X(tavlo::core::menu::IngredientOption) \
    X(tavlo::core::menu::ChoiceOptionView) \
    X(tavlo::core::menu::ChoiceGroup) \
    X(tavlo::core::menu::Product) \
    X(tavlo::core::menu::TaxRate) \
    X(tavlo::core::menu::Menu) \
    X(tavlo::core::menu::CategoryInput) \
    X(tavlo::core::menu::CategoryPatch) \
    X(tavlo::core::menu::ProductInput) \
    X(tavlo::core::menu::ProductPatch) \
    X(tavlo::core::menu::TaxRateNew) \
    X(tavlo::core::menu::TaxRatePatch)
// Expands to one TAVLO_JSON_EXTERN per listed type, so files that include this header rely on the
// single instantiation in the library. The expansion stands at global scope, which is why the list
// spells out full names. Keep the list in step with the describe overloads above.
TAVLO_CORE_MENU_RECORDS(TAVLO_JSON_EXTERN)
