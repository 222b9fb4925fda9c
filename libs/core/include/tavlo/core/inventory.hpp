#pragma once

// Inventory: units, ingredients, stock and costs, and the inputs that change them.
//
// Quantities count thousandths of the base unit (`_milli`); unit costs count
// millionths of a cent per base unit (`_microcents`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/three_state.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::inventory {

using validation::ValidationErrors;

// ---------------------------------------------------------------- enumerations

// The base unit of an ingredient.
enum class Unit { g, ml, pc };
constexpr auto describe(json::Tag<Unit>) { return json::enumeration<Unit>("Unit", "g", "ml", "pc"); }

// When sales take stock.
enum class DeductOn { sent, paid };
constexpr auto describe(json::Tag<DeductOn>) { return json::enumeration<DeductOn>("DeductOn", "sent", "paid"); }

// What a sale that would take an ingredient below zero does.
enum class StockPolicy { allow_negative, warn, block };
constexpr auto describe(json::Tag<StockPolicy>) {
    return json::enumeration<StockPolicy>("StockPolicy", "allow_negative", "warn", "block");
}

// How a voided line counts when its void does not say whether it was made.
enum class VoidMadeDefault { ask, waste, return_ };
constexpr auto describe(json::Tag<VoidMadeDefault>) {
    return json::enumeration<VoidMadeDefault>("VoidMadeDefault", "ask", "waste", "return");
}

// The unit whose text is exactly `text` ("g", "ml", "pc"); nullopt otherwise.
constexpr std::optional<Unit> parse_unit(std::string_view text) { return json::enum_parse<Unit>(text); }

// ---------------------------------------------------------------- records

// A stock item as the API and the event log show it.
struct Ingredient {
    std::string id;
    std::string name;
    std::optional<std::string> category_id;
    Unit base_unit = Unit::pc;
    std::int64_t on_hand_milli = 0;
    std::optional<std::int64_t> low_stock_milli;
    std::int64_t cost_microcents = 0;
    std::optional<std::string> purchase_unit;
    std::optional<std::int64_t> purchase_factor_milli;
    std::optional<bool> auto_86;
    std::optional<StockPolicy> stock_policy;
    bool operator==(const Ingredient&) const = default;
};
constexpr auto describe(json::Tag<Ingredient>) {
    return json::record<Ingredient>(
        "Ingredient", json::field("id", &Ingredient::id), json::field("name", &Ingredient::name),
        json::field("categoryId", &Ingredient::category_id)
            .description("Inventory category (\"L\xc3\xa1" "cteos\", \"Verduras\"); `None` = uncategorized."),
        json::field("baseUnit", &Ingredient::base_unit),
        json::field("onHandMilli", &Ingredient::on_hand_milli)
            .schema_ref("i64")
            .description("Thousandths of the base unit; may be negative (sold before restocking)."),
        json::field("lowStockMilli", &Ingredient::low_stock_milli)
            .schema_ref("i64")
            .description("Alert at or below this; `None` = no alert."),
        json::field("costMicrocents", &Ingredient::cost_microcents)
            .description("Micro-cents per base unit (e.g. per gram), so cheap ingredients stay precise."),
        json::field("purchaseUnit", &Ingredient::purchase_unit).description("e.g. \"cart\xc3\xb3n\" = 30 pc."),
        json::field("purchaseFactorMilli", &Ingredient::purchase_factor_milli).schema_ref("i64"),
        json::field("auto86", &Ingredient::auto_86).description("Per-ingredient overrides; `None` = use the global setting."),
        json::field("stockPolicy", &Ingredient::stock_policy));
}

// One ingredient as the inventory store reads it from its table.
struct Row {
    std::string id;
    std::string name;
    std::optional<std::string> category_id;
    std::string base_unit;
    std::int64_t on_hand_milli = 0;
    std::optional<std::int64_t> low_stock_milli;
    std::int64_t cost_microcents = 0;
    std::optional<std::string> purchase_unit;
    std::optional<std::int64_t> purchase_factor_milli;
    std::optional<bool> auto_86;
    std::optional<std::string> stock_policy;
};

// The record of a stored row. A base unit that is no unit gives "pc"; a stock
// policy that is none of the policies (exactly) gives no override. The table's
// constraints keep both from happening; this only guards broken data.
Ingredient ingredient_from_row(Row row);

