/*
 * Saves a recipe by matching the submitted rows against the stored ones: a matched row keeps its
 * id, an unmatched stored row is archived, and the submitted rows are then inserted or updated in
 * input order. The product page functions build on this. duplicate_page turns a stored page into
 * fresh input for create_page, which makes the product and hands over to save_page, which patches
 * the product, saves the recipe and links the two. The same Tx is passed down the whole chain, and
 * events are appended through it after the writes they describe.
 */
#include "tavlo/store/recipe.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/menu.hpp"
#include "try.hpp"

// The writing half of recipes: a recipe saved whole, a product linked to one,
// product pages made, saved and copied. The reading half is recipe.cpp.

namespace tavlo::store::recipe {

namespace cr = core::recipe;
using detail::Columns;

// ---------------------------------------------------------------- new recipes

Result<std::string> insert_head(Tx db, const std::string& name) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        const std::string id = core::id::new_id();
        const std::int64_t now = core::id::now_ms();
        TAVLO_TRY_VOID(conn.execute("INSERT INTO recipe (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)", id,
                                    name, now, now));
        // A new recipe starts with one unnamed size at sort 0, so it has a size before its first
        // save. That first save can take this row over instead of adding another.
        TAVLO_TRY_VOID(conn.execute("INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES (?, ?, '', 0)",
                                    core::id::new_id(), id));
        return id;
    });
}

// ---------------------------------------------------------------- recipe saving

Result<void> write_qtys(Tx db, std::string_view line_id, const std::vector<std::string>& size_ids,
                        const std::vector<std::int64_t>& qtys) {
    return db.with([&](Connection& conn) -> Result<void> {
        // The old quantities go first, so the line ends up with just the rows written below and
        // nothing stays behind for a size that was dropped.
        TAVLO_TRY_VOID(conn.execute("DELETE FROM recipe_line_qty WHERE line_id = ?", line_id));
        for (std::size_t i = 0; i < size_ids.size() && i < qtys.size(); ++i) {
            // A quantity of zero or less is stored as no row at all. With sizes S, M, L and qtys
            // 100, 0, 250, the line gets rows for S and L only. If the two lists differ in length,
            // the surplus of the longer one is ignored.
            if (qtys[i] <= 0) continue;
            TAVLO_TRY_VOID(conn.execute("INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES (?, ?, ?)",
                                        line_id, size_ids[i], qtys[i]));
        }
        return {};
    });
}

Result<std::string> upsert_size(Tx db, std::string_view recipe_id, const std::string& id,
                                bool exists, const std::string& name, std::int64_t sort) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        // The caller says whether the row exists. In save that is true only for an id claimed from
        // the loaded sizes, so the update cannot reach a size of another recipe.
        TAVLO_TRY_VOID(exists ? conn.execute("UPDATE recipe_size SET name = ?, sort = ? WHERE id = ?", name, sort, id)
                              : conn.execute("INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES (?, ?, ?, ?)",
                                             id, recipe_id, name, sort));
        return id;
    });
}

// A kept base line may have been set aside (archived) by the save so that
// ingredients can move between lines; writing it makes it live again.
Result<std::string> upsert_base(Tx db, std::string_view recipe_id, const std::string& id,
                                const cr::RecipeLineInput& line, std::int64_t sort) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        // On a conflict recipe_id is left as it was, so an existing line stays with its recipe.
        // The cleared archived_at is what brings back the lines that save set aside.
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO recipe_line (id, recipe_id, ingredient_id, removable, extra_allowed, extra_qty_milli, "
            "extra_price_cents, sort) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
            "ingredient_id = excluded.ingredient_id, removable = excluded.removable, "
            "extra_allowed = excluded.extra_allowed, extra_qty_milli = excluded.extra_qty_milli, "
            "extra_price_cents = excluded.extra_price_cents, sort = excluded.sort, archived_at = NULL",
            id, recipe_id, line.ingredient_id, line.removable, line.extra_allowed, line.extra_qty_milli,
            line.extra_price_cents, sort));
        return id;
    });
}

