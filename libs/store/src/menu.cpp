/*
 * Reads and changes the menu tables: categories, tax rates, products and their photos. Row
 * descriptions supply both the select lists and the decoding, and the reads filter on archived_at,
 * so an archived row looks the same as one that never existed. The changes share one path inside
 * the caller's transaction: find the live row, check that the rows it refers to are live, write,
 * then append an event with the result. Products also carry recipe data, which lives in other
 * tables and is attached after the product rows are read. Functions nest by wrapping the
 * connection they hold in a new Db, so inner reads see what the transaction has already written.
 */
#include "tavlo/store/menu.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "row.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/stations.hpp"
#include "try.hpp"

namespace tavlo::store::menu {

namespace {

using detail::Columns;
namespace cm = core::menu;

// The product's columns, in the order of every product select; the photo
// address follows from the id and the version, the recipe data is read apart.
constexpr auto kProduct = row::record<cm::Product>(
    row::column("id", &cm::Product::id), row::column("category_id", &cm::Product::category_id),
    row::column("name", &cm::Product::name), row::column("price_cents", &cm::Product::price_cents),
    row::column("tax_rate_id", &cm::Product::tax_rate_id), row::column("sku", &cm::Product::sku),
    row::column("barcode", &cm::Product::barcode), row::column("available", &cm::Product::available),
    row::column("sort", &cm::Product::sort), row::column("station_id", &cm::Product::station_id),
    row::column("description", &cm::Product::description),
    row::column("photo_version", &cm::Product::photo_version));

// The select list and the decoder both come from this description, so a new column goes in once
// for reading. The INSERT in create_category and the UPDATE in update_category list their columns
// by hand and need the same change.
constexpr auto kCategory = row::record<cm::Category>(
    row::column("id", &cm::Category::id), row::column("name", &cm::Category::name),
    row::column("color", &cm::Category::color), row::column("sort", &cm::Category::sort),
    row::column("station_id", &cm::Category::station_id));

// Used by tax_rates(), and through it by tax_rate(). create_tax_rate and update_tax_rate write
// their columns by hand, so a column added here has to be added there too.
constexpr auto kTaxRate = row::record<cm::TaxRate>(
    row::column("id", &cm::TaxRate::id), row::column("name", &cm::TaxRate::name),
    row::column("rate_bp", &cm::TaxRate::rate_bp), row::column("is_default", &cm::TaxRate::is_default),
    row::column("sort", &cm::TaxRate::sort));

// Built on the first call and kept for the rest of the program, so callers may hold the reference.
// The text follows the order of kProduct, which read_menu relies on when it reads cells by
// position.
const std::string& product_columns() {
    static const std::string list = row::list(kProduct);
    return list;
}

// At most one row of a query, decoded as its description says.
template <class R, class... A>
Result<std::optional<typename R::Type>> one(Connection& conn, std::string_view sql, const R& desc, const A&... args) {
    return detail::decode_first(conn.query(sql, args...), row::reader(desc));
}

}  // namespace

// The statement has to select the columns kCategory describes.
Result<core::menu::Category> read_category(const Statement& st) { return row::read(st, kCategory); }

// Recognises a barcode clash by its text, since SQLite names the column in a message such as
// "UNIQUE constraint failed: product.barcode". Renaming that table or column would silently turn
// the clash into a plain database error. Any other error is wrapped as it is.
MenuError MenuError::from(Error error) {
    if (const auto* db = error.get<DatabaseError>(); db && db->code != 0 &&
                                                     db->message.find("product.barcode") != std::string::npos)
        return of(Kind::BarcodeTaken);
    return MenuError(std::move(error));
}

// Gives the place after the last live row: live sorts 0, 1 and 4 give 5, and a table without live
// rows gives 0. Archived rows are not counted, so their numbers can be used again. At the largest
// 64-bit value the same number is returned once more, which leaves two rows with equal sort; the
// lists then order them by name.
Result<std::int64_t> next_sort(Db db, SortTable table) {
    // One fixed statement per table: no SQL text is built from a name.
    static constexpr const char* category_sql =
        "SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
        "ELSE MAX(sort) + 1 END AS next FROM category WHERE archived_at IS NULL";
    static constexpr const char* tax_rate_sql =
        "SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
        "ELSE MAX(sort) + 1 END AS next FROM tax_rate WHERE archived_at IS NULL";
    const char* sql = table == SortTable::category ? category_sql : tax_rate_sql;
    return db.with([&](Connection& conn) -> Result<std::int64_t> {
        TAVLO_TRY(auto st, conn.query(sql));
        // An aggregate without GROUP BY yields one row even for an empty table, so decode_one has
        // a row to read.
        return detail::decode_one(st, [](Columns& c) { return c.int64("next"); });
    });
}

// Callers run this before they write the new default, in the same transaction. The other way round
// it would clear the flag just set. Archived rates are covered as well, as the statement does not
// look at archived_at.
Result<void> clear_default(Tx db) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(conn.execute("UPDATE tax_rate SET is_default = 0 WHERE is_default = 1"));
        return {};
    });
}

