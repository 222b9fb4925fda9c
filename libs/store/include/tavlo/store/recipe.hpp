#pragma once

// The recipe layer of the catalogue: one recipe read whole, and the sized
// and costed views that quoting, stock and product pages compute with.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavlo/core/recipe.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::recipe {

struct SizeRow {
    std::string id;
    std::string name;
    bool operator==(const SizeRow&) const = default;
};

struct GroupRow {
    std::string id;
    std::string name;
    std::int64_t min_select = 0;
    std::optional<std::int64_t> max_select;  // absent = no upper limit
    std::int64_t free_count = 0;
    bool operator==(const GroupRow&) const = default;
};

struct LineRow {
    std::string id;
    std::optional<std::string> group_id;  // absent for a base line
    std::optional<std::string> ingredient_id;
    // From the joined ingredient; absent without one or when its row is gone.
    std::optional<std::string> ingredient_name;
    std::optional<std::string> base_unit;
    std::optional<std::int64_t> cost_microcents;
    std::optional<std::string> label;
    bool is_default = false;
    std::int64_t price_delta_cents = 0;
    bool removable = false;
    bool extra_allowed = false;
    std::int64_t extra_qty_milli = 0;
    std::int64_t extra_price_cents = 0;

    // The label, else the ingredient's name, else empty.
    std::string name() const;
    bool operator==(const LineRow&) const = default;
};

struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const noexcept;
};

// One recipe read whole: its live sizes, groups and lines in (sort, rowid)
// order and every grid row of its lines, archived ones included.
struct Loaded {
    std::string id;
    std::string name;
    std::optional<std::string> prep_notes;
    std::vector<SizeRow> sizes;
    std::vector<GroupRow> groups;
    std::vector<LineRow> lines;
    std::unordered_map<std::pair<std::string, std::string>, std::int64_t, PairHash> qtys;

    // The grid quantity of a line in a size; 0 without a grid row.
    std::int64_t qty(std::string_view line_id, std::string_view size_id) const;
    std::vector<LineRow> base() const;
    std::vector<LineRow> options(std::string_view group_id) const;
    core::recipe::SizedRecipe sized(std::string_view size_id) const;
    // The unit cost of the first line of that ingredient, 0 without one.
    // The look-up refers to this recipe, which must outlive it.
    core::recipe::CostLookup cost_of() const;
    // Ingredient cost in cents of one unit of the size, with the options
    // assumed for costing.
    core::Money size_cost(std::string_view size_id) const;
};

// The error of the product-page operations.
class RecipeError {
public:
    enum class Kind { NotFound, UnknownIngredient, InvalidPrices, Menu, Store };

    // `what` names the missing record: "recipe" or "product".
    static RecipeError not_found(std::string_view what) { return RecipeError(Kind::NotFound, what); }
    static RecipeError of(Kind kind) { return RecipeError(kind, {}); }
    RecipeError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}
    RecipeError(menu::MenuError error) : kind_(Kind::Menu), menu_(std::move(error)) {}

    Kind kind() const { return kind_; }
    std::string_view what() const { return what_; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }
    const menu::MenuError* menu_error() const { return menu_ ? &*menu_ : nullptr; }
    bool operator==(const RecipeError&) const = default;

private:
    RecipeError(Kind kind, std::string_view what) : kind_(kind), what_(what) {}
    Kind kind_;
    std::string_view what_;
    std::optional<Error> store_;
    std::optional<menu::MenuError> menu_;
};

// The live recipe with that id, or nothing.
Result<std::optional<Loaded>> load(Db db, std::string_view recipe_id);

// The product's price for each size, in size order; a size without its own
// price row sells at `fallback_cents`.
Result<std::vector<core::Money>> size_prices(Db db, std::string_view product_id,
                                             const std::vector<SizeRow>& sizes,
                                             core::Money fallback_cents);

// The live ingredients that count as sold out: none while inventory tracking
// is off; otherwise those at or below zero on hand for which automatic
// sold-out applies (their own switch, else the setting). In list order.
Result<std::vector<std::string>> out_of_stock(Db db);

// Fills each product's recipe id, sizes with prices, ingredient options,
// choice groups (options unavailable while their ingredient is sold out)
// and whether it tracks stock. Reads only; each recipe is loaded once.
// The recipe ids are looked up, or taken as given when the products were
// read with them (live products, each once: the menu).
enum class RecipeIds { look_up, given };
Result<void> attach(Db db, std::vector<core::menu::Product>& products, RecipeIds ids = RecipeIds::look_up);

// A new recipe with one unnamed size, for a new product; gives its id.
Result<std::string> insert_head(Tx db, const std::string& name);

// What a cart line of a product sells: the chosen size, its price, the
// recipe cut to it and the names to show.
struct ForSale {
    core::recipe::SizedRecipe sized;  // empty without a loadable recipe
    // Option line ids, group by group; quoting orders picks by this.
    std::vector<std::string> option_ids;
    std::optional<std::string> size_id;
    // Only when the recipe has two or more live sizes.
    std::optional<std::string> size_name;
    // Line id to its display name, and ingredient id to the ingredient's name.
    std::unordered_map<std::string, std::string> names;
    core::Money price_cents = 0;
};

class ForSaleError {
public:
    enum class Kind { NoSuchSize, SizeRequired, Store };

    static ForSaleError of(Kind kind) { return ForSaleError(kind); }
    ForSaleError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }
    bool operator==(const ForSaleError&) const = default;

