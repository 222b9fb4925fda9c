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
#include <unordered_map>
#include <string_view>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/inventory_error.hpp"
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
Result<std::int64_t> record_movement(Tx db, const Movement& movement);

// Re-reads the live ingredient `before` names, appends "inventory.updated",
// and "inventory.low_stock" when this change took the stock from above its
// level (or from no level) to at or below it. Gives the re-read ingredient.
Result<Ingredient> after_change(Tx db, const Ingredient& before,
                                const std::optional<std::string>& staff_id);

// Goods received, line by line; a line with a total cost moves the
// ingredient's cost to the weighted average. Gives the ingredients after.
Result<std::vector<Ingredient>, InventoryError> purchase(Tx db, const PurchaseInput& input,
                                                         const std::optional<std::string>& staff_id);
// Stock thrown away; the reason is kept as each movement's note.
Result<std::vector<Ingredient>, InventoryError> waste(Tx db, const WasteInput& input,
                                                      const std::optional<std::string>& staff_id);
// A physical count: each line moves the stock to the counted quantity.
Result<std::vector<Ingredient>, InventoryError> count(Tx db, const CountInput& input,
                                                      const std::optional<std::string>& staff_id);

// The movement history, newest first. `limit` defaults to 50 and is held
// within 1..200; `before` (exclusive, Unix ms) defaults to no bound. A page
// never ends inside a millisecond: when the limit falls among movements of
// one instant the page carries the rest of that instant, so the next page
// (before = the last createdAt) skips nothing.
Result<std::vector<MovementView>> movements(Db db, const std::optional<std::string>& ingredient_id,
                                            std::optional<std::int64_t> before,
                                            std::optional<std::int64_t> limit);

// ---------------------------------------------------------------- ingredients

// The live ingredient with this id, or none.
Result<std::optional<Ingredient>> get(Db db, std::string_view id);
// Every live ingredient: categorised ones by category sort, then the
// uncategorised; each group by name without regard to case.
Result<std::vector<Ingredient>> list(Db db);
// Each live ingredient's name by id: the names of list, without the order
// and the rest of each row.
Result<std::unordered_map<std::string, std::string>> names(Db db);
// The live ingredient, or `not_found`.
Result<Ingredient, InventoryError> require(Db db, std::string_view id);
// Appends an event of entity "ingredient" with the whole ingredient as payload.
Result<void> emit(Tx db, std::string_view type, const Ingredient& ingredient,
                  const std::optional<std::string>& staff_id);

Result<Ingredient, InventoryError> create(Tx db, const IngredientInput& input,
                                          const std::optional<std::string>& staff_id);
Result<Ingredient, InventoryError> update(Tx db, std::string_view id, const IngredientPatch& patch,
                                          const std::optional<std::string>& staff_id);
// Refused with `in_use` while a live line of a live recipe uses it.
Result<void, InventoryError> archive(Tx db, std::string_view id,
                                     const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- categories

Result<std::vector<Category>> categories(Db db);
Result<std::optional<Category>> category(Db db, std::string_view id);
// No id passes; an id must name a live category, else `unknown_category`.
Result<void, InventoryError> check_category(Db db, const std::optional<std::string>& id);
Result<void> emit_category(Tx db, std::string_view type, std::string_view id,
                           const nlohmann::json& payload, const std::optional<std::string>& staff_id);

Result<Category> create_category(Tx db, const CategoryInput& input,
                                 const std::optional<std::string>& staff_id);
Result<Category, InventoryError> update_category(Tx db, std::string_view id,
                                                 const CategoryPatch& patch,
                                                 const std::optional<std::string>& staff_id);
// Detaches every ingredient of the category, then archives it.
Result<void, InventoryError> archive_category(Tx db, std::string_view id,
                                              const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- settings

// The settings in force: the defaults when no row exists or the stored value
// does not decode; fails only on a failed query or stored text that is not JSON.
Result<InventorySettings> settings(Db db);
// Merges the patch onto the settings in force, stores the whole value and
// appends "settings.inventory". Gives the merged settings.
Result<InventorySettings> save_settings(Tx db, const InventorySettingsPatch& patch,
                                        const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::inventory