Result<std::string> upsert_option(Tx db, std::string_view recipe_id, std::string_view group_id,
                                  const std::string& id, const cr::RecipeOptionInput& option,
                                  std::int64_t sort) {
    return db.with([&](Connection& conn) -> Result<std::string> {
        // Unlike upsert_base, a conflict here does not clear archived_at. That works because save
        // does not archive a claimed option before rewriting it; an option archived earlier would
        // stay archived.
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents, "
            "extra_allowed, extra_qty_milli, extra_price_cents, sort) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (id) DO UPDATE SET group_id = excluded.group_id, ingredient_id = excluded.ingredient_id, "
            "label = excluded.label, is_default = excluded.is_default, "
            "price_delta_cents = excluded.price_delta_cents, extra_allowed = excluded.extra_allowed, "
            "extra_qty_milli = excluded.extra_qty_milli, extra_price_cents = excluded.extra_price_cents, "
            "sort = excluded.sort",
            id, recipe_id, group_id, option.ingredient_id, option.label, option.is_default, option.price_delta_cents,
            option.extra_allowed, option.extra_qty_milli, option.extra_price_cents, sort));
        return id;
    });
}

namespace {

// Only A to Z are folded and other bytes must match exactly: "Salse" equals "SALSE", but "É" and
// "é" differ. The size check comes first so that the loop can index both strings.
bool same_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Claims loaded rows for input rows: each loaded row once, first match wins.
class Claims {
public:
    // Scans the rows in their loaded order and marks the one it returns as taken. An empty result
    // means the input row has nothing to keep and will get a new id. That includes a second input
    // row naming an id already claimed.
    template <class Row, class Match>
    std::optional<std::string> first(const std::vector<Row>& rows, Match&& match) {
        for (const auto& row : rows) {
            if (taken_.contains(row.id) || !match(row)) continue;
            taken_.insert(row.id);
            return row.id;
        }
        return std::nullopt;
    }
    template <class Row>
    std::optional<std::string> by_id(const std::vector<Row>& rows, const std::optional<std::string>& id) {
        if (!id) return std::nullopt;
        return first(rows, [&](const Row& row) { return row.id == *id; });
    }
    // After matching, this tells save which loaded rows survive; those not taken are archived.
    bool kept(const std::string& id) const { return taken_.contains(id); }

private:
    std::set<std::string> taken_;
};

// The match result for one input group. The options run parallel to the input group's options, and
// an empty entry stands for a row still to be created.
struct KeptGroup {
    std::optional<std::string> id;
    std::vector<std::optional<std::string>> options;
};

}  // namespace