// An empty result covers both an unknown id and an archived category. Callers turn it into "not
// found" for the category being changed and into UnknownCategory for one a product refers to.
Result<std::optional<core::menu::Category>> category(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Category>> {
        return one(conn,
                   fmt::format("SELECT {} FROM category WHERE id = ? AND archived_at IS NULL", row::list(kCategory)),
                   kCategory, id);
    });
}

// The name settles the order of rates with equal sort, which a patch or the saturating next_sort
// can produce.
Result<std::vector<core::menu::TaxRate>> tax_rates(Db db) {
    return db.with([&](Connection& conn) -> Result<std::vector<core::menu::TaxRate>> {
        return detail::decode_rows(
            conn.query(fmt::format("SELECT {} FROM tax_rate WHERE archived_at IS NULL ORDER BY sort, name",
                                   row::list(kTaxRate))),
            row::reader(kTaxRate));
    });
}

// Searches the list from tax_rates() instead of running its own query, so both agree on which
// rates are live.
Result<std::optional<core::menu::TaxRate>> tax_rate(Db db, std::string_view id) {
    TAVLO_TRY(auto rates, tax_rates(db));
    // The list is dropped on return, so the match can be moved out of it.
    for (auto& rate : rates)
        if (rate.id == id) return std::move(rate);
    return std::nullopt;
}

// The product without its recipe data. archive_product and set_photo start from it because they
// only need to know that the product is live and what its id is.
Result<std::optional<core::menu::Product>> product_row(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Product>> {
        const std::string sql =
            fmt::format("SELECT {} FROM product WHERE id = ? AND archived_at IS NULL", product_columns());
        TAVLO_TRY(auto product, one(conn, sql, kProduct, id));
        // Decoding with kProduct leaves the address empty, so each reader has to fill it in after
        // the row; read_menu does the same.
        if (product) product->photo_url = cm::photo_url(product->id, product->photo_version);
        return product;
    });
}

Result<std::optional<core::menu::Product>> product(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Product>> {
        // Wrapping the held connection keeps this read in the transaction or snapshot that is
        // already open. reread depends on that to see rows that are written but not yet committed.
        TAVLO_TRY(auto row, product_row(Db(conn), id));
        if (!row) return std::nullopt;
        // attach fills in a whole list of products, so the single one travels in a list of one and
        // is moved out again afterwards.
        std::vector<core::menu::Product> one{std::move(*row)};
        TAVLO_TRY_VOID(recipe::attach(Db(conn), one));
        return std::move(one.front());
    });
}

