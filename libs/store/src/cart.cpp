/*
 * Prices a list of cart lines against the stored menu and gives back a full quote, or an error
 * that ends the whole quote. Shared data (menu, tax mode, ingredient names) is read once before
 * the loop; each line then goes through its checks, a recipe read, pricing and the building of its
 * quoted line. The pricing inputs and results are collected beside the quoted lines, because the
 * totals are worked out from them after the last line. The helpers in the unnamed namespace only
 * shape what the quote displays and do not feed the amounts charged.
 */
#include "tavlo/store/cart.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "tavlo/core/pricing.hpp"
#include "tavlo/core/station.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/recipe.hpp"

#include "try.hpp"

namespace tavlo::store::cart {

namespace {

namespace order = core::order;
namespace recipe = core::recipe;
namespace pricing = core::pricing;

// Taken from the range declared on the record's own field, so the limit checked here cannot drift
// from that one.
constexpr std::int64_t kMaxQuantity = core::json::range_of<&core::order::CartLine::quantity>.maximum;
constexpr std::size_t kMaxNotes = 200;

// The first `max` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto byte = static_cast<unsigned char>(s[i]);
        // Bytes of the form 10xxxxxx continue a character, and the short circuit leaves them
        // uncounted, so a cut never splits one. With max 2, "aéb" counts a and é, then stops at b
        // (byte 3) and returns the three bytes of "aé".
        if ((byte & 0xC0) != 0x80 && count++ == max) return std::string(s.substr(0, i));
    }
    return std::string(s);
}

// Absent and blank notes both become nullopt. Trimming comes before the cut so that surrounding
// blanks do not use up the allowed characters.
std::optional<std::string> clean_notes(const std::optional<std::string>& notes) {
    if (!notes) return std::nullopt;
    const auto trimmed = core::text::trim(*notes);
    if (trimmed.empty()) return std::nullopt;
    return first_chars(trimmed, kMaxNotes);
}

bool is_default_option(const recipe::SizedRecipe& sized, const std::string& line_id) {
    for (const auto& group : sized.groups)
        for (const auto& option : group.options)
            if (option.is_default && option.line_id == line_id) return true;
    return false;
}

template <class M>
std::string name_in(const M& names, const std::string& key) {
    // An unknown key gives an empty name and does not fail the quote.
    auto it = names.find(key);
    return it == names.end() ? std::string{} : it->second;
}

// The size and the priced picks in option order; free defaults are not shown.
std::vector<order::QuotedModifier> modifiers_of(const store::recipe::ForSale& sale,
                                                const std::vector<recipe::OptionPick>& picks,
                                                const std::map<std::string, std::int64_t>& prices) {
    std::vector<order::QuotedModifier> out;
    // The size stays although its delta is 0.
    if (sale.size_id && sale.size_name) out.push_back({*sale.size_id, *sale.size_name, 0});
    auto position = [&](const std::string& line_id) {
        auto it = std::ranges::find(sale.option_ids, line_id);
        return static_cast<std::size_t>(it - sale.option_ids.begin());  // unknown ids sort last
    };
    // Sorted on a copy, as the caller's picks keep their own order in the quote. With option_ids
    // a, b, c, the picks c, x, a get positions 2, 3, 0 and come out as a, c, x; the stable sort
    // keeps picks of equal position in the order given.
    std::vector<recipe::OptionPick> ordered = picks;
    std::ranges::stable_sort(ordered, {}, [&](const recipe::OptionPick& p) { return position(p.line_id); });
    for (const auto& pick : ordered) {
        auto price = prices.find(pick.line_id);
        const core::Money delta = price == prices.end() ? 0 : price->second;
        // Both conditions are needed: a default that costs something is listed, and so is a free
        // pick that is not a default.
        if (delta == 0 && is_default_option(sale.sized, pick.line_id)) continue;
        auto name = name_in(sale.names, pick.line_id);
        if (pick.extra) name += " (extra)";
        out.push_back({pick.line_id, std::move(name), delta});
    }
    return out;
}

// The line's changes, then the defaults left out of multi-choice groups as removals.
std::vector<order::QuotedIngredient> ingredients_of(const store::recipe::ForSale& sale, const order::CartLine& line,
                                                    const std::vector<recipe::OptionPick>& picks,
                                                    const std::unordered_map<std::string, std::string>& names) {
    std::vector<order::QuotedIngredient> out;
    for (const auto& change : line.ingredients) {
        // Only an extra of an ingredient found in the base recipe carries a price; other changes
        // are listed at 0.
        core::Money price = 0;
        if (change.change == recipe::Change::extra) {
            auto base = std::ranges::find(sale.sized.base, change.ingredient_id, &recipe::BaseLine::ingredient_id);
            if (base != sale.sized.base.end()) price = base->extra_price_cents;
        }
        out.push_back({change.ingredient_id, name_in(names, change.ingredient_id), change.change, price});
    }
    for (const auto& group : sale.sized.groups) {
        // In a single-choice group another pick simply replaces the default, so it is not a
        // removal. In a group allowing 3 with defaults a and b, picking only a lists b as removed.
        if (group.max_select == 1) continue;
        for (const auto& option : group.options) {
            if (!option.is_default) continue;
            if (std::ranges::any_of(picks, [&](const recipe::OptionPick& p) { return p.line_id == option.line_id; }))
                continue;
            // An option without an ingredient is identified by its line id. The name is looked up
            // by line id in either case.
            out.push_back({option.ingredient_id.value_or(option.line_id), name_in(sale.names, option.line_id),
                           recipe::Change::remove, 0});
        }
    }
    return out;
}

}  // namespace

