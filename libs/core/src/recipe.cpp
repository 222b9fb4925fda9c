/*
 * Validates recipe and product page input, checks and prices a guest's choices against one sized
 * recipe, and turns such a recipe into stock usage and food cost. Validation gathers errors over
 * the whole form, and clears unused fields only after every recipe check has passed. check_choices
 * reports unknown or repeated ids; the pricing and usage functions take the same changes and picks
 * but skip unknown ids silently, so a caller that needs an error has to run check_choices first.
 * For costing, costing_picks supplies the picks, deduction turns them into quantities, and
 * usage_cost prices those.
 */
#include "tavlo/core/recipe.hpp"

#include <unordered_set>
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "tavlo/core/text.hpp"

namespace tavlo::core::recipe {

using validation::path;

namespace {

constexpr std::int64_t kMaxQty = kMaxLineQtyMilli;
constexpr std::int64_t kMaxExtraPrice = 100'000'000;
constexpr i128 kCostScale = 1'000'000'000;  // quantity (1e-3) x unit cost (1e-6) = 1e-9 minor units
// One whole in basis points, so a rate of 2,100 means 21%.
constexpr std::int64_t kBp = 10'000;

// Both ends are inclusive.
bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Names compared with A-Z folded; every other character must match exactly.

// The trimmed text, absent when blank.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    const std::string_view t = text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Writes the cleaned names back into `sizes`, so the caller keeps the text that was judged.
void check_sizes(ValidationErrors& errors, std::vector<RecipeSizeInput>& sizes) {
    if (sizes.empty()) errors.add("sizes", "required");
    else if (sizes.size() > json::max_items_of<&RecipeInput::sizes>) errors.add("sizes", "too_many");
    // Owns its strings, because the lower-cased names are temporaries that a view would outlive.
    std::unordered_set<std::string> seen;  // lower-cased names
    seen.reserve(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string field = path(path("sizes", i), "name");
        auto& size = sizes[i];
        if (sizes.size() == 1) {
            // A recipe's only size may stay unnamed.
            size.name = std::string(text::trim(size.name));
            // Only the length is judged here; a blank name passes and is stored empty.
            if (text::char_count(size.name) > json::max_length_of<&RecipeSizeInput::name>) errors.add(field, "too_long");
            continue;
        }
        size.name = errors.text(field, size.name, json::max_length_of<&RecipeSizeInput::name>);
        // "Large" and "LARGE" collide here, and the error lands on the later of the two. The
        // insert also registers the name for the sizes that follow.
        if (!seen.insert(text::ascii_lower(text::visible(size.name))).second) errors.add(field, "duplicate");
    }
}

// `sizes` is the number of sizes in the recipe, and each line must carry exactly that many
// quantities. The set below holds views into `lines`, which must stay unchanged while it is in
// use.
void check_lines(ValidationErrors& errors, const std::vector<RecipeLineInput>& lines, std::size_t sizes) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string base = path("lines", i);
        const auto& line = lines[i];
        if (!seen.insert(line.ingredient_id).second) errors.add(path(base, "ingredientId"), "duplicate");
        const std::string qtys = path(base, "qtys");
        // The branches run from structure to content, so a line gets at most one error for its
        // quantities. The later tests can then rely on the count being right.
        if (line.qtys.size() != sizes) {
            errors.add(qtys, "invalid");
        } else if (sizes == 0) {
            errors.add(qtys, "required");
        } else if (std::any_of(line.qtys.begin(), line.qtys.end(),
                               [](auto q) { return !json::range_of<&RecipeLineInput::qtys>.holds(q); })) {
            errors.add(qtys, "out_of_range");
        } else if (std::all_of(line.qtys.begin(), line.qtys.end(), [](auto q) { return q == 0; })) {
            // A line may be zero for some sizes but not for all of them: with two sizes, 0 and 150
            // pass, 0 and 0 do not.
            errors.add(qtys, "required");
        }
        // Extra values are judged only when extras are allowed; otherwise normalize_lines zeroes
        // them later, so leftovers from a form do no harm. An extra must add at least 1 thousandth
        // but may cost nothing.
        if (line.extra_allowed) {
            if (!in_range(line.extra_qty_milli, 1, kMaxQty)) errors.add(path(base, "extraQtyMilli"), "out_of_range");
            if (!in_range(line.extra_price_cents, 0, kMaxExtraPrice)) {
                errors.add(path(base, "extraPriceCents"), "out_of_range");
            }
        }
    }
}

