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

// The live recipe with that id, or nothing.
std::expected<std::optional<Loaded>, Error> load(Db db, std::string_view recipe_id);

// The product's price for each size, in size order; a size without its own
// price row sells at `fallback_cents`.
std::expected<std::vector<core::Money>, Error> size_prices(Db db, std::string_view product_id,
                                                           const std::vector<SizeRow>& sizes,
                                                           core::Money fallback_cents);

}  // namespace tavlo::store::recipe
