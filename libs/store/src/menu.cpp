#include "tavlo/store/menu.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::store::menu {

namespace {

using detail::Columns;

template <class T>
using Result = std::expected<T, Error>;

// At most one row of a query, decoded.
template <class Row, class... A>
Result<std::optional<Row>> one(Connection& conn, std::string_view sql, const A&... args) {
    auto st = conn.query(sql, args...);
    if (!st) return std::unexpected(st.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<Row>{};
    auto row = Row::decode(*st);
    if (!row) return std::unexpected(row.error());
    return std::optional<Row>(std::move(*row));
}

}  // namespace

std::expected<ProductRow, Error> ProductRow::decode(const Statement& st) {
    Columns c(st);
    ProductRow r{
        .id = c.text("id"),
        .category_id = c.text("category_id"),
        .name = c.text("name"),
        .price_cents = c.int64("price_cents"),
        .tax_rate_id = c.opt_text("tax_rate_id"),
        .sku = c.opt_text("sku"),
        .barcode = c.opt_text("barcode"),
        .available = c.flag("available"),
        .sort = c.int64("sort"),
        .station_id = c.opt_text("station_id"),
        .description = c.opt_text("description"),
        .photo_version = c.opt_int64("photo_version"),
    };
    return c.finish(std::move(r));
}

core::menu::Product ProductRow::into_product() && {
    core::menu::Product p;
    p.photo_url = core::menu::photo_url(id, photo_version);
    p.id = std::move(id);
    p.category_id = std::move(category_id);
    p.name = std::move(name);
    p.price_cents = price_cents;
    p.tax_rate_id = std::move(tax_rate_id);
    p.sku = std::move(sku);
    p.barcode = std::move(barcode);
    p.available = available;
    p.sort = sort;
    p.station_id = std::move(station_id);
    p.description = std::move(description);
    p.photo_version = photo_version;
    return p;
}

std::expected<CategoryRow, Error> CategoryRow::decode(const Statement& st) {
    Columns c(st);
    CategoryRow r{.id = c.text("id"),
                  .name = c.text("name"),
                  .color = c.text("color"),
                  .sort = c.int64("sort"),
                  .station_id = c.opt_text("station_id")};
    return c.finish(std::move(r));
}

core::menu::Category CategoryRow::into_category() && {
    return core::menu::Category{std::move(id), std::move(name), std::move(color), sort, std::move(station_id)};
}

std::expected<TaxRateRow, Error> TaxRateRow::decode(const Statement& st) {
    Columns c(st);
    TaxRateRow r{.id = c.text("id"),
                 .name = c.text("name"),
                 .rate_bp = c.int64("rate_bp"),
                 .is_default = c.flag("is_default"),
                 .sort = c.int64("sort")};
    return c.finish(std::move(r));
}

core::menu::TaxRate TaxRateRow::into_tax_rate() && {
    return core::menu::TaxRate{std::move(id), std::move(name), rate_bp, is_default, sort};
}

MenuError MenuError::from(Error error) {
    if (const auto* db = error.get<DatabaseError>(); db && db->code != 0 &&
                                                     db->message.find("product.barcode") != std::string::npos)
        return of(Kind::BarcodeTaken);
    return MenuError(std::move(error));
}

std::expected<std::int64_t, Error> next_sort(Db db, SortTable table) {
    // One fixed statement per table: no SQL text is built from a name.
    static constexpr const char* category_sql =
        "SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
        "ELSE MAX(sort) + 1 END FROM category WHERE archived_at IS NULL";
    static constexpr const char* tax_rate_sql =
        "SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
        "ELSE MAX(sort) + 1 END FROM tax_rate WHERE archived_at IS NULL";
    const char* sql = table == SortTable::category ? category_sql : tax_rate_sql;
    return db.with([&](Connection& conn) -> Result<std::int64_t> {
        auto st = conn.query(sql);
        if (!st) return std::unexpected(st.error());
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(Error::database("no row from the sort query"));
        return st->int64(0);
    });
}

std::expected<void, Error> clear_default(Db db) {
    return db.with([&](Connection& conn) -> Result<void> {
        auto r = conn.execute("UPDATE tax_rate SET is_default = 0 WHERE is_default = 1");
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

std::expected<std::optional<core::menu::Category>, Error> category(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Category>> {
        auto row = one<CategoryRow>(
            conn, "SELECT id, name, color, sort, station_id FROM category WHERE id = ? AND archived_at IS NULL", id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return std::move(**row).into_category();
    });
}

std::expected<std::vector<core::menu::TaxRate>, Error> tax_rates(Db db) {
    return db.with([&](Connection& conn) -> Result<std::vector<core::menu::TaxRate>> {
        auto st = conn.query(
            "SELECT id, name, rate_bp, is_default, sort FROM tax_rate\n"
            "         WHERE archived_at IS NULL ORDER BY sort, name");
        if (!st) return std::unexpected(st.error());
        std::vector<core::menu::TaxRate> out;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            auto row = TaxRateRow::decode(*st);
            if (!row) return std::unexpected(row.error());
            out.push_back(std::move(*row).into_tax_rate());
        }
    });
}

std::expected<std::optional<core::menu::TaxRate>, Error> tax_rate(Db db, std::string_view id) {
    auto rates = tax_rates(db);
    if (!rates) return std::unexpected(rates.error());
    for (auto& rate : *rates)
        if (rate.id == id) return std::move(rate);
    return std::nullopt;
}

std::expected<std::optional<core::menu::Product>, Error> product_row(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Product>> {
        const std::string sql =
            fmt::format("SELECT {} FROM product WHERE id = ? AND archived_at IS NULL", PRODUCT_COLUMNS);
        auto row = one<ProductRow>(conn, sql, id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return std::move(**row).into_product();
    });
}

std::expected<std::optional<core::menu::Product>, Error> product(Db db, std::string_view id) {
    return db.with([&](Connection& conn) -> Result<std::optional<core::menu::Product>> {
        auto row = product_row(Db(conn), id);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        std::vector<core::menu::Product> one{std::move(**row)};
        if (auto r = recipe::attach(Db(conn), one); !r) return std::unexpected(r.error());
        return std::move(one.front());
    });
}

std::expected<core::menu::Menu, Error> menu(Db db) {
    return db.with([&](Connection& conn) -> Result<core::menu::Menu> {
        core::menu::Menu out;
        auto cats = conn.query(
            "SELECT id, name, color, sort, station_id FROM category WHERE archived_at IS NULL ORDER BY sort, name");
        if (!cats) return std::unexpected(cats.error());
        for (;;) {
            auto more = cats->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto row = CategoryRow::decode(*cats);
            if (!row) return std::unexpected(row.error());
            out.categories.push_back(std::move(*row).into_category());
        }

        const std::string sql =
            fmt::format("SELECT {} FROM product WHERE archived_at IS NULL ORDER BY sort, name", PRODUCT_COLUMNS);
        auto prods = conn.query(sql);
        if (!prods) return std::unexpected(prods.error());
        for (;;) {
            auto more = prods->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto row = ProductRow::decode(*prods);
            if (!row) return std::unexpected(row.error());
            out.products.push_back(std::move(*row).into_product());
        }
        if (auto r = recipe::attach(Db(conn), out.products); !r) return std::unexpected(r.error());

        auto rates = tax_rates(Db(conn));
        if (!rates) return std::unexpected(rates.error());
        out.tax_rates = std::move(*rates);
        auto areas = stations::list(Db(conn));
        if (!areas) return std::unexpected(areas.error());
        out.stations = std::move(*areas);
        return out;
    });
}

std::expected<void, Error> emit(Db db, const std::string& type, const std::string& entity,
                                const std::string& entity_id, nlohmann::json payload,
                                const std::optional<std::string>& staff_id) {
    auto appended = events::append(db, type, entity, entity_id, std::move(payload), std::nullopt, staff_id);
    if (!appended) return std::unexpected(appended.error());
    return {};
}
std::expected<void, Error> emit(Db db, const std::string& type, const std::string& entity,
                                const std::string& entity_id, const core::menu::Product& payload,
                                const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}
std::expected<void, Error> emit(Db db, const std::string& type, const std::string& entity,
                                const std::string& entity_id, const core::menu::Category& payload,
                                const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}
std::expected<void, Error> emit(Db db, const std::string& type, const std::string& entity,
                                const std::string& entity_id, const core::menu::TaxRate& payload,
                                const std::optional<std::string>& staff_id) {
    return emit(db, type, entity, entity_id, core::json::to_value(payload), staff_id);
}

namespace {

Result<std::int64_t> count(Connection& conn, std::string_view sql, std::string_view id) {
    auto st = conn.query(sql, id);
    if (!st) return std::unexpected(st.error());
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    return *more ? st->int64(0) : 0;
}

}  // namespace

std::expected<core::menu::Category, Error> create_category(Db db, const core::menu::CategoryInput& input,
                                                           const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::Category> {
        core::menu::Category c{core::id::new_id(), input.name, input.color.value_or("#9ca3af"), 0, std::nullopt};
        auto sort = next_sort(Db(conn), SortTable::category);
        if (!sort) return std::unexpected(sort.error());
        c.sort = *sort;
        auto r = conn.execute("INSERT INTO category (id, name, color, sort, created_at) VALUES (?, ?, ?, ?, ?)", c.id,
                              c.name, c.color, c.sort, core::id::now_ms());
        if (!r) return std::unexpected(r.error());
        if (auto e = emit(Db(conn), "category.created", "category", c.id, c, staff_id); !e)
            return std::unexpected(e.error());
        return c;
    });
}

std::expected<core::menu::Category, MenuError> update_category(Db db, std::string_view id,
                                                               const core::menu::CategoryPatch& patch,
                                                               const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<core::menu::Category, MenuError> {
        auto stored = category(Db(conn), id);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::unexpected(MenuError::not_found("category"));
        if (patch.station_id.is_set()) {
            auto live = stations::exists(Db(conn), patch.station_id.value());
            if (!live) return std::unexpected(live.error());
            if (!*live) return std::unexpected(MenuError::of(MenuError::Kind::UnknownStation));
        }
        core::menu::Category c = std::move(**stored);
        if (patch.name) c.name = *patch.name;
        if (patch.color) c.color = *patch.color;
        if (patch.sort) c.sort = *patch.sort;
        c.station_id = patch.station_id.apply(std::move(c.station_id));
        auto r = conn.execute("UPDATE category SET name = ?, color = ?, sort = ?, station_id = ? WHERE id = ?", c.name,
                              c.color, c.sort, c.station_id, c.id);
        if (!r) return std::unexpected(MenuError::from(r.error()));
        if (auto e = emit(Db(conn), "category.updated", "category", c.id, c, staff_id); !e)
            return std::unexpected(e.error());
        return c;
    });
}

std::expected<void, MenuError> archive_category(Db db, std::string_view id,
                                                const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<void, MenuError> {
        auto c = category(Db(conn), id);
        if (!c) return std::unexpected(c.error());
        if (!*c) return std::unexpected(MenuError::not_found("category"));
        auto n = count(conn, "SELECT COUNT(*) FROM product WHERE category_id = ? AND archived_at IS NULL", id);
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return std::unexpected(MenuError::of(MenuError::Kind::CategoryNotEmpty));
        auto r = conn.execute("UPDATE category SET archived_at = ? WHERE id = ?", core::id::now_ms(), id);
        if (!r) return std::unexpected(r.error());
        if (auto e = emit(Db(conn), "category.archived", "category", (*c)->id, nlohmann::json{{"id", (*c)->id}},
                          staff_id);
            !e)
            return std::unexpected(e.error());
        return {};
    });
}