// `seen`: the ingredients of the group's earlier options.
void check_option(ValidationErrors& errors, const std::string& base, const RecipeGroupInput& group, std::size_t j,
                  std::size_t sizes, std::unordered_set<std::string_view>& seen) {
    // An option either names an ingredient, and then needs one quantity per size, or is only a
    // label such as a cooking preference, and then the label is required.
    const auto& option = group.options[j];
    const auto label = trimmed_or_absent(option.label);
    if (option.ingredient_id) {
        // The set covers one group, so the same ingredient may still appear in another group.
        if (!seen.insert(*option.ingredient_id).second) errors.add(path(base, "ingredientId"), "duplicate");
        // Options may leave a size without quantity: all zeros are fine here.
        if (option.qtys.size() != sizes) {
            errors.add(path(base, "qtys"), "invalid");
        } else if (std::any_of(option.qtys.begin(), option.qtys.end(),
                               [](auto q) { return !json::range_of<&RecipeOptionInput::qtys>.holds(q); })) {
            errors.add(path(base, "qtys"), "out_of_range");
        }
    } else if (!label) {
        errors.add(path(base, "label"), "required");
    }
    // Applies to both kinds of option, since an ingredient option may carry a label too.
    if (label && text::char_count(*label) > json::max_length_of<&RecipeOptionInput::label>) {
        errors.add(path(base, "label"), "too_long");
    }
    errors.range(path(base, "priceDeltaCents"), option.price_delta_cents,
                 json::range_of<&RecipeOptionInput::price_delta_cents>);
    if (option.extra_allowed) {
        // A label-only option has no stock to take, so its extra quantity is not judged and
        // clean_groups sets it to 0. Its extra price below still counts.
        if (option.ingredient_id && !in_range(option.extra_qty_milli, 1, kMaxQty)) {
            errors.add(path(base, "extraQtyMilli"), "out_of_range");
        }
        if (!in_range(option.extra_price_cents, 0, kMaxExtraPrice)) {
            errors.add(path(base, "extraPriceCents"), "out_of_range");
        }
    }
}

// Checks each group and its options, and writes the cleaned group names back in place.
void check_groups(ValidationErrors& errors, std::vector<RecipeGroupInput>& groups, std::size_t sizes) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const std::string base = path("groups", i);
        auto& group = groups[i];
        group.name = errors.text(path(base, "name"), group.name, json::max_length_of<&RecipeGroupInput::name>);
        const auto options = static_cast<std::int64_t>(group.options.size());
        if (options == 0) errors.add(path(base, "options"), "required");
        // Requiring more picks than there are options could never be met: with 2 options, a
        // minimum of 3 is rejected. An empty group accepts only 0 here.
        if (!in_range(group.min_select, 0, options)) errors.add(path(base, "minSelect"), "out_of_range");
        // No maximum means no upper limit. One larger than the number of options is accepted, but
        // it must be at least 1 and not below the minimum.
        if (group.max_select && (*group.max_select < 1 || *group.max_select < group.min_select)) {
            errors.add(path(base, "maxSelect"), "out_of_range");
        }
        // Has no upper bound: free places beyond the number of picks simply stay unused in
        // option_prices.
        if (group.free_count < 0) errors.add(path(base, "freeCount"), "out_of_range");
        const auto defaults =
            std::count_if(group.options.begin(), group.options.end(), [](const auto& o) { return o.is_default; });
        // Too many defaults would make the preselected choice fail check_choices. Fewer defaults
        // than the minimum are accepted, which leaves the rest for the guest to pick.
        if (group.max_select && defaults > *group.max_select) errors.add(path(base, "options"), "too_many_defaults");
        std::unordered_set<std::string_view> seen;
        for (std::size_t j = 0; j < group.options.size(); ++j) {
            check_option(errors, path(path(base, "options"), j), group, j, sizes, seen);
        }
    }
}