// The restaurant-wide inventory behaviour (setting key `inventory`).
struct InventorySettings {
    bool enabled = true;
    DeductOn deduct_on = DeductOn::sent;
    StockPolicy stock_policy = StockPolicy::allow_negative;
    bool auto_86 = true;
    VoidMadeDefault void_made_default = VoidMadeDefault::ask;
    bool low_stock_alerts = true;
    bool operator==(const InventorySettings&) const = default;
};
constexpr auto describe(json::Tag<InventorySettings>) {
    return json::record<InventorySettings>(
               "InventorySettings",
               json::field("enabled", &InventorySettings::enabled)
                   .defaulted()
                   .schema_default()
                   .description("Off: recipes still drive Sin/Extra and food cost, but stock isn't tracked."),
               json::field("deductOn", &InventorySettings::deduct_on).defaulted().schema_default(),
               json::field("stockPolicy", &InventorySettings::stock_policy).defaulted().schema_default(),
               json::field("auto86", &InventorySettings::auto_86)
                   .defaulted()
                   .schema_default()
                   .description("Mark products unavailable when a non-removable ingredient runs out."),
               json::field("voidMadeDefault", &InventorySettings::void_made_default).defaulted().schema_default(),
               json::field("lowStockAlerts", &InventorySettings::low_stock_alerts).defaulted().schema_default())
        .description("Settings \xe2\x86\x92 Inventory. Defaults follow ADR-011.");
}

// A partial change of the settings: every key optional, none clears anything.
struct InventorySettingsPatch {
    std::optional<bool> enabled;
    std::optional<DeductOn> deduct_on;
    std::optional<StockPolicy> stock_policy;
    std::optional<bool> auto_86;
    std::optional<VoidMadeDefault> void_made_default;
    std::optional<bool> low_stock_alerts;
    bool operator==(const InventorySettingsPatch&) const = default;

    // The settings with each field that this patch holds replaced.
    InventorySettings apply(InventorySettings settings) const;
};
constexpr auto describe(json::Tag<InventorySettingsPatch>) {
    return json::record<InventorySettingsPatch>(
               "InventorySettingsPatch", json::field("enabled", &InventorySettingsPatch::enabled),
               json::field("deductOn", &InventorySettingsPatch::deduct_on),
               json::field("stockPolicy", &InventorySettingsPatch::stock_policy),
               json::field("auto86", &InventorySettingsPatch::auto_86),
               json::field("voidMadeDefault", &InventorySettingsPatch::void_made_default),
               json::field("lowStockAlerts", &InventorySettingsPatch::low_stock_alerts))
        .description("Partial update of `InventorySettings`.");
}

// An ingredient that a sale would take below zero.
struct Shortage {
    std::string ingredient_id;
    std::string name;
    Unit base_unit = Unit::pc;
    std::int64_t on_hand_milli = 0;
    std::int64_t needed_milli = 0;
    StockPolicy policy = StockPolicy::allow_negative;
    bool operator==(const Shortage&) const = default;
};
constexpr auto describe(json::Tag<Shortage>) {
    return json::record<Shortage>(
               "Shortage", json::field("ingredientId", &Shortage::ingredient_id), json::field("name", &Shortage::name),
               json::field("baseUnit", &Shortage::base_unit),
               json::field("onHandMilli", &Shortage::on_hand_milli).schema_ref("i64"),
               json::field("neededMilli", &Shortage::needed_milli).schema_ref("i64"),
               json::field("policy", &Shortage::policy)
                   .description("The ingredient's effective policy (its override or the setting)."))
        .description("An ingredient a sale would take below zero.");
}

// One row of the stock-movement log.
struct MovementView {
    std::string id;
    std::string ingredient_id;
    std::string ingredient_name;
    Unit base_unit = Unit::pc;
    std::int64_t delta_milli = 0;
    std::string reason;
    std::optional<std::int64_t> unit_cost_microcents;
    std::optional<std::string> order_item_id;
    std::optional<std::string> staff_name;
    std::optional<std::string> note;
    std::int64_t created_at = 0;
    bool operator==(const MovementView&) const = default;
};
constexpr auto describe(json::Tag<MovementView>) {
    return json::record<MovementView>(
        "MovementView", json::field("id", &MovementView::id), json::field("ingredientId", &MovementView::ingredient_id),
        json::field("ingredientName", &MovementView::ingredient_name), json::field("baseUnit", &MovementView::base_unit),
        json::field("deltaMilli", &MovementView::delta_milli).schema_ref("i64"),
        json::field("reason", &MovementView::reason)
            .description("`sale`, `void_return`, `waste`, `purchase`, `adjustment` or `count`."),
        json::field("unitCostMicrocents", &MovementView::unit_cost_microcents),
        json::field("orderItemId", &MovementView::order_item_id), json::field("staffName", &MovementView::staff_name),
        json::field("note", &MovementView::note), json::field("createdAt", &MovementView::created_at));
}

