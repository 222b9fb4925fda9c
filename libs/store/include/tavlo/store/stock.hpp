#pragma once

// Stock taken by order lines: what a line uses through its product's recipe,
// the shortages a sale would cause, the deduction of sold lines with the
// automatic sold-out, and the settling of a voided line's stock.
//
// An order line takes stock at most once: every path that would take it
// (sending, the closing payment, a void of a made line) first claims the
// line by setting `stock_deducted_at` while it is still NULL.
//
// Reads run on any connection; writes run on the caller's open transaction
// and never begin, commit or roll one back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::stock {

using core::inventory::InventorySettings;
using core::inventory::Shortage;
// Ingredient id to thousandths of its base unit, ascending by id.
using Usage = core::recipe::Usage;

// One order line as stock sees it.
struct ItemForStock {
    std::string id;
    std::string product_id;
    std::int64_t quantity = 0;
    std::optional<std::string> recipe_size_id;  // the recipe size sold
    bool operator==(const ItemForStock&) const = default;
};

// The listed lines that have neither taken stock nor been voided, in list
// order; an id listed twice comes back twice, an unknown id not at all.
Result<std::vector<ItemForStock>> items_to_deduct(Db db, const std::vector<std::string>& item_ids);

// What one line uses: its product's current recipe in the line's size, with
// the line's recorded choices, times its quantity. Empty without a recipe.
Result<Usage> item_usage(Db db, const ItemForStock& item);

// The usage summed over the listed lines that still have to take stock.
Result<Usage> needs(Db db, const std::vector<std::string>& item_ids);

// The live ingredients of the need whose stock on hand is below it, by id,
// each with the policy in force for it (its own, else the settings').
// Reports every policy; deciding what to do is the caller's.
Result<std::vector<Shortage>> shortages(Db db, const Usage& need, const InventorySettings& settings);

// Takes the stock of the listed lines that have not taken it yet, one "sale"
// movement per line and ingredient, announces each changed ingredient once,
// and marks sold out the products an ingredient that ran out leaves
// unmakeable. With tracking off the lines are only claimed. Never refuses a
// sale: stock may go below zero. Gives the product ids marked unavailable.
Result<std::vector<std::string>> deduct(Tx db, const std::vector<std::string>& item_ids,
                                        const InventorySettings& settings,
                                        const std::optional<std::string>& staff_id);

// Marks unavailable every available live product that cannot be made
// without the ingredient, with a "product.availability" event each. Gives
// their ids.
Result<std::vector<std::string>> auto_86(Tx db, std::string_view ingredient_id,
                                         const std::optional<std::string>& staff_id);

// Settles the stock of a line being voided, before its void columns are
// written: what its sale took comes back ("void_return"), and what was made
// is written off ("waste"). A made line that never took stock is claimed
// and its usage wasted (only with tracking on). Settling is done once: a
// second call for the same line writes nothing.
Result<void> undo_item(Tx db, std::string_view item_id, bool made,
                       const std::optional<std::string>& staff_id, const InventorySettings& settings);
// The same, with the settings before the staff id, as the void step passes them.
inline Result<void> undo_item(Tx db, std::string_view item_id, bool made,
                              const InventorySettings& settings,
                              const std::optional<std::string>& staff_id) {
    return undo_item(db, item_id, made, staff_id, settings);
}

}  // namespace tavlo::store::stock