namespace {

// Builds the whole menu for menu() and menu_for_quote(). Without recipes the products keep an
// unset recipe_id and attach is not run; everything else is the same.
Result<core::menu::Menu> read_menu(Db db, bool recipes) {
    // The product's columns by position, then the recipe id. A plain scan: the
    // partial index of live products' recipes matches the filter, and read
    // through it every row would cost a seek into the table. The rows come
    // in rowid order and are put in (sort, name) order below.
    static const detail::RowQuery products_q(fmt::format("{}, recipe_id", product_columns()),
                                             "FROM product NOT INDEXED WHERE archived_at IS NULL");
    // One snapshot: a change committed half-way through is in all parts or none.
    return db.snapshot([&](Connection& conn) -> Result<core::menu::Menu> {
        core::menu::Menu out;
        TAVLO_TRY_VOID(detail::each_cells(
            conn.query(fmt::format("SELECT {} FROM category WHERE archived_at IS NULL ORDER BY sort, name",
                                   row::list(kCategory))),
            [&](detail::Cells& c) { row::read_at(c, kCategory, out.categories.emplace_back()); }));

        // Room for every row, archived ones too: counting walks the table's
        // pages, not its rows, and spares moving the products as they grow.
        TAVLO_TRY(auto rows, conn.query("SELECT count(*) AS n FROM product"));
        TAVLO_TRY(const std::int64_t most, detail::decode_one(rows, [](Columns& c) { return c.int64("n"); }));
        std::vector<core::menu::Product> read;
        // The lower bound of 0 guards the cast, as a negative count would become a huge unsigned
        // size.
        read.reserve(static_cast<std::size_t>(std::max<std::int64_t>(most, 0)));
        TAVLO_TRY_VOID(detail::each_row(conn, products_q, [&](detail::Cells& c) {
            // The reference is good only until the next emplace_back, so everything for this row
            // is set before the callback returns.
            core::menu::Product& p = read.emplace_back();
            row::read_at(c, kProduct, p);
            p.photo_url = core::menu::photo_url(p.id, p.photo_version);
            // products_q puts recipe_id after the twelve columns of kProduct, so it is the cell at
            // index 12, which is kProduct.size. Another column appended to products_q has to come
            // after it. A NULL leaves the product's recipe_id unset.
            if (recipes)
                if (const auto v = c.opt_view(static_cast<int>(kProduct.size))) p.recipe_id.emplace(*v);
        }));
        // The scan above has already filled in the recipe ids, which is what the last argument
        // tells attach. It has to run before the products are moved out of read below.
        if (recipes) TAVLO_TRY_VOID(recipe::attach(Db(conn), read, recipe::RecipeIds::given));
        // ORDER BY sort, name as SQLite's sorter gives it: rows of equal keys
        // stay in the order read. Here it costs a fraction of the sorter's
        // copy of every row.
        std::vector<std::uint32_t> order(read.size());
        // Sorting positions moves four-byte numbers about instead of whole products with their
        // strings.
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        // With read holding (2, Tea), (1, Cola), (1, Ale), order starts as 0, 1, 2 and ends as 2,
        // 1, 0: Ale, Cola, Tea.
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
            const auto& x = read[a];
            const auto& y = read[b];
            // Names compare byte by byte, like SQLite's default BINARY collation, so "Zebra" comes
            // before "apple". A comparison that follows the language would order products
            // differently from the categories and tax rates sorted in SQL.
            return x.sort != y.sort ? x.sort < y.sort : std::string_view(x.name) < std::string_view(y.name);
        });
        out.products.reserve(read.size());
        // Each position occurs once in order, so each product is moved once, and read is not used
        // again.
        for (const std::uint32_t i : order) out.products.push_back(std::move(read[i]));

        // Rates and stations are read through the snapshot's connection, so they match the
        // products that refer to them.
        TAVLO_TRY(auto rates, tax_rates(Db(conn)));
        out.tax_rates = std::move(rates);
        TAVLO_TRY(auto areas, stations::list(Db(conn)));
        out.stations = std::move(areas);
        return out;
    });
}

}  // namespace

Result<core::menu::Menu> menu(Db db) { return read_menu(db, true); }

// Saves the recipe queries for a caller that needs no recipe data. A product from here has no
// recipe_id even when its row has one.
Result<core::menu::Menu> menu_for_quote(Db db) { return read_menu(db, false); }

// Appends in the caller's transaction, so the event is kept or undone together with the change it
// reports. Only a failure of append is passed on; its result is dropped. The overloads below turn
// a record into JSON and end up here.
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, nlohmann::json payload,
                  const std::optional<std::string>& staff_id) {
    TAVLO_TRY_VOID(events::append(db, type, entity, entity_id, std::move(payload), std::nullopt, staff_id));
    return {};
}
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::Product& payload,
                  const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::Category& payload,
                  const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::TaxRate& payload,
                  const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}

namespace {

// The statement names its one column `n`.
Result<std::int64_t> count(Connection& conn, std::string_view sql, std::string_view id) {
    // The statement has to take the id as its single parameter.
    TAVLO_TRY(auto st, conn.query(sql, id));
    return detail::decode_one(st, [](Columns& c) { return c.int64("n"); });
}

}  // namespace