Result<cr::Recipe, RecipeError> save(Tx db, std::string_view recipe_id, const cr::RecipeInput& input,
                                     const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<cr::Recipe, RecipeError> {
        TAVLO_TRY(auto loaded_r, load(Db(conn), recipe_id));
        if (!loaded_r) return std::unexpected(RecipeError::not_found("recipe"));
        const Loaded loaded = std::move(*loaded_r);
        // Refers into the local copy, which lives until the end of the lambda, and is used from
        // here on in place of the recipe_id argument.
        const std::string& rid = loaded.id;

        // Every ingredient named must be live, before anything is written.
        std::vector<std::string_view> ingredients;
        // The views point into input, which is not changed during the save. Group options without
        // an ingredient are plain labels and have nothing to check.
        for (const auto& line : input.lines) ingredients.push_back(line.ingredient_id);
        for (const auto& group : input.groups)
            for (const auto& option : group.options)
                if (option.ingredient_id) ingredients.push_back(*option.ingredient_id);
        for (const auto ingredient : ingredients) {
            TAVLO_TRY(auto st, conn.query("SELECT 1 FROM ingredient WHERE id = ? AND archived_at IS NULL", ingredient));
            TAVLO_TRY(auto found, st.step());
            if (!found) return std::unexpected(RecipeError::of(RecipeError::Kind::UnknownIngredient));
        }
        const std::int64_t now = core::id::now_ms();

        // Which input rows keep an existing id.
        std::vector<LineRow> base;
        std::vector<LineRow> options;
        // Base lines and group options come from the same list. Splitting them by group_id keeps
        // an input base line from claiming an option that uses the same ingredient, and the other
        // way round.
        for (const auto& line : loaded.lines) (line.group_id ? options : base).push_back(line);

        Claims size_claims;
        std::vector<std::optional<std::string>> kept_sizes;
        for (const auto& size : input.sizes) {
            // An id that is not among the loaded sizes is not an error: the claim comes back empty
            // and the size is created under a new id, not under the one sent.
            if (size.id) {
                kept_sizes.push_back(size_claims.by_id(loaded.sizes, size.id));
            } else if (input.sizes.size() == 1) {
                // A lone size without an id takes over the first loaded size, so its id survives a
                // rename. With several sizes there is no telling which one an entry without an id
                // means, so each such entry becomes a new size.
                kept_sizes.push_back(size_claims.first(loaded.sizes, [](const SizeRow&) { return true; }));
            } else {
                kept_sizes.push_back(std::nullopt);
            }
        }

        Claims line_claims;
        std::vector<std::optional<std::string>> kept_base;
        for (const auto& line : input.lines) {
            // A line without an id is matched by ingredient, so sending the same recipe again
            // without ids keeps the existing lines.
            kept_base.push_back(line.id ? line_claims.by_id(base, line.id)
                                        : line_claims.first(base, [&](const LineRow& row) {
                                              return row.ingredient_id == line.ingredient_id;
                                          }));
        }

        Claims group_claims;
        Claims option_claims;
        std::vector<KeptGroup> kept_groups;
        for (const auto& group : input.groups) {
            KeptGroup k;
            // Without an id the group is matched by name, ignoring ASCII case.
            k.id = group.id ? group_claims.by_id(loaded.groups, group.id)
                            : group_claims.first(loaded.groups,
                                                 [&](const GroupRow& row) { return same_ascii_ci(row.name, group.name); });
            for (const auto& option : group.options) {
                // A new group has no stored options to keep, so all of its options are new.
                if (!k.id) {
                    k.options.push_back(std::nullopt);
                    continue;
                }
                // Options are only claimed inside their own group. One that is moved to another
                // group gets a new id there, and its old row is archived unless another option
                // claims it. Since k.id is set here, a row without a group cannot match.
                const auto in_group = [&](const LineRow& row) { return row.group_id == k.id; };
                if (option.id) {
                    k.options.push_back(option_claims.first(
                        options, [&](const LineRow& row) { return in_group(row) && row.id == *option.id; }));
                } else if (option.ingredient_id) {
                    k.options.push_back(option_claims.first(options, [&](const LineRow& row) {
                        return in_group(row) && row.ingredient_id == option.ingredient_id;
                    }));
                } else {
                    // A plain label has no ingredient to match on, so the label text identifies
                    // it, and here case does matter.
                    k.options.push_back(option_claims.first(options, [&](const LineRow& row) {
                        return in_group(row) && !row.ingredient_id && row.label == option.label;
                    }));
                }
            }
            kept_groups.push_back(std::move(k));
        }

        // Archive what is no longer there.
        for (const auto& line : loaded.lines) {
            // A loaded line is either a base line or an option, so both sets of claims must be
            // asked before it is archived.
            if (line_claims.kept(line.id) || option_claims.kept(line.id)) continue;
            TAVLO_TRY_VOID(conn.execute("UPDATE recipe_line SET archived_at = ? WHERE id = ?", now, line.id));
        }
        for (const auto& group : loaded.groups) {
            if (group_claims.kept(group.id)) continue;
            TAVLO_TRY_VOID(conn.execute("UPDATE recipe_group SET archived_at = ? WHERE id = ?", now, group.id));
        }
        for (const auto& size : loaded.sizes) {
            if (size_claims.kept(size.id)) continue;
            TAVLO_TRY_VOID(conn.execute("UPDATE recipe_size SET archived_at = ? WHERE id = ?", now, size.id));
            // A dropped size also loses its prices for every product, while the size row itself
            // stays as archived.
            TAVLO_TRY_VOID(conn.execute("DELETE FROM product_size_price WHERE size_id = ?", size.id));
        }
        // Set the kept base lines aside while they are rewritten: two lines
        // that swap ingredients would otherwise meet the one-live-line-per-
        // ingredient index half-way.
        for (const auto& id : kept_base) {
            // Entries without an id are new lines and have no row to set aside yet.
            if (!id) continue;
            TAVLO_TRY_VOID(conn.execute("UPDATE recipe_line SET archived_at = ? WHERE id = ?", now, *id));
        }

        // Sizes are written before lines because the quantities need their ids. The list follows
        // input order, so size_ids[i] belongs to qtys[i] of every line and option.
        std::vector<std::string> size_ids;
        for (std::size_t i = 0; i < input.sizes.size(); ++i) {
            TAVLO_TRY(auto id,
                      upsert_size(db, rid, kept_sizes[i].value_or(core::id::new_id()), kept_sizes[i].has_value(),
                                  input.sizes[i].name, static_cast<std::int64_t>(i)));
            size_ids.push_back(std::move(id));
        }
        for (std::size_t i = 0; i < input.lines.size(); ++i) {
            const auto& line = input.lines[i];
            TAVLO_TRY(auto id, upsert_base(db, rid, kept_base[i].value_or(core::id::new_id()), line,
                                           static_cast<std::int64_t>(i)));
            TAVLO_TRY_VOID(write_qtys(db, id, size_ids, line.qtys));
        }
        for (std::size_t g = 0; g < input.groups.size(); ++g) {
            const auto& group = input.groups[g];
            // The id is settled before the group is written because its options store it as their
            // group_id. A kept group was not archived above, so the conflict branch need not make
            // it live again.
            const std::string group_id = kept_groups[g].id.value_or(core::id::new_id());
            TAVLO_TRY_VOID(
                conn.execute("INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET name = excluded.name, "
                             "min_select = excluded.min_select, max_select = excluded.max_select, "
                             "free_count = excluded.free_count, sort = excluded.sort",
                             group_id, rid, group.name, group.min_select, group.max_select, group.free_count,
                             static_cast<std::int64_t>(g)));
            for (std::size_t o = 0; o < group.options.size(); ++o) {
                const auto& option = group.options[o];
                TAVLO_TRY(auto id,
                          upsert_option(db, rid, group_id, kept_groups[g].options[o].value_or(core::id::new_id()),
                                        option, static_cast<std::int64_t>(o)));
                TAVLO_TRY_VOID(write_qtys(db, id, size_ids, option.qtys));
            }
        }

        TAVLO_TRY_VOID(conn.execute("UPDATE recipe SET name = ?, prep_notes = ?, updated_at = ? WHERE id = ?",
                                    input.name, input.prep_notes, now, rid));
        // A product priced per size sells at the price of its first priced
        // live size; one without such a row keeps its price.
        TAVLO_TRY_VOID(conn.execute(
            "UPDATE product SET price_cents = (SELECT psp.price_cents FROM product_size_price psp "
            "JOIN recipe_size s ON s.id = psp.size_id WHERE psp.product_id = product.id "
            "AND s.recipe_id = product.recipe_id AND s.archived_at IS NULL ORDER BY s.sort, s.rowid LIMIT 1) "
            "WHERE recipe_id = ? AND EXISTS (SELECT 1 FROM product_size_price psp "
            "JOIN recipe_size s ON s.id = psp.size_id WHERE psp.product_id = product.id "
            "AND s.recipe_id = product.recipe_id AND s.archived_at IS NULL)",
            rid));

        // The recipe is read back so that the returned value and the event show what was stored,
        // including ids made during this save.
        TAVLO_TRY(auto reloaded, load(Db(conn), rid));
        if (!reloaded) return std::unexpected(RecipeError::not_found("recipe"));
        TAVLO_TRY(auto using_it, products_using(Db(conn), *reloaded));
        cr::Recipe out = view(*reloaded, std::move(using_it));
        TAVLO_TRY_VOID(events::append(db, "recipe.updated", "recipe", rid, core::json::to_value(out),
                                      std::nullopt, staff_id));
        return out;
    });
}

