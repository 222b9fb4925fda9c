#pragma once

// Recipes: the editor's recipe inputs and their validation, what one order
// line asks of its product's recipe, the rules that judge, price and cost a
// line against a recipe cut to one size, the recipe views and the product page.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::recipe {

// The largest quantity of one ingredient in a size, in base-unit milli, and
// the largest price change of one option, in cents.
inline constexpr std::int64_t kMaxLineQtyMilli = 1'000'000'000;
inline constexpr std::int64_t kMaxPriceDeltaCents = 100'000'000;
// A recipe's name and prep notes in characters, its sizes, and the largest
// price of one size on a product page, in cents.
inline constexpr std::size_t kRecipeNameMax = 80;
inline constexpr std::size_t kPrepNotesMax = 2000;
inline constexpr std::size_t kMaxSizes = 6;
inline constexpr std::int64_t kMaxPagePriceCents = 100'000'000;

// What is done to one base ingredient of a line.
enum class Change { remove, extra };
constexpr auto describe(json::Tag<Change>) { return json::enumeration<Change>("Change", "remove", "extra"); }

// One change of one base ingredient, named by the ingredient.
struct IngredientChange {
    std::string ingredient_id;
    Change change = Change::remove;
    bool operator==(const IngredientChange&) const = default;
};
constexpr auto describe(json::Tag<IngredientChange>) {
    return json::record<IngredientChange>("IngredientChange", json::field("ingredientId", &IngredientChange::ingredient_id),
                                          json::field("change", &IngredientChange::change))
        .description("A Sin/Extra choice on a base line, by ingredient.");
}

// One picked option of a choice group, named by the option's recipe line.
struct OptionPick {
    std::string line_id;
    bool extra = false;
    bool operator==(const OptionPick&) const = default;
};
constexpr auto describe(json::Tag<OptionPick>) {
    return json::record<OptionPick>("OptionPick", json::field("lineId", &OptionPick::line_id),
                                    json::field("extra", &OptionPick::extra)
                                        .defaulted()
                                        .description("Extra of this option (\"doble prote\xc3\xadna\")."))
        .description("A picked option of a choice group.");
}


using validation::ValidationErrors;

// ---------------------------------------------------------------- recipe inputs

// One size of a recipe as the editor sends it.
struct RecipeSizeInput {
    std::optional<std::string> id;  // absent for a new size
    std::string name;
    bool operator==(const RecipeSizeInput&) const = default;
};
constexpr auto describe(json::Tag<RecipeSizeInput>) {
    return json::record<RecipeSizeInput>(
        "RecipeSizeInput", json::field("id", &RecipeSizeInput::id).description("Existing size to keep; `None` = new."),
        json::field("name", &RecipeSizeInput::name)
            .defaulted()
            .max_length(30)
            .description("\"Chico\", \"30 cm\"; empty for a recipe's only size."));
}

// One base line: an ingredient with a quantity per size (thousandths of its base unit).
struct RecipeLineInput {
    std::optional<std::string> id;  // absent for a new line
    std::string ingredient_id;
    std::vector<std::int64_t> qtys;  // one per size; 0 = not used in that size
    bool removable = false;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    bool operator==(const RecipeLineInput&) const = default;
};
constexpr auto describe(json::Tag<RecipeLineInput>) {
    return json::record<RecipeLineInput>(
               "RecipeLineInput", json::field("id", &RecipeLineInput::id),
               json::field("ingredientId", &RecipeLineInput::ingredient_id),
               json::field("qtys", &RecipeLineInput::qtys).schema_ref("i64").range(0, kMaxLineQtyMilli),
               json::field("removable", &RecipeLineInput::removable).defaulted(),
               json::field("extraAllowed", &RecipeLineInput::extra_allowed).defaulted(),
               json::field("extraQtyMilli", &RecipeLineInput::extra_qty_milli).defaulted().schema_ref("i64"),
               json::field("extraPriceCents", &RecipeLineInput::extra_price_cents).defaulted())
        .description("A base line. `qtys` follows `sizes` (0 = not used in that size).");
}