// Puts the category at the end of the live ones and reports it with a "category.created" event. A
// missing colour becomes kDefaultColor.
Result<core::menu::Category, MenuError> create_category(Tx db, const core::menu::CategoryInput& input,
                                                        const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Category, MenuError> {
        // A category may do without a station, so only a given id is looked up.
        if (input.station_id) {
            TAVLO_TRY(auto live, stations::exists(Db(conn), *input.station_id));
            if (!live) return std::unexpected(MenuError::of(MenuError::Kind::UnknownStation));
        }
        // The sort of 0 is a placeholder until next_sort has answered.
        core::menu::Category c{core::id::new_id(), input.name,
                               input.color.value_or(std::string(core::menu::kDefaultColor)), 0, input.station_id};
        TAVLO_TRY(auto sort, next_sort(Db(conn), SortTable::category));
        c.sort = sort;
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO category (id, name, color, sort, station_id, created_at) VALUES (?, ?, ?, ?, ?, ?)", c.id,
            c.name, c.color, c.sort, c.station_id, core::id::now_ms()));
        // The event and the return value come from c and not from the stored row, so whatever the
        // INSERT writes has to be in c first.
        TAVLO_TRY_VOID(emit(db, "category.created", "category", c.id, c, staff_id));
        return c;
    });
}

// Lays the patch over the stored category and writes all the editable columns back, so a field
// missing from the patch is written with its old value.
Result<core::menu::Category, MenuError> update_category(Tx db, std::string_view id,
                                                        const core::menu::CategoryPatch& patch,
                                                        const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Category, MenuError> {
        TAVLO_TRY(auto stored, category(Db(conn), id));
        if (!stored) return std::unexpected(MenuError::not_found("category"));
        // Only a new station id needs looking up. Leaving the station alone or clearing it refers
        // to no row.
        if (patch.station_id.is_set()) {
            TAVLO_TRY(auto live, stations::exists(Db(conn), patch.station_id.value()));
            if (!live) return std::unexpected(MenuError::of(MenuError::Kind::UnknownStation));
        }
        core::menu::Category c = std::move(*stored);
        if (patch.name) c.name = *patch.name;
        if (patch.color) c.color = *patch.color;
        if (patch.sort) c.sort = *patch.sort;
        // The station can be kept, cleared or replaced. A plain optional, as used for the name,
        // could not tell keeping from clearing.
        c.station_id = patch.station_id.apply(std::move(c.station_id));
        auto r = conn.execute("UPDATE category SET name = ?, color = ?, sort = ?, station_id = ? WHERE id = ?", c.name,
                              c.color, c.sort, c.station_id, c.id);
        if (!r) return std::unexpected(MenuError::from(r.error()));
        TAVLO_TRY_VOID(emit(db, "category.updated", "category", c.id, c, staff_id));
        return c;
    });
}

// Hides the category from the reads by stamping archived_at; the row stays for whatever still
// refers to it. The event carries just the id.
Result<void, MenuError> archive_category(Tx db, std::string_view id,
                                         const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void, MenuError> {
        TAVLO_TRY(auto c, category(Db(conn), id));
        if (!c) return std::unexpected(MenuError::not_found("category"));
        // Only live products stand in the way. Archived ones keep their category_id, and that does
        // not block archiving the category.
        TAVLO_TRY(auto n,
                  count(conn, "SELECT COUNT(*) AS n FROM product WHERE category_id = ? AND archived_at IS NULL", id));
        if (n > 0) return std::unexpected(MenuError::of(MenuError::Kind::CategoryNotEmpty));
        TAVLO_TRY_VOID(conn.execute("UPDATE category SET archived_at = ? WHERE id = ?", core::id::now_ms(), id));
        TAVLO_TRY_VOID(emit(db, "category.archived", "category", c->id, nlohmann::json{{"id", c->id}}, staff_id));
        return {};
    });
}