// ---------------------------------------------------------------- product pages

Result<void, RecipeError> emit_product(Tx db, std::string_view product_id,
                                       const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void, RecipeError> {
        TAVLO_TRY(auto product, menu::product(Db(conn), product_id));
        // A product that cannot be found counts as success and simply produces no event.
        if (!product) return {};
        TAVLO_TRY_VOID(events::append(db, "product.updated", "product", product->id,
                                      core::json::to_value(*product), std::nullopt, staff_id));
        return {};
    });
}

Result<void, RecipeError> link(Tx db, std::string_view product_id, const ProductRecipeLink& link,
                               const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void, RecipeError> {
        // Called only for its error: the product must pass this lookup before anything is written.
        TAVLO_TRY_VOID(product_head(Db(conn), product_id));
        if (!link.recipe_id) return std::unexpected(RecipeError::not_found("recipe"));
        TAVLO_TRY(auto loaded, load(Db(conn), *link.recipe_id));
        if (!loaded) return std::unexpected(RecipeError::not_found("recipe"));
        const std::vector<SizeRow>& sizes = loaded->sizes;
        // Prices are matched to the loaded sizes by position, so the list must be empty or exactly
        // as long: three sizes accept 0 or 3 prices, and 2 is InvalidPrices. The check comes
        // before the first write, so a bad list changes nothing.
        if (!link.prices_cents.empty() && link.prices_cents.size() != sizes.size())
            return std::unexpected(RecipeError::of(RecipeError::Kind::InvalidPrices));

        TAVLO_TRY_VOID(conn.execute("UPDATE product SET recipe_id = ?, updated_at = ? WHERE id = ?", *link.recipe_id,
                                    core::id::now_ms(), product_id));
        // The old size prices go even when no new ones are given. An empty list therefore unlinks
        // all prices per size and leaves the product's own price as it was.
        TAVLO_TRY_VOID(conn.execute("DELETE FROM product_size_price WHERE product_id = ?", product_id));
        for (std::size_t i = 0; i < sizes.size() && i < link.prices_cents.size(); ++i) {
            TAVLO_TRY_VOID(
                conn.execute("INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES (?, ?, ?)",
                             product_id, sizes[i].id, link.prices_cents[i]));
        }
        if (!link.prices_cents.empty()) {
            // The first size's price becomes the product's own price, in line with the rule save
            // applies. Prices 500, 700 and 900 give a product price of 500.
            TAVLO_TRY_VOID(
                conn.execute("UPDATE product SET price_cents = ? WHERE id = ?", link.prices_cents.front(), product_id));
        }
        // Comes last, so the product read for the event already has the new recipe link and
        // prices.
        return emit_product(db, product_id, staff_id);
    });
}