// One option of a choice group: an ingredient with quantities, or only a label.
struct RecipeOptionInput {
    std::optional<std::string> id;
    std::optional<std::string> ingredient_id;
    std::optional<std::string> label;
    std::vector<std::int64_t> qtys;
    bool is_default = false;
    std::int64_t price_delta_cents = 0;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    bool operator==(const RecipeOptionInput&) const = default;
};
constexpr auto describe(json::Tag<RecipeOptionInput>) {
    return json::record<RecipeOptionInput>(
               "RecipeOptionInput", json::field("id", &RecipeOptionInput::id),
               json::field("ingredientId", &RecipeOptionInput::ingredient_id),
               json::field("label", &RecipeOptionInput::label)
                   .max_length(40)
                   .description("Shown name; defaults to the ingredient's. Required without one."),
               json::field("qtys", &RecipeOptionInput::qtys).defaulted().schema_ref("i64").range(0, kMaxLineQtyMilli),
               json::field("isDefault", &RecipeOptionInput::is_default).defaulted(),
               json::field("priceDeltaCents", &RecipeOptionInput::price_delta_cents)
                   .defaulted()
                   .range(-kMaxPriceDeltaCents, kMaxPriceDeltaCents),
               json::field("extraAllowed", &RecipeOptionInput::extra_allowed).defaulted(),
               json::field("extraQtyMilli", &RecipeOptionInput::extra_qty_milli).defaulted().schema_ref("i64"),
               json::field("extraPriceCents", &RecipeOptionInput::extra_price_cents).defaulted())
        .description("An option of a group: an ingredient with quantities, or just a label.");
}

// One choice group with its options.
struct RecipeGroupInput {
    std::optional<std::string> id;
    std::string name;
    std::int64_t min_select = 0;
    std::optional<std::int64_t> max_select;  // absent = any number
    std::int64_t free_count = 0;
    std::vector<RecipeOptionInput> options;
    bool operator==(const RecipeGroupInput&) const = default;
};
constexpr auto describe(json::Tag<RecipeGroupInput>) {
    return json::record<RecipeGroupInput>(
        "RecipeGroupInput", json::field("id", &RecipeGroupInput::id),
        json::field("name", &RecipeGroupInput::name).text(40),
        json::field("minSelect", &RecipeGroupInput::min_select),
        json::field("maxSelect", &RecipeGroupInput::max_select).description("`None` = any number."),
        json::field("freeCount", &RecipeGroupInput::free_count).defaulted(),
        json::field("options", &RecipeGroupInput::options));
}

// The recipe part of a product page, assembled in memory. Field names follow
// the page's JSON keys, which root the paths of its field errors.
struct RecipeInput {
    std::string name;
    std::optional<std::string> prep_notes;
    std::vector<RecipeSizeInput> sizes;
    std::vector<RecipeLineInput> lines;
    std::vector<RecipeGroupInput> groups;
    bool operator==(const RecipeInput&) const = default;

    // Checks every bound and cross-rule and reports every problem; on success
    // the recipe comes back cleaned for storing.
    static std::expected<RecipeInput, ValidationErrors> validate(RecipeInput in);
};
constexpr auto describe(json::Tag<RecipeInput>) {
    return json::record<RecipeInput>(
        "RecipeInput", json::field("name", &RecipeInput::name).text(kRecipeNameMax),
        json::field("prepNotes", &RecipeInput::prep_notes).max_length(kPrepNotesMax),
        json::field("sizes", &RecipeInput::sizes).min_items(1).max_items(kMaxSizes), json::field("lines", &RecipeInput::lines),
        json::field("groups", &RecipeInput::groups));
}