// Resets the values that check_option let through unjudged. It must run after the checks, because
// it would otherwise hide what was sent.
void clean_groups(std::vector<RecipeGroupInput>& groups, std::size_t sizes) {
    for (auto& group : groups) {
        for (auto& option : group.options) {
            option.label = trimmed_or_absent(option.label);
            // Gives a label-only option one zero per size, so that after validation every option
            // has as many quantities as the recipe has sizes.
            if (!option.ingredient_id) option.qtys.assign(sizes, 0);
            // Extra quantity needs both permission and an ingredient, while extra price needs only
            // permission. A label-only option can therefore still charge for an extra.
            if (!option.extra_allowed || !option.ingredient_id) option.extra_qty_milli = 0;
            if (!option.extra_allowed) option.extra_price_cents = 0;
        }
    }
}

// The result points into `recipe`, so it is valid only while the recipe lives and its base list is
// unchanged. Null means no such line.
const BaseLine* base_line_of(const SizedRecipe& recipe, std::string_view ingredient_id) {
    for (const auto& line : recipe.base) {
        if (line.ingredient_id == ingredient_id) return &line;
    }
    return nullptr;
}

const ChoiceOption* option_of(const ChoiceGroup& group, std::string_view line_id) {
    for (const auto& option : group.options) {
        if (option.line_id == line_id) return &option;
    }
    return nullptr;
}

// Searches the groups in order and returns the first match, so line ids need to be unique across
// the whole recipe, not just within a group.
const ChoiceOption* option_of(const SizedRecipe& recipe, std::string_view line_id) {
    for (const auto& group : recipe.groups) {
        if (const auto* option = option_of(group, line_id)) return option;
    }
    return nullptr;
}

// Clamps to the 64-bit limits, because a plain narrowing cast would turn a huge quantity into an
// unrelated number.
std::int64_t saturate(i128 v) {
    constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// An empty lookup or an ingredient without a known cost counts as 0, so costing goes on with a
// lower total instead of failing.
std::int64_t unit_cost(const CostLookup& cost_of, std::string_view ingredient_id) {
    return cost_of ? cost_of(ingredient_id).value_or(0) : 0;
}

}  // namespace

// ---------------------------------------------------------------- recipe inputs

std::vector<RecipeLineInput> normalize_lines(std::vector<RecipeLineInput> lines) {
    // Works on the by-value parameter; the caller gets the changed list through the return value.
    for (auto& line : lines) {
        if (!line.extra_allowed) {
            line.extra_qty_milli = 0;
            line.extra_price_cents = 0;
        }
    }
    return lines;
}

// Takes the input by value and edits it along the way, so the returned recipe holds the cleaned
// texts and not the raw ones.
std::expected<RecipeInput, ValidationErrors> RecipeInput::validate(RecipeInput in) {
    ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&RecipeInput::name>);
    check_sizes(errors, in.sizes);
    // Lines and groups are checked against the number of sizes sent, even when the sizes
    // themselves had errors, so one pass reports problems from all sections.
    check_lines(errors, in.lines, in.sizes.size());
    check_groups(errors, in.groups, in.sizes.size());
    // Trimming comes before the length check, so surrounding blanks do not count towards the limit
    // and blank notes become absent.
    in.prep_notes = trimmed_or_absent(in.prep_notes);
    if (in.prep_notes && text::char_count(*in.prep_notes) > json::max_length_of<&RecipeInput::prep_notes>) {
        errors.add("prepNotes", "too_long");
    }
    // The cleaning steps below rely on this return: they expect quantity lists whose lengths
    // already match the sizes.
    if (!errors.empty()) return std::unexpected(std::move(errors));
    in.lines = normalize_lines(std::move(in.lines));
    clean_groups(in.groups, in.sizes.size());
    return in;
}

// ---------------------------------------------------------------- choice checking and pricing

std::string_view problem_field(ChoiceProblem p) {
    // Problems with base ingredients go to one field; option problems and group counts fall to the
    // default.
    switch (p) {
        case ChoiceProblem::NotInRecipe:
        case ChoiceProblem::NotRemovable:
        case ChoiceProblem::ExtraNotAllowed:
        case ChoiceProblem::Conflicting:
            return "ingredients";
        default:
            return "options";
    }
}

// Both extra problems share one code, and only problem_field tells them apart. The return after
// the switch covers values that match no case.
std::string_view problem_code(ChoiceProblem p) {
    switch (p) {
        case ChoiceProblem::NotInRecipe: return "not_in_recipe";
        case ChoiceProblem::NotRemovable: return "not_removable";
        case ChoiceProblem::ExtraNotAllowed: return "extra_not_allowed";
        case ChoiceProblem::Conflicting: return "conflicting";
        case ChoiceProblem::UnknownOption: return "unknown";
        case ChoiceProblem::DuplicateOption: return "duplicate";
        case ChoiceProblem::OptionExtraNotAllowed: return "extra_not_allowed";
        case ChoiceProblem::TooFew: return "too_few";
        case ChoiceProblem::TooMany: return "too_many";
    }
    return "invalid";
}