// The first live rate becomes the default whatever the input says: with no live rate, is_default
// false is stored as true, while a second rate with false stays false. Together with the refusal
// in archive_tax_rate this keeps a default in place for create_product to find.
Result<core::menu::TaxRate> create_tax_rate(Tx db, const core::menu::TaxRateNew& input,
                                            const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::TaxRate> {
        bool is_default = input.is_default;
        if (!is_default) {
            TAVLO_TRY(auto live, tax_rates(Db(conn)));
            is_default = live.empty();
        }
        if (is_default) {
            // Has to come before the INSERT, or it would take the flag from the new rate as well.
            TAVLO_TRY_VOID(clear_default(db));
        }
        core::menu::TaxRate t{core::id::new_id(), input.name, input.rate_bp, is_default, 0};
        TAVLO_TRY(auto sort, next_sort(Db(conn), SortTable::tax_rate));
        t.sort = sort;
        TAVLO_TRY_VOID(conn.execute(
            "INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) VALUES (?, ?, ?, ?, ?, ?)", t.id,
            t.name, t.rate_bp, t.is_default, t.sort, core::id::now_ms()));
        TAVLO_TRY_VOID(emit(db, "tax_rate.created", "tax_rate", t.id, t, staff_id));
        return t;
    });
}

// The default can be handed to a rate here but not taken away. It moves only when another rate is
// made the default, so that a patch cannot leave the menu without one.
Result<core::menu::TaxRate, MenuError> update_tax_rate(Tx db, std::string_view id,
                                                       const core::menu::TaxRatePatch& patch,
                                                       const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::TaxRate, MenuError> {
        TAVLO_TRY(auto stored, tax_rate(Db(conn), id));
        if (!stored) return std::unexpected(MenuError::not_found("tax rate"));
        core::menu::TaxRate t = std::move(*stored);
        // A missing flag and an explicit false mean the same from here on.
        const bool make_default = patch.is_default.value_or(false);
        // A rate that is already the default needs no clearing, since no other row has to give the
        // flag up.
        if (make_default && !t.is_default) {
            TAVLO_TRY_VOID(clear_default(db));
        }
        if (patch.name) t.name = *patch.name;
        if (patch.rate_bp) t.rate_bp = *patch.rate_bp;
        if (patch.sort) t.sort = *patch.sort;
        // For the current default with a patch of false this is true || false, so it stays the
        // default.
        t.is_default = t.is_default || make_default;
        auto r = conn.execute("UPDATE tax_rate SET name = ?, rate_bp = ?, is_default = ?, sort = ? WHERE id = ?",
                              t.name, t.rate_bp, t.is_default, t.sort, t.id);
        if (!r) return std::unexpected(MenuError::from(r.error()));
        TAVLO_TRY_VOID(emit(db, "tax_rate.updated", "tax_rate", t.id, t, staff_id));
        return t;
    });
}

// Refuses the default rate and any rate a live product uses. The default is tested first, so a
// default rate that is also in use is reported as DefaultTaxRate.
Result<void, MenuError> archive_tax_rate(Tx db, std::string_view id,
                                         const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void, MenuError> {
        TAVLO_TRY(auto t, tax_rate(Db(conn), id));
        if (!t) return std::unexpected(MenuError::not_found("tax rate"));
        if (t->is_default) return std::unexpected(MenuError::of(MenuError::Kind::DefaultTaxRate));
        TAVLO_TRY(auto n,
                  count(conn, "SELECT COUNT(*) AS n FROM product WHERE tax_rate_id = ? AND archived_at IS NULL", id));
        if (n > 0) return std::unexpected(MenuError::of(MenuError::Kind::TaxRateInUse));
        TAVLO_TRY_VOID(conn.execute("UPDATE tax_rate SET archived_at = ? WHERE id = ?", core::id::now_ms(), id));
        TAVLO_TRY_VOID(emit(db, "tax_rate.archived", "tax_rate", t->id, nlohmann::json{{"id", t->id}}, staff_id));
        return {};
    });
}

// ---------------------------------------------------------------- products

namespace {

// The product as it reads now; it was found live earlier in this transaction.
Result<core::menu::Product, MenuError> reread(Connection& conn, std::string_view id) {
    // Reads through product() and not product_row(), so that the result and the event sent with it
    // include the recipe data.
    TAVLO_TRY(auto p, product(Db(conn), id));
    if (!p) return std::unexpected(MenuError::not_found("product"));
    return std::move(*p);
}

}  // namespace