std::string CartError::to_string() const {
    switch (kind_) {
        case Kind::Line: return fmt::format("line {}: {}", index_, code_);
        case Kind::Empty: return "the cart is empty";
        case Kind::Store: return store_->to_string();
    }
    return {};
}

Result<order::Quote, CartError> quote(Db db, const std::vector<order::CartLine>& lines) {
    if (lines.empty()) return std::unexpected(CartError::empty());
    // The recipe data of every product would be read for nothing: each
    // line reads its own product's recipe below.
    TAVLO_TRY(const auto listed, menu::menu_for_quote(db));
    TAVLO_TRY(const bool inclusive, orders::tax_inclusive(db));
    // Only the names: the list's order and the rest of its rows go unused.
    TAVLO_TRY(const auto ingredient_names, inventory::names(db));

    order::Quote out;
    out.tax_inclusive = inclusive;
    // One entry per quoted line, in the same order as out.lines.
    std::vector<std::pair<pricing::LineInput, pricing::PricedLine>> priced;

    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto& line = lines[index];
        auto refuse = [&](std::string_view field, std::string_view code) {
            return std::unexpected(CartError::line(index, field, code));
        };
        // Checks in this order; the first failure of the first bad line is reported.
        if (line.quantity < 1 || line.quantity > kMaxQuantity) return refuse("quantity", "out_of_range");
        auto product = std::ranges::find(listed.products, line.product_id, &core::menu::Product::id);
        if (product == listed.products.end()) return refuse("productId", "unknown");
        if (!product->available) return refuse("productId", "unavailable");
        auto category = std::ranges::find(listed.categories, product->category_id, &core::menu::Category::id);
        // A product whose category is not listed is routed by its own station alone.
        const auto category_station = category == listed.categories.end() ? std::nullopt : category->station_id;
        const auto route = core::station::route(product->station_id, category_station, listed.stations);
        if (std::holds_alternative<core::station::Hidden>(route)) return refuse("productId", "station_closed");

        // The price for the chosen size comes back in sale->price_cents, and that one is charged
        // below, not the product's own.
        auto sale = store::recipe::for_sale(db, product->id, line.size_id, product->price_cents);
        if (!sale) {
            switch (sale.error().kind()) {
                case store::recipe::ForSaleError::Kind::NoSuchSize: return refuse("sizeId", "unknown");
                case store::recipe::ForSaleError::Kind::SizeRequired: return refuse("sizeId", "required");
                case store::recipe::ForSaleError::Kind::Store:
                    // A store failure is passed on as it is, without a line index, since the cart
                    // line did not cause it.
                    return std::unexpected(CartError(*sale.error().store_error()));
            }
        }
        // Absent options mean the recipe's defaults, while a present but empty list means nothing
        // was picked and is checked as such.
        const auto picks = line.options ? *line.options : recipe::default_picks(sale->sized);
        if (auto failure = recipe::check_choices(sale->sized, line.ingredients, picks))
            return refuse(recipe::problem_field(failure->problem), recipe::problem_code(failure->problem));
        const auto option_prices = recipe::option_prices(sale->sized, picks);
        core::Money options_cents = 0;
        // Added in 128 bits, so the sum itself cannot overflow before it is checked and brought
        // back to Money.
        for (const auto& [id, price] : option_prices) options_cents = core::money::checked(core::i128{options_cents} + price);

        pricing::LineInput input;
        if (product->tax_rate_id) {
            auto rate = std::ranges::find(listed.tax_rates, *product->tax_rate_id, &core::menu::TaxRate::id);
            // A rate id missing from the listed rates leaves tax_rate unset, and the line is
            // priced without one.
            if (rate != listed.tax_rates.end()) input.tax_rate = pricing::LineTax{rate->id, rate->rate_bp};
        }
        input.base_cents = sale->price_cents;
        input.options_cents = options_cents;
        input.extras_cents = recipe::extras_price(sale->sized, line.ingredients);
        input.quantity = line.quantity;
        const auto price = pricing::price_line(input, inclusive);

        order::QuotedLine q;
        q.product_id = product->id;
        q.name = product->name;
        q.quantity = line.quantity;
        q.unit_price_cents = price.unit_price_cents;
        q.subtotal_cents = price.subtotal_cents;
        q.tax_cents = price.tax_cents;
        if (input.tax_rate) {
            q.tax_rate_id = input.tax_rate->tax_rate_id;
            q.tax_rate_bp = input.tax_rate->tax_rate_bp;
        }
        q.size_id = sale->size_id;
        // Stores the picks actually priced, including defaults filled in for a line that named no
        // options.
        q.options = picks;
        q.changes = line.ingredients;
        q.modifiers = modifiers_of(*sale, picks, option_prices);
        q.ingredients = ingredients_of(*sale, line, picks, ingredient_names);
        q.notes = clean_notes(line.notes);
        out.lines.push_back(std::move(q));
        // The input is moved away here, so this has to stay after the reads of input.tax_rate
        // above.
        priced.emplace_back(std::move(input), price);
    }

    // Takes the same inclusive flag as price_line, so lines and totals treat tax alike.
    const auto totals = pricing::totals(priced, inclusive);
    out.subtotal_cents = totals.subtotal_cents;
    out.tax_cents = totals.tax_cents;
    out.total_cents = totals.total_cents;
    for (const auto& [id, tax] : totals.tax_by_rate) {
        auto rate = std::ranges::find(listed.tax_rates, id, &core::menu::TaxRate::id);
        if (rate != listed.tax_rates.end()) out.taxes.push_back({id, rate->name, rate->rate_bp, tax});
    }
    return out;
}

}  // namespace tavlo::store::cart