std::expected<core::menu::TaxRate, Error> create_tax_rate(Db db, const core::menu::TaxRateNew& input,
                                                          const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> Result<core::menu::TaxRate> {
        bool is_default = input.is_default;
        if (!is_default) {
            auto live = tax_rates(Db(conn));
            if (!live) return std::unexpected(live.error());
            is_default = live->empty();
        }
        if (is_default) {
            if (auto r = clear_default(Db(conn)); !r) return std::unexpected(r.error());
        }
        core::menu::TaxRate t{core::id::new_id(), input.name, input.rate_bp, is_default, 0};
        auto sort = next_sort(Db(conn), SortTable::tax_rate);
        if (!sort) return std::unexpected(sort.error());
        t.sort = *sort;
        auto r = conn.execute(
            "INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) VALUES (?, ?, ?, ?, ?, ?)", t.id,
            t.name, t.rate_bp, t.is_default, t.sort, core::id::now_ms());
        if (!r) return std::unexpected(r.error());
        if (auto e = emit(Db(conn), "tax_rate.created", "tax_rate", t.id, t, staff_id); !e)
            return std::unexpected(e.error());
        return t;
    });
}

std::expected<core::menu::TaxRate, MenuError> update_tax_rate(Db db, std::string_view id,
                                                              const core::menu::TaxRatePatch& patch,
                                                              const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<core::menu::TaxRate, MenuError> {
        auto stored = tax_rate(Db(conn), id);
        if (!stored) return std::unexpected(stored.error());
        if (!*stored) return std::unexpected(MenuError::not_found("tax rate"));
        core::menu::TaxRate t = std::move(**stored);
        const bool make_default = patch.is_default.value_or(false);
        if (make_default && !t.is_default) {
            if (auto r = clear_default(Db(conn)); !r) return std::unexpected(r.error());
        }
        if (patch.name) t.name = *patch.name;
        if (patch.rate_bp) t.rate_bp = *patch.rate_bp;
        if (patch.sort) t.sort = *patch.sort;
        t.is_default = t.is_default || make_default;
        auto r = conn.execute("UPDATE tax_rate SET name = ?, rate_bp = ?, is_default = ?, sort = ? WHERE id = ?",
                              t.name, t.rate_bp, t.is_default, t.sort, t.id);
        if (!r) return std::unexpected(MenuError::from(r.error()));
        if (auto e = emit(Db(conn), "tax_rate.updated", "tax_rate", t.id, t, staff_id); !e)
            return std::unexpected(e.error());
        return t;
    });
}