// Adds the product at the end of its category, gives it a recipe of its own and reports both as
// one "product.created" event. The references are checked before anything is written.
Result<core::menu::Product, MenuError> create_product(Tx db, const core::menu::ProductInput& input,
                                                      const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Product, MenuError> {
        TAVLO_TRY(auto cat, category(Db(conn), input.category_id));
        if (!cat) return std::unexpected(MenuError::of(MenuError::Kind::UnknownCategory));

        std::optional<std::string> tax_rate_id;
        // Three cases: a missing field takes the live default rate, or none if there is no
        // default; an explicit null leaves the product without a rate; a given id must belong to a
        // live rate.
        if (input.tax_rate_id.is_missing()) {
            TAVLO_TRY(auto rates, tax_rates(Db(conn)));
            for (const auto& rate : rates) {
                if (rate.is_default) {
                    tax_rate_id = rate.id;
                    break;
                }
            }
        } else if (input.tax_rate_id.is_set()) {
            TAVLO_TRY(auto rate, tax_rate(Db(conn), input.tax_rate_id.value()));
            if (!rate) return std::unexpected(MenuError::of(MenuError::Kind::UnknownTaxRate));
            tax_rate_id = rate->id;
        }

        // One reading of the clock serves both stamps, so a new product has equal created_at and
        // updated_at.
        const std::int64_t now = core::id::now_ms();
        // Saturates like the other sort numbers: past the largest value the
        // sum would turn into a REAL that the STRICT column refuses.
        TAVLO_TRY(
            auto sort_st,
            conn.query("SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
                       "ELSE MAX(sort) + 1 END AS next FROM product WHERE category_id = ? AND archived_at IS NULL",
                       input.category_id));
        // Numbers run separately in each category: live sorts 0, 1 and 2 there give 3, whatever
        // other categories hold.
        TAVLO_TRY(const std::int64_t sort, detail::decode_one(sort_st, [](Columns& c) { return c.int64("next"); }));

        const std::string id = core::id::new_id();
        // The error is handled by hand so that it passes through MenuError::from, which reports a
        // barcode already in use as BarcodeTaken. The literal 1 makes a new product available from
        // the start.
        auto inserted = conn.execute(
            "INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, sku, barcode, available, sort, "
            "description, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
            id, input.category_id, input.name, input.price_cents, tax_rate_id, input.sku, input.barcode, sort,
            input.description, now, now);
        if (!inserted) return std::unexpected(MenuError::from(inserted.error()));

        // The recipe starts with the product's name; update_product keeps the two names alike
        // later.
        TAVLO_TRY(auto recipe_id, recipe::insert_head(db, input.name));
        TAVLO_TRY_VOID(conn.execute("UPDATE product SET recipe_id = ? WHERE id = ?", recipe_id, id));

        // Has to follow the link to the recipe, or the returned product and the event would lack
        // the recipe data.
        TAVLO_TRY(auto created, reread(conn, id));
        TAVLO_TRY_VOID(emit(db, "product.created", "product", id, created, staff_id));
        return created;
    });
}