// A line that allows no extra keeps no extra quantity or price; nothing else changes.
std::vector<RecipeLineInput> normalize_lines(std::vector<RecipeLineInput> lines);

// ---------------------------------------------------------------- a recipe cut to one size

// A base ingredient of the product in one size.
struct BaseLine {
    std::string line_id;
    std::string ingredient_id;  // empty when the line has none
    std::int64_t qty_milli = 0;  // 0 = not used in this size
    bool removable = false;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    bool operator==(const BaseLine&) const = default;
};

// One option of a choice group in one size.
struct ChoiceOption {
    std::string line_id;
    std::optional<std::string> ingredient_id;  // absent for a label-only option
    std::int64_t qty_milli = 0;
    std::int64_t price_delta_cents = 0;
    bool is_default = false;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    bool operator==(const ChoiceOption&) const = default;
};

// One choice the guest makes (not the menu's record of the same name).
struct ChoiceGroup {
    std::string id;
    std::int64_t min_select = 0;
    std::optional<std::int64_t> max_select;  // absent = no upper limit
    std::int64_t free_count = 0;
    std::vector<ChoiceOption> options;
    bool operator==(const ChoiceGroup&) const = default;
};

// A recipe resolved for one size: what choice checking, pricing and costing read.
struct SizedRecipe {
    std::vector<BaseLine> base;
    std::vector<ChoiceGroup> groups;
    bool operator==(const SizedRecipe&) const = default;
};

// ---------------------------------------------------------------- choice checking and pricing

// What is wrong with a line's changes or picks. The checks run changes first,
// then picks, then group counts; this order is only the enumeration's.
enum class ChoiceProblem {
    NotInRecipe,
    NotRemovable,
    ExtraNotAllowed,
    Conflicting,
    UnknownOption,
    DuplicateOption,
    OptionExtraNotAllowed,
    TooFew,
    TooMany,
};

// The first problem of a line and the id that caused it.
struct ChoiceFailure {
    ChoiceProblem problem;
    std::string id;
    bool operator==(const ChoiceFailure&) const = default;
};

// The field of the line a problem is reported on: "ingredients" or "options".
std::string_view problem_field(ChoiceProblem p);
// Its stable code, e.g. "not_in_recipe", "too_few".
std::string_view problem_code(ChoiceProblem p);

// Nothing when the line's changes and picks are acceptable, else the first problem.
std::optional<ChoiceFailure> check_choices(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes,
                                           const std::vector<OptionPick>& picks);

// Every default option, in recipe order, as a pick without extra.
std::vector<OptionPick> default_picks(const SizedRecipe& recipe);

// The price of each picked option by line id; each group's free places go to
// its most expensive picks.
std::map<std::string, std::int64_t> option_prices(const SizedRecipe& recipe, const std::vector<OptionPick>& picks);

// The price of the extra portions of base ingredients asked for.
std::int64_t extras_price(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes);

// ---------------------------------------------------------------- stock usage and food cost

// Ingredient id to quantity in thousandths of its base unit.
using Usage = std::map<std::string, std::int64_t>;

// An ingredient's unit cost in millionths of a minor unit per base unit, or
// nothing (counted as 0).
using CostLookup = std::function<std::optional<std::int64_t>(std::string_view ingredient_id)>;

// The ingredients a line of `units` units takes from stock.
Usage deduction(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes,
                const std::vector<OptionPick>& picks, std::int64_t units);

// The cost of a usage in minor units, rounded once over the exact sum.
Money usage_cost(const Usage& usage, const CostLookup& cost_of);

// The options assumed when a size is costed without an order: the defaults,
// topped up with the cheapest options until each group's minimum is met.
std::vector<OptionPick> costing_picks(const SizedRecipe& recipe, const CostLookup& cost_of);

// The price without tax; unchanged when prices exclude tax or the rate is 0.
Money net_price(Money price_cents, std::int64_t rate_bp, bool prices_include_tax);