// Stops at the first failure: changes first, then picks, then group counts. The failure carries
// the id of the ingredient, option line or group concerned, and an empty result means the choices
// are acceptable.
std::optional<ChoiceFailure> check_choices(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes,
                                           const std::vector<OptionPick>& picks) {
    std::unordered_set<std::string_view> changed;
    for (const auto& change : changes) {
        auto fail = [&](ChoiceProblem p) { return ChoiceFailure{p, change.ingredient_id}; };
        // A second change to the same ingredient conflicts even when it repeats the first one, so
        // later code has a single change per ingredient to apply.
        if (!changed.insert(change.ingredient_id).second) return fail(ChoiceProblem::Conflicting);
        const auto* line = base_line_of(recipe, change.ingredient_id);
        if (!line) return fail(ChoiceProblem::NotInRecipe);
        if (change.change == Change::extra && !line->extra_allowed) return fail(ChoiceProblem::ExtraNotAllowed);
        if (change.change == Change::remove && !line->removable) return fail(ChoiceProblem::NotRemovable);
    }
    std::unordered_set<std::string_view> picked;
    for (const auto& pick : picks) {
        auto fail = [&](ChoiceProblem p) { return ChoiceFailure{p, pick.line_id}; };
        // Rejecting repeats here also keeps the group counts below honest, since one option picked
        // twice would otherwise count as two.
        if (!picked.insert(pick.line_id).second) return fail(ChoiceProblem::DuplicateOption);
        const auto* option = option_of(recipe, pick.line_id);
        if (!option) return fail(ChoiceProblem::UnknownOption);
        if (pick.extra && !option->extra_allowed) return fail(ChoiceProblem::OptionExtraNotAllowed);
    }
    // Walks the recipe's groups and not the picks, so a group nobody touched is checked too: with
    // a minimum of 1 and no pick, 0 < 1 gives TooFew.
    for (const auto& group : recipe.groups) {
        const auto count = std::count_if(picks.begin(), picks.end(),
                                         [&](const OptionPick& p) { return option_of(group, p.line_id) != nullptr; });
        if (count < group.min_select) return ChoiceFailure{ChoiceProblem::TooFew, group.id};
        if (group.max_select && *group.max_select < count) return ChoiceFailure{ChoiceProblem::TooMany, group.id};
    }
    return std::nullopt;
}

// Keeps recipe order and picks no extras. The result does not always pass check_choices, as a
// group may have fewer defaults than its minimum.
std::vector<OptionPick> default_picks(const SizedRecipe& recipe) {
    std::vector<OptionPick> out;
    for (const auto& group : recipe.groups) {
        for (const auto& option : group.options) {
            if (option.is_default) out.push_back(OptionPick{option.line_id, false});
        }
    }
    return out;
}

// Maps each picked option's line id to its price. Picks that match no option have no entry.
std::map<std::string, std::int64_t> option_prices(const SizedRecipe& recipe, const std::vector<OptionPick>& picks) {
    std::map<std::string, std::int64_t> out;
    for (const auto& group : recipe.groups) {
        // Free places are counted per group, so each group gathers and ranks its own picks. A
        // repeated pick would take two places here and keep only the last price, so picks should
        // be unique.
        std::vector<std::pair<const ChoiceOption*, bool>> picked;
        for (const auto& pick : picks) {
            if (const auto* option = option_of(group, pick.line_id)) picked.emplace_back(option, pick.extra);
        }
        // The free places go to the most expensive picks; ties by line id.
        std::stable_sort(picked.begin(), picked.end(), [](const auto& a, const auto& b) {
            // A full order, independent of the order in which the guest picked, keeps the same
            // choice at the same price.
            if (a.first->price_delta_cents != b.first->price_delta_cents) {
                return a.first->price_delta_cents > b.first->price_delta_cents;
            }
            return a.first->line_id < b.first->line_id;
        });
        for (std::size_t k = 0; k < picked.size(); ++k) {
            const auto& [option, extra] = picked[k];
            // With 1 free place and deltas of 150, 100 and -50, the 150 becomes 0 and the others
            // stay. With 3 free places the -50 still applies, because zeroing a discount would
            // raise the price.
            const bool free = static_cast<std::int64_t>(k) < group.free_count && option->price_delta_cents >= 0;
            const std::int64_t base = free ? 0 : option->price_delta_cents;
            // An extra is charged even on a free pick: a free option with an extra price of 80
            // costs 80.
            const std::int64_t extra_part = extra && option->extra_allowed ? option->extra_price_cents : 0;
            out.insert_or_assign(option->line_id, base + extra_part);
        }
    }
    return out;
}