// Merges the patch into the stored product, writes the whole row and carries a new name or price
// over to the recipe tables. The event is sent last, with the product as it then reads.
Result<core::menu::Product, MenuError> update_product(Tx db, std::string_view id,
                                                      const core::menu::ProductPatch& patch,
                                                      const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Product, MenuError> {
        TAVLO_TRY(auto found, product(Db(conn), id));
        if (!found) return std::unexpected(MenuError::not_found("product"));
        // Kept unchanged as the state before the patch; the comparisons below need the old name,
        // price and availability.
        const core::menu::Product stored = std::move(*found);

        if (patch.category_id) {
            TAVLO_TRY(auto cat, category(Db(conn), *patch.category_id));
            if (!cat) return std::unexpected(MenuError::of(MenuError::Kind::UnknownCategory));
        }
        if (patch.tax_rate_id.is_set()) {
            TAVLO_TRY(auto rate, tax_rate(Db(conn), patch.tax_rate_id.value()));
            if (!rate) return std::unexpected(MenuError::of(MenuError::Kind::UnknownTaxRate));
        }
        if (patch.station_id.is_set()) {
            TAVLO_TRY(auto live, stations::exists(Db(conn), patch.station_id.value()));
            if (!live) return std::unexpected(MenuError::of(MenuError::Kind::UnknownStation));
        }
        // Naming the value the product already has is no change, so available true on an available
        // product counts as an ordinary update.
        const bool availability_changed = patch.available && *patch.available != stored.available;

        // Plain fields fall back to the stored value through value_or. Those that may also be
        // cleared go through apply, which is handed the stored value.
        const std::string category_id = patch.category_id.value_or(stored.category_id);
        const std::string name = patch.name.value_or(stored.name);
        const core::Money price_cents = patch.price_cents.value_or(stored.price_cents);
        const bool available = patch.available.value_or(stored.available);
        const std::int64_t sort = patch.sort.value_or(stored.sort);
        const auto tax_rate_id = patch.tax_rate_id.apply(stored.tax_rate_id);
        const auto sku = patch.sku.apply(stored.sku);
        const auto barcode = patch.barcode.apply(stored.barcode);
        const auto station_id = patch.station_id.apply(stored.station_id);
        const auto description = patch.description.apply(stored.description);

        auto written = conn.execute(
            "UPDATE product SET category_id = ?, name = ?, price_cents = ?, tax_rate_id = ?, sku = ?, barcode = ?, "
            "available = ?, sort = ?, station_id = ?, description = ?, updated_at = ? WHERE id = ?",
            category_id, name, price_cents, tax_rate_id, sku, barcode, available, sort, station_id, description,
            core::id::now_ms(), stored.id);
        // Moving to a barcode another product holds fails here and becomes BarcodeTaken.
        if (!written) return std::unexpected(MenuError::from(written.error()));

        // The recipe holds its own copy of the name, which would otherwise keep the old one.
        if (name != stored.name) {
            TAVLO_TRY_VOID(conn.execute(
                "UPDATE recipe SET name = ? WHERE id = (SELECT recipe_id FROM product WHERE id = ?)", name, stored.id));
        }
        // The product's price is also the price of its first live size, by sort and then by rowid.
        // With sizes small (sort 0) and large (sort 1), a change from 500 to 550 sets small to 550
        // and leaves large alone. Without a matching row the statement changes nothing.
        if (price_cents != stored.price_cents) {
            TAVLO_TRY_VOID(conn.execute(
                "UPDATE product_size_price SET price_cents = ? WHERE product_id = ? AND size_id = "
                "(SELECT s.id FROM recipe_size s WHERE s.recipe_id = (SELECT recipe_id FROM product WHERE id = ?) "
                "AND s.archived_at IS NULL ORDER BY s.sort, s.rowid LIMIT 1)",
                price_cents, stored.id, stored.id));
        }

        TAVLO_TRY(auto updated, reread(conn, stored.id));
        // One event per update: a changed availability decides the type even if other fields
        // changed too. The payload is the full product either way, so nothing is lost.
        const char* type = availability_changed ? "product.availability" : "product.updated";
        TAVLO_TRY_VOID(emit(db, type, "product", stored.id, updated, staff_id));
        return updated;
    });
}