// Cost as a share of the net price in basis points; nothing when the net price is 0 or less.
std::optional<std::int64_t> food_cost_bp(Money cost_cents, Money net_price_cents);

// ---------------------------------------------------------------- recipe views

struct RecipeSizeView {
    std::string id;
    std::string name;
    std::int64_t cost_cents = 0;
    bool operator==(const RecipeSizeView&) const = default;
};
constexpr auto describe(json::Tag<RecipeSizeView>) {
    return json::record<RecipeSizeView>(
        "RecipeSizeView", json::field("id", &RecipeSizeView::id), json::field("name", &RecipeSizeView::name),
        json::field("costCents", &RecipeSizeView::cost_cents)
            .description("Ingredient cost of one unit in this size, with the default choices\n"
                         "(or the cheapest ones for required groups without a default)."));
}

struct RecipeLineView {
    std::string id;
    std::string ingredient_id;
    std::string ingredient_name;
    inventory::Unit base_unit = inventory::Unit::g;
    std::vector<std::int64_t> qtys;
    bool removable = false;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    std::vector<std::int64_t> costs_cents;
    bool operator==(const RecipeLineView&) const = default;
};
constexpr auto describe(json::Tag<RecipeLineView>) {
    return json::record<RecipeLineView>(
        "RecipeLineView", json::field("id", &RecipeLineView::id),
        json::field("ingredientId", &RecipeLineView::ingredient_id),
        json::field("ingredientName", &RecipeLineView::ingredient_name),
        json::field("baseUnit", &RecipeLineView::base_unit),
        json::field("qtys", &RecipeLineView::qtys)
            .schema_ref("i64")
            .description("Follows the recipe's `sizes`; 0 = not used."),
        json::field("removable", &RecipeLineView::removable),
        json::field("extraAllowed", &RecipeLineView::extra_allowed),
        json::field("extraQtyMilli", &RecipeLineView::extra_qty_milli).schema_ref("i64"),
        json::field("extraPriceCents", &RecipeLineView::extra_price_cents),
        json::field("costsCents", &RecipeLineView::costs_cents).description("Cost of this line in each size."));
}

struct RecipeOptionView {
    std::string id;
    std::optional<std::string> ingredient_id;
    std::string name;  // the label, or the ingredient's name
    std::optional<std::string> label;
    std::optional<inventory::Unit> base_unit;
    std::vector<std::int64_t> qtys;
    bool is_default = false;
    std::int64_t price_delta_cents = 0;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;
    std::vector<std::int64_t> costs_cents;
    bool operator==(const RecipeOptionView&) const = default;
};
constexpr auto describe(json::Tag<RecipeOptionView>) {
    return json::record<RecipeOptionView>(
        "RecipeOptionView", json::field("id", &RecipeOptionView::id),
        json::field("ingredientId", &RecipeOptionView::ingredient_id),
        json::field("name", &RecipeOptionView::name).description("The label, or the ingredient's name."),
        json::field("label", &RecipeOptionView::label), json::field("baseUnit", &RecipeOptionView::base_unit),
        json::field("qtys", &RecipeOptionView::qtys).schema_ref("i64"),
        json::field("isDefault", &RecipeOptionView::is_default),
        json::field("priceDeltaCents", &RecipeOptionView::price_delta_cents),
        json::field("extraAllowed", &RecipeOptionView::extra_allowed),
        json::field("extraQtyMilli", &RecipeOptionView::extra_qty_milli).schema_ref("i64"),
        json::field("extraPriceCents", &RecipeOptionView::extra_price_cents),
        json::field("costsCents", &RecipeOptionView::costs_cents));
}