// One stock movement as the movement list reads it, joined with its
// ingredient and staff member.
struct MovementRow {
    std::string id;
    std::string ingredient_id;
    std::string ingredient_name;
    std::string base_unit;
    std::string reason;
    std::int64_t delta_milli = 0;
    std::optional<std::int64_t> unit_cost_microcents;
    std::optional<std::string> order_item_id;
    std::optional<std::string> staff_name;
    std::optional<std::string> note;
    std::int64_t created_at = 0;
};

// The view of a stored movement; a base unit that is no unit gives "pc".
MovementView movement_from_row(MovementRow row);

// ---------------------------------------------------------------- cost rules

// Unit cost of a purchase line: total_cents * 10^9 / qty rounded to nearest
// (halves up for non-negative totals); a quantity below 1 counts as 1 and a
// result beyond 64 bits saturates to INT64_MAX.
std::int64_t unit_cost_microcents(std::int64_t total_cents, std::int64_t qty_milli);

// Quantity-weighted mean of the current and received unit costs, rounded to
// nearest; negative stock on hand weighs nothing. When nothing weighs, the
// current cost stays. A result beyond 64 bits saturates to INT64_MAX.
std::int64_t weighted_average_cost(std::int64_t on_hand_milli, std::int64_t current_microcents,
                                   std::int64_t received_milli, std::int64_t receipt_microcents);

// ---------------------------------------------------------------- inputs

// The largest quantity an input may carry (10^12 thousandths).
inline constexpr std::int64_t kMaxQtyMilli = 1'000'000'000'000;
inline constexpr std::size_t kPurchaseUnitMax = 20;

// Creating an ingredient.
struct IngredientInput {
    std::string name;
    std::optional<std::string> category_id;
    Unit base_unit = Unit::pc;
    std::optional<std::int64_t> low_stock_milli;
    std::int64_t cost_microcents = 0;
    std::optional<std::string> purchase_unit;
    std::optional<std::int64_t> purchase_factor_milli;
    std::optional<bool> auto_86;
    std::optional<StockPolicy> stock_policy;
    std::int64_t initial_stock_milli = 0;
    bool operator==(const IngredientInput&) const = default;

    std::expected<IngredientInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<IngredientInput>) {
    return json::record<IngredientInput>(
        "IngredientInput", json::field("name", &IngredientInput::name).text(60),
        json::field("categoryId", &IngredientInput::category_id), json::field("baseUnit", &IngredientInput::base_unit),
        json::field("lowStockMilli", &IngredientInput::low_stock_milli).range(0, kMaxQtyMilli),
        json::field("costMicrocents", &IngredientInput::cost_microcents).defaulted().at_least(0),
        json::field("purchaseUnit", &IngredientInput::purchase_unit).max_length(kPurchaseUnitMax),
        json::field("purchaseFactorMilli", &IngredientInput::purchase_factor_milli).range(1, kMaxQtyMilli),
        json::field("auto86", &IngredientInput::auto_86), json::field("stockPolicy", &IngredientInput::stock_policy),
        json::field("initialStockMilli", &IngredientInput::initial_stock_milli)
            .defaulted()
            .range(0, kMaxQtyMilli)
            .description("Opening stock, recorded as a `count` movement."));
}

// Changing an ingredient; never its base unit or stock. `name` and
// `costMicrocents` treat null as absent; the others tell absent, null and set apart.
struct IngredientPatch {
    std::optional<std::string> name;
    ThreeState<std::string> category_id;
    ThreeState<std::int64_t> low_stock_milli;
    std::optional<std::int64_t> cost_microcents;
    ThreeState<std::string> purchase_unit;
    ThreeState<std::int64_t> purchase_factor_milli;
    ThreeState<bool> auto_86;
    ThreeState<StockPolicy> stock_policy;
    bool operator==(const IngredientPatch&) const = default;

    // Checks the patch against the ingredient it will change (only its
    // purchase unit and factor are read).
    std::expected<IngredientPatch, ValidationErrors> validate(const Ingredient& current) const;
};
constexpr auto describe(json::Tag<IngredientPatch>) {
    return json::record<IngredientPatch>(
               "IngredientPatch", json::field("name", &IngredientPatch::name).text(60),
               json::field("categoryId", &IngredientPatch::category_id),
               json::field("lowStockMilli", &IngredientPatch::low_stock_milli).range(0, kMaxQtyMilli),
               json::field("costMicrocents", &IngredientPatch::cost_microcents).at_least(0),
               json::field("purchaseUnit", &IngredientPatch::purchase_unit).max_length(kPurchaseUnitMax),
               json::field("purchaseFactorMilli", &IngredientPatch::purchase_factor_milli).range(1, kMaxQtyMilli),
               json::field("auto86", &IngredientPatch::auto_86), json::field("stockPolicy", &IngredientPatch::stock_policy))
        .description("Partial update; `null` clears nullable fields. Stock changes go through\n"
                     "movements (purchases, counts, waste), never through this patch.");
}