// Archives the product and its recipe with the same time stamp. The rows stay, but the reads here
// no longer find the product.
Result<void, MenuError> archive_product(Tx db, std::string_view id,
                                        const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<void, MenuError> {
        TAVLO_TRY(auto found, product_row(Db(conn), id));
        if (!found) return std::unexpected(MenuError::not_found("product"));
        const std::int64_t now = core::id::now_ms();
        TAVLO_TRY_VOID(conn.execute("UPDATE product SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, id));
        // The archived product row still holds its recipe_id, so the subquery works after the
        // update above.
        TAVLO_TRY_VOID(conn.execute(
            "UPDATE recipe SET archived_at = ? WHERE id = (SELECT recipe_id FROM product WHERE id = ?)", now, id));
        const std::string pid = found->id;
        TAVLO_TRY_VOID(emit(db, "product.archived", "product", pid, nlohmann::json{{"id", pid}}, staff_id));
        return {};
    });
}

// ---------------------------------------------------------------- photos

Result<std::optional<Photo>> photo(Db db, std::string_view product_id) {
    // The join and the filters give one answer, an empty result, for an unknown product, an
    // archived one and one without a photo.
    return db.with([&](Connection& conn) -> Result<std::optional<Photo>> {
        TAVLO_TRY(
            auto st,
            conn.query("SELECT p.photo_version, ph.data FROM product p JOIN product_photo ph ON ph.product_id = p.id "
                       "WHERE p.id = ? AND p.archived_at IS NULL AND p.photo_version IS NOT NULL",
                       product_id));
        return detail::decode_first(st, [](Columns& c) {
            // The content type comes from the constant that set_photo also writes, not from the
            // stored column.
            return Photo{c.int64("photo_version"), std::string(kPhotoContentType), c.blob("data")};
        });
    });
}

// There are two levels of absence: an empty result means there is no photo, while a PhotoThumb
// without data means the photo is there but its thumb has not been stored. The version tells which
// photo the answer belongs to.
Result<std::optional<PhotoThumb>> photo_thumb(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<std::optional<PhotoThumb>> {
        TAVLO_TRY(
            auto st,
            conn.query("SELECT p.photo_version, ph.thumb FROM product p JOIN product_photo ph ON ph.product_id = p.id "
                       "WHERE p.id = ? AND p.archived_at IS NULL AND p.photo_version IS NOT NULL",
                       product_id));
        return detail::decode_first(st, [](Columns& c) {
            return PhotoThumb{c.int64("photo_version"), c.opt_blob("thumb")};
        });
    });
}

// Stores or replaces the photo, or removes it when none is given. Both ways change photo_version,
// and with it the photo address in the returned product and the event.
Result<core::menu::Product, MenuError> set_photo(Tx db, std::string_view product_id,
                                                 const std::optional<NewPhoto>& photo,
                                                 const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Product, MenuError> {
        TAVLO_TRY(auto found, product_row(Db(conn), product_id));
        if (!found) return std::unexpected(MenuError::not_found("product"));
        const std::string id = found->id;
        const std::int64_t now = core::id::now_ms();
        if (photo) {
            // A product has at most one photo row, so a second photo overwrites the first. The
            // thumb is reset because it was made from the old picture.
            TAVLO_TRY_VOID(conn.execute(
                "INSERT INTO product_photo (product_id, content_type, data, width, height, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (product_id) DO UPDATE SET content_type = excluded.content_type, "
                "data = excluded.data, width = excluded.width, height = excluded.height, "
                "updated_at = excluded.updated_at, thumb = NULL",
                id, kPhotoContentType, photo->data, std::int64_t{photo->width}, std::int64_t{photo->height}, now));
            // The version grows with each replacement even if the clock stands still or goes back:
            // with 5000 stored, a time of 9000 gives 9000, while 5000 or 4000 gives 5001. After a
            // removal the stored value is NULL, so the time is used and numbering does not restart
            // at 1.
            TAVLO_TRY_VOID(conn.execute(
                "UPDATE product SET photo_version = MAX(COALESCE(photo_version, 0) + 1, ?), updated_at = ? WHERE id = ?",
                now, now, id));
        } else {
            // Removing a photo that is not there deletes no row and still succeeds, with an event.
            TAVLO_TRY_VOID(conn.execute("DELETE FROM product_photo WHERE product_id = ?", id));
            TAVLO_TRY_VOID(
                conn.execute("UPDATE product SET photo_version = NULL, updated_at = ? WHERE id = ?", now, id));
        }
        TAVLO_TRY(auto updated, reread(conn, id));
        TAVLO_TRY_VOID(emit(db, "product.updated", "product", id, updated, staff_id));
        return updated;
    });
}

// Stores the thumb only while the photo it was made from is still current. A thumb made for
// version 5000 is dropped if the photo has since moved to 9000, and after a removal there is no
// row to update. Neither case is an error, so success does not prove that the thumb was stored. No
// event is sent.
Result<void> set_photo_thumb(Tx db, std::string_view product_id, const Blob& thumb,
                             std::int64_t version) {
    return db.with([&](Connection& conn) -> Result<void> {
        TAVLO_TRY_VOID(
            conn.execute("UPDATE product_photo SET thumb = ? WHERE product_id = ? AND "
                         "(SELECT photo_version FROM product WHERE id = ?) = ?",
                         thumb, product_id, product_id, version));
        return {};
    });
}

}  // namespace tavlo::store::menu