std::expected<void, MenuError> archive_tax_rate(Db db, std::string_view id,
                                                const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<void, MenuError> {
        auto t = tax_rate(Db(conn), id);
        if (!t) return std::unexpected(t.error());
        if (!*t) return std::unexpected(MenuError::not_found("tax rate"));
        if ((*t)->is_default) return std::unexpected(MenuError::of(MenuError::Kind::DefaultTaxRate));
        auto n = count(conn, "SELECT COUNT(*) FROM product WHERE tax_rate_id = ? AND archived_at IS NULL", id);
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return std::unexpected(MenuError::of(MenuError::Kind::TaxRateInUse));
        auto r = conn.execute("UPDATE tax_rate SET archived_at = ? WHERE id = ?", core::id::now_ms(), id);
        if (!r) return std::unexpected(r.error());
        if (auto e = emit(Db(conn), "tax_rate.archived", "tax_rate", (*t)->id, nlohmann::json{{"id", (*t)->id}},
                          staff_id);
            !e)
            return std::unexpected(e.error());
        return {};
    });
}

// ---------------------------------------------------------------- products

namespace {

using MenuResult = std::expected<core::menu::Product, MenuError>;

// The product as it reads now; it was found live earlier in this transaction.
MenuResult reread(Connection& conn, std::string_view id) {
    auto p = product(Db(conn), id);
    if (!p) return std::unexpected(p.error());
    if (!*p) return std::unexpected(MenuError::not_found("product"));
    return std::move(**p);
}

}  // namespace