// One ingredient received.
struct PurchaseLine {
    std::string ingredient_id;
    std::int64_t qty_milli = 0;
    std::optional<std::int64_t> total_cost_cents;
    bool operator==(const PurchaseLine&) const = default;
};
constexpr auto describe(json::Tag<PurchaseLine>) {
    return json::record<PurchaseLine>(
        "PurchaseLine", json::field("ingredientId", &PurchaseLine::ingredient_id),
        json::field("qtyMilli", &PurchaseLine::qty_milli)
            .range(1, kMaxQtyMilli)
            .description("Received amount in base-unit milli (the UI converts purchase units)."),
        json::field("totalCostCents", &PurchaseLine::total_cost_cents)
            .at_least(0)
            .description("What was paid for this line; updates the weighted-average cost."));
}

// Goods received.
struct PurchaseInput {
    std::vector<PurchaseLine> lines;
    std::optional<std::string> note;
    bool operator==(const PurchaseInput&) const = default;

    std::expected<PurchaseInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<PurchaseInput>) {
    return json::record<PurchaseInput>(
        "PurchaseInput", json::field("lines", &PurchaseInput::lines).min_items(1),
        json::field("note", &PurchaseInput::note).max_length(200).description("Supplier, invoice number\xe2\x80\xa6"));
}

// One ingredient counted.
struct CountLine {
    std::string ingredient_id;
    std::int64_t counted_milli = 0;
    bool operator==(const CountLine&) const = default;
};
constexpr auto describe(json::Tag<CountLine>) {
    return json::record<CountLine>("CountLine", json::field("ingredientId", &CountLine::ingredient_id),
                                   json::field("countedMilli", &CountLine::counted_milli)
                                       .range(0, kMaxQtyMilli)
                                       .description("What is physically there now."));
}

// A physical stock count.
struct CountInput {
    std::vector<CountLine> lines;
    std::optional<std::string> note;
    bool operator==(const CountInput&) const = default;

    std::expected<CountInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<CountInput>) {
    return json::record<CountInput>("CountInput", json::field("lines", &CountInput::lines).min_items(1),
                                    json::field("note", &CountInput::note).max_length(200));
}

// Checks count lines as a stock count does: a repeated ingredient adds
// "<prefix>.{i}.ingredientId" "duplicate" (all of these first), a count
// outside 0 to 10^12 adds "<prefix>.{i}.countedMilli" "out_of_range".
void check_count_lines(ValidationErrors& errors, std::string_view prefix, const std::vector<CountLine>& lines);

// One ingredient thrown away.
struct WasteLine {
    std::string ingredient_id;
    std::int64_t qty_milli = 0;
    bool operator==(const WasteLine&) const = default;
};
constexpr auto describe(json::Tag<WasteLine>) {
    return json::record<WasteLine>("WasteLine", json::field("ingredientId", &WasteLine::ingredient_id),
                                   json::field("qtyMilli", &WasteLine::qty_milli).range(1, kMaxQtyMilli));
}

// Stock thrown away, with the reason.
struct WasteInput {
    std::vector<WasteLine> lines;
    std::string reason;
    bool operator==(const WasteInput&) const = default;

    std::expected<WasteInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<WasteInput>) {
    return json::record<WasteInput>(
        "WasteInput", json::field("lines", &WasteInput::lines).min_items(1),
        json::field("reason", &WasteInput::reason)
            .text(200)
            .description("Why: spoiled, dropped\xe2\x80\xa6 Required so waste reports mean something."));
}

}  // namespace tavlo::core::inventory

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_INVENTORY_RECORDS(X) \
    X(tavlo::core::inventory::Unit) \
    X(tavlo::core::inventory::DeductOn) \
    X(tavlo::core::inventory::StockPolicy) \
    X(tavlo::core::inventory::VoidMadeDefault) \
    X(tavlo::core::inventory::Ingredient) \
    X(tavlo::core::inventory::InventorySettings) \
    X(tavlo::core::inventory::InventorySettingsPatch) \
    X(tavlo::core::inventory::Shortage) \
    X(tavlo::core::inventory::MovementView) \
    X(tavlo::core::inventory::IngredientInput) \
    X(tavlo::core::inventory::IngredientPatch) \
    X(tavlo::core::inventory::PurchaseLine) \
    X(tavlo::core::inventory::PurchaseInput) \
    X(tavlo::core::inventory::CountLine) \
    X(tavlo::core::inventory::CountInput) \
    X(tavlo::core::inventory::WasteLine) \
    X(tavlo::core::inventory::WasteInput)
TAVLO_CORE_INVENTORY_RECORDS(TAVLO_JSON_EXTERN)