namespace {

// Maps a missing value to an explicit clear. In save_page an empty field thus wipes the stored
// value.
core::ThreeState<std::string> set_or_clear(const std::optional<std::string>& value) {
    return value ? core::ThreeState<std::string>::set(*value) : core::ThreeState<std::string>::cleared();
}

}  // namespace

Result<cr::ProductPage, RecipeError> save_page(Tx db, std::string_view product_id,
                                               const cr::ProductPageParts& page,
                                               const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<cr::ProductPage, RecipeError> {
        core::menu::ProductPatch patch;
        patch.category_id = page.product.category_id;
        patch.name = page.product.name;
        patch.price_cents = page.product.price_cents;
        patch.tax_rate_id = page.product.tax_rate_id;
        patch.sku = set_or_clear(page.product.sku);
        patch.barcode = set_or_clear(page.product.barcode);
        patch.description = set_or_clear(page.product.description);
        patch.station_id = set_or_clear(page.station_id);
        TAVLO_TRY_VOID(menu::update_product(db, product_id, patch, staff_id));

        TAVLO_TRY(auto st, conn.query("SELECT recipe_id FROM product WHERE id = ?", product_id));
        TAVLO_TRY(auto found, detail::decode_first(st, [](Columns& c) { return c.opt_text("recipe_id"); }));
        // The outer optional tells whether there is a row and the inner one whether its recipe_id
        // is set. A missing row is a database error, while a product without a recipe is reported
        // as recipe not found.
        if (!found) return std::unexpected(Error::database("the product row is gone"));
        const std::optional<std::string> recipe_id = std::move(*found);
        if (!recipe_id) return std::unexpected(RecipeError::not_found("recipe"));

        // The recipe must be saved before linking: link compares the prices with the stored sizes,
        // and those only match the page once save has written them. Adding a third size along with
        // a third price would fail the other way round.
        TAVLO_TRY_VOID(save(db, *recipe_id, page.recipe, staff_id));
        TAVLO_TRY_VOID(link(db, product_id, ProductRecipeLink{recipe_id, page.prices_cents}, staff_id));
        // Qualified because the parameter named page hides the function here.
        return recipe::page(Db(conn), product_id);
    });
}