struct RecipeGroupView {
    std::string id;
    std::string name;
    std::int64_t min_select = 0;
    std::optional<std::int64_t> max_select;
    std::int64_t free_count = 0;
    std::vector<RecipeOptionView> options;
    bool operator==(const RecipeGroupView&) const = default;
};
constexpr auto describe(json::Tag<RecipeGroupView>) {
    return json::record<RecipeGroupView>(
        "RecipeGroupView", json::field("id", &RecipeGroupView::id), json::field("name", &RecipeGroupView::name),
        json::field("minSelect", &RecipeGroupView::min_select), json::field("maxSelect", &RecipeGroupView::max_select),
        json::field("freeCount", &RecipeGroupView::free_count), json::field("options", &RecipeGroupView::options));
}

// A product that uses a recipe, with its price in each of the recipe's sizes.
struct RecipeProduct {
    std::string id;
    std::string name;
    std::vector<std::int64_t> prices_cents;
    bool operator==(const RecipeProduct&) const = default;
};
constexpr auto describe(json::Tag<RecipeProduct>) {
    return json::record<RecipeProduct>(
               "RecipeProduct", json::field("id", &RecipeProduct::id), json::field("name", &RecipeProduct::name),
               json::field("pricesCents", &RecipeProduct::prices_cents).description("Follows the recipe's `sizes`."))
        .description("A product that uses a recipe, with its price per size.");
}

// A stored recipe as the hub shows it. Every per-size list follows `sizes`.
struct Recipe {
    std::string id;
    std::string name;
    std::optional<std::string> prep_notes;
    std::vector<RecipeSizeView> sizes;
    std::vector<RecipeLineView> lines;
    std::vector<RecipeGroupView> groups;
    std::vector<RecipeProduct> products;
    bool operator==(const Recipe&) const = default;
};
constexpr auto describe(json::Tag<Recipe>) {
    return json::record<Recipe>("Recipe", json::field("id", &Recipe::id), json::field("name", &Recipe::name),
                                json::field("prepNotes", &Recipe::prep_notes), json::field("sizes", &Recipe::sizes),
                                json::field("lines", &Recipe::lines), json::field("groups", &Recipe::groups),
                                json::field("products", &Recipe::products));
}

// ---------------------------------------------------------------- product page

struct ProductPageParts;

// A product's page as the editor saves it: product fields, recipe and a price per size.
struct ProductPageInput {
    std::string name;
    std::string category_id;
    std::optional<std::string> tax_rate_id;  // absent = not taxed
    std::optional<std::string> sku;
    std::optional<std::string> barcode;
    std::optional<std::string> description;
    std::optional<std::string> station_id;  // absent = the category's work area
    std::optional<std::string> prep_notes;
    std::vector<RecipeSizeInput> sizes;
    std::vector<RecipeLineInput> lines;
    std::vector<RecipeGroupInput> groups;
    std::vector<std::int64_t> prices_cents;  // one per size; the first is the product's price
    bool operator==(const ProductPageInput&) const = default;

    // Splits the page into a validated product input and recipe input, or
    // reports every problem.
    static std::expected<ProductPageParts, ValidationErrors> validate(ProductPageInput in);
};
constexpr auto describe(json::Tag<ProductPageInput>) {
    return json::record<ProductPageInput>(
               "ProductPageInput", json::field("name", &ProductPageInput::name).text(menu::kProductNameMax),
               json::field("categoryId", &ProductPageInput::category_id),
               json::field("taxRateId", &ProductPageInput::tax_rate_id).description("`null` = not taxed."),
               json::field("sku", &ProductPageInput::sku), json::field("barcode", &ProductPageInput::barcode),
               json::field("description", &ProductPageInput::description).description("A line or two for guests."),
               json::field("stationId", &ProductPageInput::station_id)
                   .description("`null` = the category's work area."),
               json::field("prepNotes", &ProductPageInput::prep_notes)
                   .max_length(kPrepNotesMax)
                   .description("Steps / plating, shown on the kitchen display."),
               json::field("sizes", &ProductPageInput::sizes).max_items(kMaxSizes),
               json::field("lines", &ProductPageInput::lines).defaulted(),
               json::field("groups", &ProductPageInput::groups).defaulted(),
               json::field("pricesCents", &ProductPageInput::prices_cents)
                   .range(0, kMaxPagePriceCents)
                   .description("One per size; the first is the product's price."))
        .description("Everything on a product's page (docs/design/product-page.md): the product,\n"
                     "how it's made and its price per size, saved together. Sizes, lines and\n"
                     "groups follow [`RecipeInput`]: rows sent with an `id` keep it, missing\n"
                     "ones are removed.");
}

