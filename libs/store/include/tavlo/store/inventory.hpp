#pragma once

// The inventory store: ingredients, ingredient categories, stock movements,
// purchases, waste, counts and the inventory settings.
//
// Reads run on any connection; writes run on the caller's open transaction
// and never begin, commit or roll one back. A refused write has written
// nothing at the moment of refusal.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::inventory {

namespace json = core::json;
using core::inventory::CountInput;
using core::inventory::Ingredient;
using core::inventory::IngredientInput;
using core::inventory::IngredientPatch;
using core::inventory::InventorySettings;
using core::inventory::InventorySettingsPatch;
using core::inventory::MovementRow;
using core::inventory::MovementView;
using core::inventory::PurchaseInput;
using core::inventory::Row;
using core::inventory::WasteInput;
using core::menu::Category;
using core::menu::CategoryInput;
using core::menu::CategoryPatch;

// Why stock moved; stored as its text.
enum class Reason { sale, void_return, waste, purchase, adjustment, count };
constexpr auto describe(json::Tag<Reason>) {
    return json::enumeration<Reason>("Reason", "sale", "void_return", "waste", "purchase", "adjustment", "count");
}

// The refusals of the inventory store, and the store error behind a failure.
class InventoryError {
public:
    enum class Kind { not_found, in_use, unknown_category, category_not_found, store };

    InventoryError(Kind kind) : kind_(kind) {}
    InventoryError(Error store) : kind_(Kind::store), store_(std::move(store)) {}

    Kind kind() const { return kind_; }
    // The store error of a `store` failure.
    const std::optional<Error>& store() const { return store_; }
    std::string to_string() const;
    bool operator==(const InventoryError&) const = default;

private:
    Kind kind_;
    std::optional<Error> store_;
};

// ---------------------------------------------------------------- movements

struct Movement {
    std::string ingredient_id;
    std::int64_t delta_milli = 0;
    Reason reason = Reason::adjustment;
    std::optional<std::int64_t> unit_cost_microcents;
    std::optional<std::string> order_item_id;
    std::optional<std::string> staff_id;
    std::optional<std::string> note;
};

// Writes one movement and moves the ingredient's cached on-hand by its delta
// (a relative update, so the cache stays the sum of the rows). Gives the new
// on-hand. An unknown ingredient fails with the store error.
std::expected<std::int64_t, Error> record_movement(Connection& conn, const Movement& movement);

// Re-reads the live ingredient `before` names, appends "inventory.updated",
// and "inventory.low_stock" when this change took the stock from above its
// level (or from no level) to at or below it. Gives the re-read ingredient.
std::expected<Ingredient, Error> after_change(Connection& conn, const Ingredient& before,
                                              const std::optional<std::string>& staff_id);

// Goods received, line by line; a line with a total cost moves the
// ingredient's cost to the weighted average. Gives the ingredients after.
std::expected<std::vector<Ingredient>, InventoryError> purchase(Connection& conn, const PurchaseInput& input,
                                                                const std::optional<std::string>& staff_id);
// Stock thrown away; the reason is kept as each movement's note.
std::expected<std::vector<Ingredient>, InventoryError> waste(Connection& conn, const WasteInput& input,
                                                             const std::optional<std::string>& staff_id);
// A physical count: each line moves the stock to the counted quantity.
std::expected<std::vector<Ingredient>, InventoryError> count(Connection& conn, const CountInput& input,
                                                             const std::optional<std::string>& staff_id);

// The movement history, newest first. `limit` defaults to 50 and is held
// within 1..200; `before` (exclusive, Unix ms) defaults to no bound. A page
// never ends inside a millisecond: when the limit falls among movements of
// one instant the page carries the rest of that instant, so the next page
// (before = the last createdAt) skips nothing.
std::expected<std::vector<MovementView>, Error> movements(Db db, const std::optional<std::string>& ingredient_id,
                                                          std::optional<std::int64_t> before,
                                                          std::optional<std::int64_t> limit);

// ---------------------------------------------------------------- ingredients

// The live ingredient with this id, or none.
std::expected<std::optional<Ingredient>, Error> get(Db db, std::string_view id);
// Every live ingredient: categorised ones by category sort, then the
// uncategorised; each group by name without regard to case.
std::expected<std::vector<Ingredient>, Error> list(Db db);
// The live ingredient, or `not_found`.
std::expected<Ingredient, InventoryError> require(Db db, std::string_view id);
// Appends an event of entity "ingredient" with the whole ingredient as payload.
std::expected<void, Error> emit(Connection& conn, std::string_view type, const Ingredient& ingredient,
                                const std::optional<std::string>& staff_id);

std::expected<Ingredient, InventoryError> create(Connection& conn, const IngredientInput& input,
                                                 const std::optional<std::string>& staff_id);
std::expected<Ingredient, InventoryError> update(Connection& conn, std::string_view id, const IngredientPatch& patch,
                                                 const std::optional<std::string>& staff_id);
// Refused with `in_use` while a live line of a live recipe uses it.
std::expected<void, InventoryError> archive(Connection& conn, std::string_view id,
                                            const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- categories

struct CategoryRow {
    std::string id;
    std::string name;
    std::string color;
    std::int64_t sort = 0;
};

std::expected<std::vector<Category>, Error> categories(Db db);
std::expected<std::optional<Category>, Error> category(Db db, std::string_view id);
// No id passes; an id must name a live category, else `unknown_category`.
std::expected<void, InventoryError> check_category(Db db, const std::optional<std::string>& id);
std::expected<void, Error> emit_category(Connection& conn, std::string_view type, std::string_view id,
                                         const nlohmann::json& payload, const std::optional<std::string>& staff_id);

std::expected<Category, Error> create_category(Connection& conn, const CategoryInput& input,
                                               const std::optional<std::string>& staff_id);
std::expected<Category, InventoryError> update_category(Connection& conn, std::string_view id,
                                                        const CategoryPatch& patch,
                                                        const std::optional<std::string>& staff_id);
// Detaches every ingredient of the category, then archives it.
std::expected<void, InventoryError> archive_category(Connection& conn, std::string_view id,
                                                     const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- settings

// The settings in force: the defaults when no row exists or the stored value
// does not decode; fails only on a failed query or stored text that is not JSON.
std::expected<InventorySettings, Error> settings(Db db);
// Merges the patch onto the settings in force, stores the whole value and
// appends "settings.inventory". Gives the merged settings.
std::expected<InventorySettings, Error> save_settings(Connection& conn, const InventorySettingsPatch& patch,
                                                      const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::inventory