Result<cr::ProductPage, RecipeError> create_page(Tx db, const cr::ProductPageParts& input,
                                                 const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<cr::ProductPage, RecipeError> {
        TAVLO_TRY(auto created, menu::create_product(db, input.product, staff_id));
        cr::ProductPageParts copy = input;
        // The recipe made with the product may already have a size, and the first input size takes
        // over its id. With new sizes S and L, S keeps the existing row and only L is inserted;
        // otherwise save would archive that row and insert both. An id already given is left
        // alone.
        if (!copy.recipe.sizes.empty() && created.recipe_id && !copy.recipe.sizes.front().id) {
            TAVLO_TRY(auto loaded, load(Db(conn), *created.recipe_id));
            if (loaded && !loaded->sizes.empty()) copy.recipe.sizes.front().id = loaded->sizes.front().id;
        }
        return save_page(db, created.id, copy, staff_id);
    });
}

Result<cr::ProductPage, RecipeError> duplicate_page(Tx db, std::string_view product_id,
                                                    const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<cr::ProductPage, RecipeError> {
        TAVLO_TRY(auto source, page(Db(conn), product_id));
        const core::menu::Product& p = source.product;
        const std::string name = copy_name(p.name);

        cr::ProductPageParts input;
        input.product.category_id = p.category_id;
        // The product and its recipe both get the copied name. The sku and barcode are not carried
        // over to the copy.
        input.product.name = name;
        input.product.price_cents = p.price_cents;
        input.product.tax_rate_id = set_or_clear(p.tax_rate_id);
        input.product.description = p.description;
        input.recipe = as_new_input(source.recipe, name);
        // One price is taken per costing entry. The count must agree with the recipe's sizes, or
        // link rejects the copy.
        for (const auto& size : source.costing) input.prices_cents.push_back(size.price_cents);
        input.station_id = p.station_id;
        return create_page(db, input, staff_id);
    });
}

// Every id is left empty, so nothing in the result points back at the source recipe and save
// cannot match it by id. Quantities keep their order, which still fits the sizes because those are
// copied in the same order.
cr::RecipeInput as_new_input(const cr::Recipe& recipe, std::string name) {
    cr::RecipeInput out;
    out.name = std::move(name);
    out.prep_notes = recipe.prep_notes;
    for (const auto& size : recipe.sizes) out.sizes.push_back(cr::RecipeSizeInput{std::nullopt, size.name});
    for (const auto& line : recipe.lines) {
        out.lines.push_back(cr::RecipeLineInput{std::nullopt, line.ingredient_id, line.qtys, line.removable,
                                                line.extra_allowed, line.extra_qty_milli, line.extra_price_cents});
    }
    for (const auto& group : recipe.groups) {
        cr::RecipeGroupInput g{std::nullopt, group.name, group.min_select, group.max_select, group.free_count, {}};
        for (const auto& option : group.options) {
            g.options.push_back(cr::RecipeOptionInput{std::nullopt, option.ingredient_id, option.label, option.qtys,
                                                      option.is_default, option.price_delta_cents,
                                                      option.extra_allowed, option.extra_qty_milli,
                                                      option.extra_price_cents});
        }
        out.groups.push_back(std::move(g));
    }
    return out;
}

std::string copy_name(std::string_view name) {
    static constexpr std::string_view kSuffix = " (copia)";
    // The suffix is 8 characters, so 52 are kept and the result has at most 60.
    static constexpr std::size_t kKeep = 60 - 8;
    // Cut after kKeep scalar values: count the bytes that do not continue one.
    std::size_t end = 0;
    std::size_t chars = 0;
    while (end < name.size()) {
        // In UTF-8 a continuation byte has the top bits 10, so only the other bytes start a
        // character. The loop stops at the start of the 53rd, which keeps the 52nd whole even if
        // it takes several bytes.
        if ((static_cast<unsigned char>(name[end]) & 0xC0) != 0x80) {
            if (chars == kKeep) break;
            ++chars;
        }
        ++end;
    }
    std::string_view kept = name.substr(0, end);
    // Only the end is trimmed: the trimmed view ends where the text does.
    const std::string_view trimmed = core::text::trim(kept);
    // The end of the trimmed view, measured from the start of kept, is the length to keep, so
    // leading spaces survive: "  Pizza " has its trimmed part at offset 2 with length 5, and 7
    // bytes remain. A blank name leaves just the suffix.
    kept = trimmed.empty() ? std::string_view{} : kept.substr(0, trimmed.data() + trimmed.size() - kept.data());
    return std::string(kept) + std::string(kSuffix);
}

}  // namespace tavlo::store::recipe
