/*
 * Turns stored rows into inventory types, computes ingredient costs and checks the input for
 * ingredients, purchases, counts and waste. Quantities are held in thousandths of a unit and costs
 * in millionths of a cent, and the cost sums run in 128 bits before being brought back to 64. The
 * validate methods leave the object they are called on unchanged: they work on a copy, gather
 * errors field by field, and hand the copy to finish, so one call can report several faults.
 */
#include "tavlo/core/inventory.hpp"

#include <unordered_set>
#include <limits>
#include <utility>

#include "tavlo/core/money.hpp"

namespace tavlo::core::inventory {
namespace {

constexpr i128 kMicro = 1'000'000'000;  // micro-cents per thousandth times thousandths per unit

std::int64_t saturate(i128 v) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (v > max || v < min) return max;
    return static_cast<std::int64_t>(v);
}

std::string line_path(std::size_t i, std::string_view key) {
    return validation::path(validation::path("lines", i), key);
}

// Flags every later repetition of an ingredient once, in line order.
template <class Line>
void check_duplicates(ValidationErrors& errors, std::string_view prefix, const std::vector<Line>& lines) {
    // The views point into the ids held by lines, so nothing is copied. For ids a, b, a, a the
    // errors fall on indexes 2 and 3.
    std::unordered_set<std::string_view> seen;
    seen.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!seen.insert(lines[i].ingredient_id).second) {
            errors.add(validation::path(validation::path(prefix, i), "ingredientId"), "duplicate");
        }
    }
}

}  // namespace

Ingredient ingredient_from_row(Row row) {
    Ingredient out;
    out.id = std::move(row.id);
    out.name = std::move(row.name);
    out.category_id = std::move(row.category_id);
    // A stored unit that cannot be parsed becomes Unit::pc instead of failing the read.
    out.base_unit = parse_unit(row.base_unit).value_or(Unit::pc);
    out.on_hand_milli = row.on_hand_milli;
    out.low_stock_milli = row.low_stock_milli;
    out.cost_microcents = row.cost_microcents;
    out.purchase_unit = std::move(row.purchase_unit);
    out.purchase_factor_milli = row.purchase_factor_milli;
    out.auto_86 = row.auto_86;
    // Without a stored policy the field keeps the default it was built with.
    if (row.stock_policy) out.stock_policy = json::enum_parse<StockPolicy>(*row.stock_policy);
    return out;
}

MovementView movement_from_row(MovementRow row) {
    MovementView out;
    out.id = std::move(row.id);
    out.ingredient_id = std::move(row.ingredient_id);
    out.ingredient_name = std::move(row.ingredient_name);
    out.base_unit = parse_unit(row.base_unit).value_or(Unit::pc);
    out.delta_milli = row.delta_milli;
    out.reason = std::move(row.reason);
    out.unit_cost_microcents = row.unit_cost_microcents;
    out.order_item_id = std::move(row.order_item_id);
    out.staff_name = std::move(row.staff_name);
    out.note = std::move(row.note);
    out.created_at = row.created_at;
    return out;
}

// Works on its own copy of the settings and overwrites the fields the patch carries; an explicit
// false is a value too, since the test is on presence.
InventorySettings InventorySettingsPatch::apply(InventorySettings s) const {
    if (enabled) s.enabled = *enabled;
    if (deduct_on) s.deduct_on = *deduct_on;
    if (stock_policy) s.stock_policy = *stock_policy;
    if (auto_86) s.auto_86 = *auto_86;
    if (void_made_default) s.void_made_default = *void_made_default;
    if (low_stock_alerts) s.low_stock_alerts = *low_stock_alerts;
    return s;
}

// Cost per whole unit, rounded to nearest by adding half the divisor. 250 cents for 2000
// thousandths give 250 * 10^9 / 2000 = 125,000,000, or 125 cents a unit. A quantity below 1 counts
// as 1, which keeps the division defined.
std::int64_t unit_cost_microcents(std::int64_t total_cents, std::int64_t qty_milli) {
    const i128 q = qty_milli >= 1 ? qty_milli : 1;
    return saturate((i128{total_cents} * kMicro + q / 2) / q);
}

// Averages the old and received stock by quantity. With 1000 on hand at 200 and 3000 received at
// 400 the sum is 200,000 + 1,200,000 + 2000, and dividing by 4000 gives 350. Stock at or below
// zero carries no weight, so the receipt's price then stands alone.
std::int64_t weighted_average_cost(std::int64_t on_hand_milli, std::int64_t current_microcents,
                                   std::int64_t received_milli, std::int64_t receipt_microcents) {
    // Bounded by about 2^127 - 2^64 in magnitude, so the i128 sum cannot overflow.
    const i128 kept = on_hand_milli > 0 ? on_hand_milli : 0;
    const i128 n = kept + received_milli;
    // Nothing kept and nothing received: the old cost stays, and a division by zero is avoided.
    if (n == 0) return current_microcents;
    const i128 sum = i128{current_microcents} * kept + i128{received_milli} * receipt_microcents + n / 2;
    return saturate(sum / n);
}