// Covers extras on base ingredients only; those on options are already part of option_prices.
// Extras the recipe does not allow add nothing.
std::int64_t extras_price(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes) {
    std::int64_t total = 0;
    for (const auto& change : changes) {
        if (change.change != Change::extra) continue;
        for (const auto& line : recipe.base) {
            if (line.ingredient_id == change.ingredient_id && line.extra_allowed) {
                total += line.extra_price_cents;
                break;
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------- stock usage and food cost

Usage deduction(const SizedRecipe& recipe, const std::vector<IngredientChange>& changes,
                const std::vector<OptionPick>& picks, std::int64_t units) {
    // Totals are built for one unit first, because a base line and an option may use the same
    // ingredient. A base of 100 with an extra of 50 and an option of 30 gives 180, and 3 units
    // take 540.
    Usage per_unit;
    for (const auto& line : recipe.base) {
        // A line without an ingredient has nothing to take from stock.
        if (line.qty_milli == 0 || line.ingredient_id.empty()) continue;
        std::int64_t qty = line.qty_milli;
        // The first change for the ingredient decides; a later one would be ignored.
        const auto change = std::find_if(changes.begin(), changes.end(),
                                         [&](const IngredientChange& c) { return c.ingredient_id == line.ingredient_id; });
        if (change != changes.end()) {
            // Permissions are tested again, so a removal or extra that the recipe forbids leaves
            // the base quantity as it is. Removal touches this line only, not an option with the
            // same ingredient.
            if (change->change == Change::remove && line.removable) qty = 0;
            if (change->change == Change::extra && line.extra_allowed) qty += line.extra_qty_milli;
        }
        per_unit[line.ingredient_id] += qty;
    }
    std::set<std::string_view> seen;
    for (const auto& pick : picks) {
        if (!seen.insert(pick.line_id).second) continue;  // a repeated pick counts once
        const auto* option = option_of(recipe, pick.line_id);
        // An option with no quantity takes nothing from stock, even when picked with extra.
        if (!option || !option->ingredient_id || option->qty_milli == 0) continue;
        std::int64_t qty = option->qty_milli;
        if (pick.extra && option->extra_allowed) qty += option->extra_qty_milli;
        per_unit[*option->ingredient_id] += qty;
    }
    Usage out;
    for (const auto& [ingredient, qty] : per_unit) {
        // Removed ingredients end at 0 and are left out of the result. The product is formed in
        // 128 bits and then clamped, so a large unit count cannot wrap.
        if (qty != 0) out.emplace(ingredient, saturate(static_cast<i128>(qty) * units));
    }
    return out;
}

// Sums at full precision and rounds once at the end: three items of 0.4 minor units make 1.2 and
// round to 1, while rounding each would give 0. As a scale check, 250 thousandths at a unit cost
// of 4,000,000 come to exactly 1.
Money usage_cost(const Usage& usage, const CostLookup& cost_of) {
    i128 sum = 0;
    for (const auto& [ingredient, qty] : usage) sum += static_cast<i128>(qty) * unit_cost(cost_of, ingredient);
    return money::div_round_half_away(sum, kCostScale);
}

// Picks a plausible cheapest order: all defaults, plus the least costly other options where the
// defaults do not reach the group's minimum.
std::vector<OptionPick> costing_picks(const SizedRecipe& recipe, const CostLookup& cost_of) {
    std::vector<OptionPick> out;
    for (const auto& group : recipe.groups) {
        std::vector<std::pair<i128, const ChoiceOption*>> others;
        std::int64_t defaults = 0;
        for (const auto& option : group.options) {
            if (option.is_default) {
                out.push_back(OptionPick{option.line_id, false});
                ++defaults;
            } else {
                // Ranks by ingredient cost, not by price delta. A label-only option or one with an
                // unknown cost counts as 0.
                const i128 cost =
                    option.ingredient_id ? static_cast<i128>(option.qty_milli) * unit_cost(cost_of, *option.ingredient_id)
                                         : 0;
                others.emplace_back(cost, &option);
            }
        }
        // With a minimum of 2 and 1 default, 1 more is needed; with 3 defaults the difference is
        // -1 and is raised to 0.
        const std::int64_t needed = std::max<std::int64_t>(0, std::max<std::int64_t>(0, group.min_select) - defaults);
        std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            // Equal costs fall back to the line id, so the choice does not depend on the order of
            // the options.
            return a.second->line_id < b.second->line_id;
        });
        for (std::size_t k = 0; k < others.size() && static_cast<std::int64_t>(k) < needed; ++k) {
            out.push_back(OptionPick{others[k].second->line_id, false});
        }
    }
    return out;
}

// Takes the tax out of a price that includes it: 1210 at 2,100 basis points gives 1210 x 10,000 /
// 12,100 = 1000.
Money net_price(Money price_cents, std::int64_t rate_bp, bool prices_include_tax) {
    if (!prices_include_tax || rate_bp == 0) return price_cents;
    return money::div_round_half_away(static_cast<i128>(price_cents) * kBp, static_cast<i128>(kBp) + rate_bp);
}

// The cost's share of the net price in basis points: 300 of 1000 gives 3,000, or 30%. A net price
// of zero or less has no meaningful share and would risk a division by zero.
std::optional<std::int64_t> food_cost_bp(Money cost_cents, Money net_price_cents) {
    if (net_price_cents <= 0) return std::nullopt;
    return money::div_round_half_away(static_cast<i128>(cost_cents) * kBp, net_price_cents);
}

// ---------------------------------------------------------------- product page

std::expected<ProductPageParts, ValidationErrors> ProductPageInput::validate(ProductPageInput in) {
    ValidationErrors errors;
    // Prices pair with sizes by position. This has to be compared before the sizes are moved into
    // the recipe below.
    if (in.prices_cents.size() != in.sizes.size()) errors.add("pricesCents", "invalid");
    for (std::size_t i = 0; i < in.prices_cents.size(); ++i) {
        errors.range(path("pricesCents", i), in.prices_cents[i], json::range_of<&ProductPageInput::prices_cents>);
    }

    // A page without a tax rate is untaxed: the product input must say so
    // (cleared), since a missing rate would mean the default one.
    menu::ProductInput product{
        .category_id = std::move(in.category_id),
        .name = in.name,
        .price_cents = in.prices_cents.empty() ? 0 : in.prices_cents.front(),
        .tax_rate_id = in.tax_rate_id ? ThreeState<std::string>::set(std::move(*in.tax_rate_id))
                                      : ThreeState<std::string>::cleared(),
        .sku = std::move(in.sku),
        .barcode = std::move(in.barcode),
        .description = std::move(in.description),
    };
    // The name is moved here but copied into the product above, so the product has to be built
    // first.
    RecipeInput recipe{
        .name = std::move(in.name),
        .prep_notes = std::move(in.prep_notes),
        .sizes = std::move(in.sizes),
        .lines = std::move(in.lines),
        .groups = std::move(in.groups),
    };
    // Both halves are validated before either result is looked at, so the user sees the errors of
    // both at once.
    auto product_ok = menu::ProductInput::validate(std::move(product));
    auto recipe_ok = RecipeInput::validate(std::move(recipe));

    // The page's prices are judged above, its name by the product's rule alone.
    if (!product_ok) {
        for (const auto& e : product_ok.error().errors()) {
            if (e.field != "priceCents") errors.add(e.field, e.code);
        }
    }
    if (!recipe_ok) {
        for (const auto& e : recipe_ok.error().errors()) {
            if (e.field != "name") errors.add(e.field, e.code);
        }
    }
    // Must return before the results are dereferenced below. If only the page's own checks failed,
    // both halves are valid and finish receives the errors instead.
    if (!product_ok || !recipe_ok) return std::unexpected(std::move(errors));
    return std::move(errors).finish(ProductPageParts{
        .product = std::move(*product_ok),
        .recipe = std::move(*recipe_ok),
        .station_id = std::move(in.station_id),
        .prices_cents = std::move(in.prices_cents),
    });
}

}  // namespace tavlo::core::recipe