std::expected<core::menu::Product, MenuError> create_product(Db db, const core::menu::ProductInput& input,
                                                             const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> MenuResult {
        auto cat = category(Db(conn), input.category_id);
        if (!cat) return std::unexpected(cat.error());
        if (!*cat) return std::unexpected(MenuError::of(MenuError::Kind::UnknownCategory));

        std::optional<std::string> tax_rate_id;
        if (input.tax_rate_id.is_missing()) {
            auto rates = tax_rates(Db(conn));
            if (!rates) return std::unexpected(rates.error());
            for (const auto& rate : *rates) {
                if (rate.is_default) {
                    tax_rate_id = rate.id;
                    break;
                }
            }
        } else if (input.tax_rate_id.is_set()) {
            auto rate = tax_rate(Db(conn), input.tax_rate_id.value());
            if (!rate) return std::unexpected(rate.error());
            if (!*rate) return std::unexpected(MenuError::of(MenuError::Kind::UnknownTaxRate));
            tax_rate_id = (*rate)->id;
        }

        const std::int64_t now = core::id::now_ms();
        // Saturates like the other sort numbers: past the largest value the
        // sum would turn into a REAL that the STRICT column refuses.
        auto sort_st = conn.query(
            "SELECT CASE WHEN MAX(sort) IS NULL THEN 0 WHEN MAX(sort) = 9223372036854775807 THEN MAX(sort) "
            "ELSE MAX(sort) + 1 END FROM product WHERE category_id = ? AND archived_at IS NULL",
            input.category_id);
        if (!sort_st) return std::unexpected(sort_st.error());
        auto has = sort_st->step();
        if (!has) return std::unexpected(has.error());
        const std::int64_t sort = *has ? sort_st->int64(0) : 0;

        const std::string id = core::id::new_id();
        auto inserted = conn.execute(
            "INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, sku, barcode, available, sort, "
            "description, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
            id, input.category_id, input.name, input.price_cents, tax_rate_id, input.sku, input.barcode, sort,
            input.description, now, now);
        if (!inserted) return std::unexpected(MenuError::from(inserted.error()));

        auto recipe_id = recipe::insert_head(Db(conn), input.name);
        if (!recipe_id) return std::unexpected(recipe_id.error());
        if (auto r = conn.execute("UPDATE product SET recipe_id = ? WHERE id = ?", *recipe_id, id); !r)
            return std::unexpected(r.error());

        auto created = reread(conn, id);
        if (!created) return created;
        if (auto e = emit(Db(conn), "product.created", "product", id, *created, staff_id); !e)
            return std::unexpected(e.error());
        return created;
    });
}