std::expected<IngredientInput, ValidationErrors> IngredientInput::validate() const {
    ValidationErrors errors;
    IngredientInput out = *this;
    out.name = errors.text("name", name, json::max_length_of<&IngredientInput::name>);
    out.purchase_unit =
        errors.optional_text("purchaseUnit", purchase_unit, json::max_length_of<&IngredientInput::purchase_unit>);
    if (low_stock_milli)
        errors.range("lowStockMilli", *low_stock_milli, json::range_of<&IngredientInput::low_stock_milli>);
    errors.range("initialStockMilli", initial_stock_milli, json::range_of<&IngredientInput::initial_stock_milli>);
    errors.range("costMicrocents", cost_microcents, json::range_of<&IngredientInput::cost_microcents>);
    // Unit and factor come as a pair: both or neither pass. The cleaned unit is tested, so one
    // that cleaning removed counts as absent.
    if (out.purchase_unit.has_value() != purchase_factor_milli.has_value()) {
        errors.add("purchaseFactorMilli", "required_with_unit");
    }
    if (purchase_factor_milli) {
        errors.range("purchaseFactorMilli", *purchase_factor_milli,
                     json::range_of<&IngredientInput::purchase_factor_milli>);
    }
    return std::move(errors).finish(std::move(out));
}

std::expected<IngredientPatch, ValidationErrors> IngredientPatch::validate(const Ingredient& current) const {
    ValidationErrors errors;
    IngredientPatch out = *this;
    if (name) out.name = errors.text("name", *name, json::max_length_of<&IngredientPatch::name>);
    if (purchase_unit.is_set()) {
        auto cleaned = errors.optional_text("purchaseUnit", purchase_unit.value(),
                                            json::max_length_of<&IngredientPatch::purchase_unit>);
        // Cleaning may leave no text, which then turns the patch into a request to clear the unit.
        out.purchase_unit = cleaned ? ThreeState<std::string>::set(std::move(*cleaned)) : ThreeState<std::string>::cleared();
    }
    if (low_stock_milli.is_set()) {
        errors.range("lowStockMilli", low_stock_milli.value(), json::range_of<&IngredientPatch::low_stock_milli>);
    }
    if (cost_microcents)
        errors.range("costMicrocents", *cost_microcents, json::range_of<&IngredientPatch::cost_microcents>);

    // The pair rule has to hold for the ingredient as it will be after the patch. If it has a unit
    // and a factor and the patch clears just the unit, unit_after is empty, factor_after is not,
    // and an error is added.
    const auto unit_after = out.purchase_unit.apply(current.purchase_unit);
    const auto factor_after = out.purchase_factor_milli.apply(current.purchase_factor_milli);
    if (unit_after.has_value() != factor_after.has_value()) errors.add("purchaseFactorMilli", "required_with_unit");
    // This also checks a factor carried over from current, not just one in the patch.
    if (factor_after)
        errors.range("purchaseFactorMilli", *factor_after, json::range_of<&IngredientPatch::purchase_factor_milli>);
    return std::move(errors).finish(std::move(out));
}

std::expected<PurchaseInput, ValidationErrors> PurchaseInput::validate() const {
    ValidationErrors errors;
    PurchaseInput out = *this;
    if (lines.empty()) errors.add("lines", "required");
    check_duplicates(errors, "lines", lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        errors.range(line_path(i, "qtyMilli"), lines[i].qty_milli, json::range_of<&PurchaseLine::qty_milli>);
        if (lines[i].total_cost_cents) {
            errors.range(line_path(i, "totalCostCents"), *lines[i].total_cost_cents,
                         json::range_of<&PurchaseLine::total_cost_cents>);
        }
    }
    out.note = errors.optional_text("note", note, json::max_length_of<&PurchaseInput::note>);
    return std::move(errors).finish(std::move(out));
}

// The prefix lets a caller place the errors under the path where its own list of count lines sits.
void check_count_lines(ValidationErrors& errors, std::string_view prefix, const std::vector<CountLine>& lines) {
    check_duplicates(errors, prefix, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        errors.range(validation::path(validation::path(prefix, i), "countedMilli"), lines[i].counted_milli,
                     json::range_of<&CountLine::counted_milli>);
    }
}

std::expected<CountInput, ValidationErrors> CountInput::validate() const {
    ValidationErrors errors;
    CountInput out = *this;
    if (lines.empty()) errors.add("lines", "required");
    check_count_lines(errors, "lines", lines);
    out.note = errors.optional_text("note", note, json::max_length_of<&CountInput::note>);
    return std::move(errors).finish(std::move(out));
}

std::expected<WasteInput, ValidationErrors> WasteInput::validate() const {
    ValidationErrors errors;
    WasteInput out = *this;
    if (lines.empty()) errors.add("lines", "required");
    check_duplicates(errors, "lines", lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        errors.range(line_path(i, "qtyMilli"), lines[i].qty_milli, json::range_of<&WasteLine::qty_milli>);
    }
    // The reason goes through text, not through optional_text as the notes do.
    out.reason = errors.text("reason", reason, json::max_length_of<&WasteInput::reason>);
    return std::move(errors).finish(std::move(out));
}

}  // namespace tavlo::core::inventory