// A validated product page.
struct ProductPageParts {
    menu::ProductInput product;  // taxRateId is set or cleared, never missing
    RecipeInput recipe;
    std::optional<std::string> station_id;
    std::vector<std::int64_t> prices_cents;
    bool operator==(const ProductPageParts&) const = default;
};

// The costing of one size of a product.
struct SizeCosting {
    std::string size_id;
    std::string name;
    std::int64_t price_cents = 0;
    std::int64_t cost_cents = 0;
    std::int64_t net_price_cents = 0;
    std::optional<std::int64_t> food_cost_bp;
    std::int64_t margin_cents = 0;
    bool operator==(const SizeCosting&) const = default;
};
constexpr auto describe(json::Tag<SizeCosting>) {
    return json::record<SizeCosting>(
               "SizeCosting", json::field("sizeId", &SizeCosting::size_id), json::field("name", &SizeCosting::name),
               json::field("priceCents", &SizeCosting::price_cents),
               json::field("costCents", &SizeCosting::cost_cents),
               json::field("netPriceCents", &SizeCosting::net_price_cents)
                   .description("Price without tax (what the restaurant keeps)."),
               json::field("foodCostBp", &SizeCosting::food_cost_bp)
                   .description("cost / net price in basis points (3200 = 32%); `None` if the price is 0."),
               json::field("marginCents", &SizeCosting::margin_cents))
        .description("Costing of one size of a product.");
}

// A product's page as the hub shows it.
struct ProductPage {
    menu::Product product;
    Recipe recipe;
    std::vector<SizeCosting> costing;
    bool tracks_inventory = false;
    bool operator==(const ProductPage&) const = default;
};
constexpr auto describe(json::Tag<ProductPage>) {
    return json::record<ProductPage>(
               "ProductPage", json::field("product", &ProductPage::product),
               json::field("recipe", &ProductPage::recipe),
               json::field("costing", &ProductPage::costing).description("Follows the recipe's `sizes`."),
               json::field("tracksInventory", &ProductPage::tracks_inventory)
                   .description("Same as `product.tracksInventory`; without it, costs are meaningless."))
        .description("A product's page: the product, its recipe, costing per size and whether\n"
                     "it tracks inventory.");
}

}  // namespace tavlo::core::recipe

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_RECIPE_RECORDS(X) \
    X(tavlo::core::recipe::Change) \
    X(tavlo::core::recipe::IngredientChange) \
    X(tavlo::core::recipe::OptionPick) \
    X(tavlo::core::recipe::RecipeSizeInput) \
    X(tavlo::core::recipe::RecipeLineInput) \
    X(tavlo::core::recipe::RecipeOptionInput) \
    X(tavlo::core::recipe::RecipeGroupInput) \
    X(tavlo::core::recipe::RecipeSizeView) \
    X(tavlo::core::recipe::RecipeLineView) \
    X(tavlo::core::recipe::RecipeOptionView) \
    X(tavlo::core::recipe::RecipeGroupView) \
    X(tavlo::core::recipe::RecipeProduct) \
    X(tavlo::core::recipe::Recipe) \
    X(tavlo::core::recipe::ProductPageInput) \
    X(tavlo::core::recipe::SizeCosting) \
    X(tavlo::core::recipe::ProductPage)
TAVLO_CORE_RECIPE_RECORDS(TAVLO_JSON_EXTERN)