private:
    explicit ForSaleError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<Error> store_;
};

// Resolves a product and an optional size into what a cart line sells. A
// product without a loadable recipe sells at `own_price_cents` with nothing
// to choose, and then no size may be named.
Result<ForSale, ForSaleError> for_sale(Db db, std::string_view product_id,
                                       const std::optional<std::string>& size_id,
                                       core::Money own_price_cents);

// What costing needs of a live product.
struct ProductHead {
    std::optional<std::string> recipe_id;
    core::Money price_cents = 0;
    std::optional<std::int64_t> rate_bp;  // of its tax rate, archived or not
    bool operator==(const ProductHead&) const = default;
};
Result<ProductHead, RecipeError> product_head(Db db, std::string_view product_id);

// The live products of a recipe by name, each with its price per size.
Result<std::vector<core::recipe::RecipeProduct>> products_using(Db db, const Loaded& recipe);

// The recipe view with per-size quantities and costs.
core::recipe::Recipe view(const Loaded& recipe, std::vector<core::recipe::RecipeProduct> products);

// The costing and recipe view of a product; without a usable recipe one
// costing entry for the product's own price and no view.
struct ProductRecipe {
    std::string product_id;
    std::vector<core::recipe::SizeCosting> costing;
    std::optional<core::recipe::Recipe> recipe;
};
Result<ProductRecipe, RecipeError> product_recipe(Db db, std::string_view product_id);

// ---------------------------------------------------------------- recipe saving

// Rewrites a line's grid: one row per size whose quantity (paired by
// position) is above 0; rows of every other size go, archived ones included.
Result<void> write_qtys(Tx db, std::string_view line_id, const std::vector<std::string>& size_ids,
                        const std::vector<std::int64_t>& qtys);
// Each writes one row under `id` (kept or new) and gives that id.
Result<std::string> upsert_size(Tx db, std::string_view recipe_id, const std::string& id,
                                bool exists, const std::string& name, std::int64_t sort);
Result<std::string> upsert_base(Tx db, std::string_view recipe_id, const std::string& id,
                                const core::recipe::RecipeLineInput& line, std::int64_t sort);
Result<std::string> upsert_option(Tx db, std::string_view recipe_id, std::string_view group_id,
                                  const std::string& id, const core::recipe::RecipeOptionInput& option,
                                  std::int64_t sort);

// Replaces the live recipe's content: rows that continue keep their ids,
// rows no longer sent are archived, the rest are new. Re-derives the prices
// of its products and appends "recipe.updated" with the view it gives.
Result<core::recipe::Recipe, RecipeError> save(Tx db, std::string_view recipe_id,
                                               const core::recipe::RecipeInput& input,
                                               const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- product pages

// The live product with its recipe view and per-size costing.
Result<core::recipe::ProductPage, RecipeError> page(Db db, std::string_view product_id);

// A product's recipe and its price in each live size of it, in size order.
struct ProductRecipeLink {
    std::optional<std::string> recipe_id;
    std::vector<core::Money> prices_cents;
    bool operator==(const ProductRecipeLink&) const = default;
};

// Appends "product.updated" with the product as it reads now (nothing when
// it is no longer live).
Result<void, RecipeError> emit_product(Tx db, std::string_view product_id,
                                       const std::optional<std::string>& staff_id);
// Points the live product at the recipe and rewrites its per-size prices;
// an empty price list keeps no price rows and the product's own price.
Result<void, RecipeError> link(Tx db, std::string_view product_id, const ProductRecipeLink& link,
                               const std::optional<std::string>& staff_id);
// Saves a whole page: the product's fields, its recipe and its prices.
// Never changes availability or position. Gives the page as it reads after.
Result<core::recipe::ProductPage, RecipeError> save_page(Tx db, std::string_view product_id,
                                                         const core::recipe::ProductPageParts& page,
                                                         const std::optional<std::string>& staff_id);

// Creates a product with its own recipe and saves the page onto it; a first
// size sent without id takes over the size the product was created with.
Result<core::recipe::ProductPage, RecipeError> create_page(Tx db, const core::recipe::ProductPageParts& input,
                                                           const std::optional<std::string>& staff_id);
// Copies a live product's page into a new product with a recipe of its own,
// named by copy_name and without SKU or barcode.
Result<core::recipe::ProductPage, RecipeError> duplicate_page(Tx db, std::string_view product_id,
                                                              const std::optional<std::string>& staff_id);
// The recipe part of a new page: every row without id, so all are new.
core::recipe::RecipeInput as_new_input(const core::recipe::Recipe& recipe, std::string name);
// The name with " (copia)", cut so the whole fits 60 characters.
std::string copy_name(std::string_view name);

}  // namespace tavlo::store::recipe

// ---------------------------------------------------------------- recipes for stock

namespace tavlo::store::recipe {

// The current recipe of a product cut to the size an order line sold: that
// live size, else the first live size (no size given, or archived since).
// Empty when the product, its recipe or any live size is missing.
Result<core::recipe::SizedRecipe> sized_for_item(Db db, std::string_view product_id,
                                                 const std::optional<std::string>& size_id);

// The available live products that cannot be made without the ingredient:
// a fixed base line of it with a quantity in some live size, or a required
// choice group whose every option is this ingredient or another one that
// counts as sold out. In product creation order.
Result<std::vector<std::string>> products_needing(Db db, std::string_view ingredient_id);

}  // namespace tavlo::store::recipe