std::expected<core::menu::Product, MenuError> update_product(Db db, std::string_view id,
                                                             const core::menu::ProductPatch& patch,
                                                             const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> MenuResult {
        auto found = product(Db(conn), id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(MenuError::not_found("product"));
        const core::menu::Product stored = std::move(**found);

        if (patch.category_id) {
            auto cat = category(Db(conn), *patch.category_id);
            if (!cat) return std::unexpected(cat.error());
            if (!*cat) return std::unexpected(MenuError::of(MenuError::Kind::UnknownCategory));
        }
        if (patch.tax_rate_id.is_set()) {
            auto rate = tax_rate(Db(conn), patch.tax_rate_id.value());
            if (!rate) return std::unexpected(rate.error());
            if (!*rate) return std::unexpected(MenuError::of(MenuError::Kind::UnknownTaxRate));
        }
        if (patch.station_id.is_set()) {
            auto live = stations::exists(Db(conn), patch.station_id.value());
            if (!live) return std::unexpected(live.error());
            if (!*live) return std::unexpected(MenuError::of(MenuError::Kind::UnknownStation));
        }
        const bool availability_changed = patch.available && *patch.available != stored.available;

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
        if (!written) return std::unexpected(MenuError::from(written.error()));

        if (name != stored.name) {
            auto r = conn.execute("UPDATE recipe SET name = ? WHERE id = (SELECT recipe_id FROM product WHERE id = ?)",
                                  name, stored.id);
            if (!r) return std::unexpected(r.error());
        }
        if (price_cents != stored.price_cents) {
            auto r = conn.execute(
                "UPDATE product_size_price SET price_cents = ? WHERE product_id = ? AND size_id = "
                "(SELECT s.id FROM recipe_size s WHERE s.recipe_id = (SELECT recipe_id FROM product WHERE id = ?) "
                "AND s.archived_at IS NULL ORDER BY s.sort, s.rowid LIMIT 1)",
                price_cents, stored.id, stored.id);
            if (!r) return std::unexpected(r.error());
        }

        auto updated = reread(conn, stored.id);
        if (!updated) return updated;
        const char* type = availability_changed ? "product.availability" : "product.updated";
        if (auto e = emit(Db(conn), type, "product", stored.id, *updated, staff_id); !e)
            return std::unexpected(e.error());
        return updated;
    });
}

std::expected<void, MenuError> archive_product(Db db, std::string_view id,
                                               const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> std::expected<void, MenuError> {
        auto found = product_row(Db(conn), id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(MenuError::not_found("product"));
        const std::int64_t now = core::id::now_ms();
        if (auto r = conn.execute("UPDATE product SET archived_at = ?, updated_at = ? WHERE id = ?", now, now, id); !r)
            return std::unexpected(r.error());
        if (auto r = conn.execute(
                "UPDATE recipe SET archived_at = ? WHERE id = (SELECT recipe_id FROM product WHERE id = ?)", now, id);
            !r)
            return std::unexpected(r.error());
        const std::string pid = (*found)->id;
        if (auto e = emit(Db(conn), "product.archived", "product", pid, nlohmann::json{{"id", pid}}, staff_id); !e)
            return std::unexpected(e.error());
        return {};
    });
}

// ---------------------------------------------------------------- photos

std::expected<std::optional<Photo>, Error> photo(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<std::optional<Photo>> {
        auto st = conn.query(
            "SELECT p.photo_version, ph.data FROM product p JOIN product_photo ph ON ph.product_id = p.id "
            "WHERE p.id = ? AND p.archived_at IS NULL AND p.photo_version IS NOT NULL",
            product_id);
        if (!st) return std::unexpected(st.error());
        auto found = st->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<Photo>{};
        return std::optional<Photo>(Photo{st->int64(0), std::string(kPhotoContentType), st->blob(1)});
    });
}

std::expected<std::optional<PhotoThumb>, Error> photo_thumb(Db db, std::string_view product_id) {
    return db.with([&](Connection& conn) -> Result<std::optional<PhotoThumb>> {
        auto st = conn.query(
            "SELECT p.photo_version, ph.thumb FROM product p JOIN product_photo ph ON ph.product_id = p.id "
            "WHERE p.id = ? AND p.archived_at IS NULL AND p.photo_version IS NOT NULL",
            product_id);
        if (!st) return std::unexpected(st.error());
        auto found = st->step();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<PhotoThumb>{};
        PhotoThumb out{st->int64(0), std::nullopt};
        if (!st->is_null(1)) out.thumb = st->blob(1);
        return std::optional<PhotoThumb>(std::move(out));
    });
}

std::expected<core::menu::Product, MenuError> set_photo(Db db, std::string_view product_id,
                                                        const std::optional<NewPhoto>& photo,
                                                        const std::optional<std::string>& staff_id) {
    return db.with([&](Connection& conn) -> MenuResult {
        auto found = product_row(Db(conn), product_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::unexpected(MenuError::not_found("product"));
        const std::string id = (*found)->id;
        const std::int64_t now = core::id::now_ms();
        if (photo) {
            auto r = conn.execute(
                "INSERT INTO product_photo (product_id, content_type, data, width, height, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (product_id) DO UPDATE SET content_type = excluded.content_type, "
                "data = excluded.data, width = excluded.width, height = excluded.height, "
                "updated_at = excluded.updated_at, thumb = NULL",
                id, kPhotoContentType, photo->data, std::int64_t{photo->width}, std::int64_t{photo->height}, now);
            if (!r) return std::unexpected(r.error());
            auto v = conn.execute(
                "UPDATE product SET photo_version = MAX(COALESCE(photo_version, 0) + 1, ?), updated_at = ? WHERE id = ?",
                now, now, id);
            if (!v) return std::unexpected(v.error());
        } else {
            if (auto r = conn.execute("DELETE FROM product_photo WHERE product_id = ?", id); !r)
                return std::unexpected(r.error());
            if (auto r = conn.execute("UPDATE product SET photo_version = NULL, updated_at = ? WHERE id = ?", now, id);
                !r)
                return std::unexpected(r.error());
        }
        auto updated = reread(conn, id);
        if (!updated) return updated;
        if (auto e = emit(Db(conn), "product.updated", "product", id, *updated, staff_id); !e)
            return std::unexpected(e.error());
        return updated;
    });
}

std::expected<void, Error> set_photo_thumb(Db db, std::string_view product_id, const Blob& thumb,
                                           std::int64_t version) {
    return db.with([&](Connection& conn) -> Result<void> {
        auto r = conn.execute(
            "UPDATE product_photo SET thumb = ? WHERE product_id = ? AND "
            "(SELECT photo_version FROM product WHERE id = ?) = ?",
            thumb, product_id, product_id, version);
        if (!r) return std::unexpected(r.error());
        return {};
    });
}

}  // namespace tavlo::store::menu
