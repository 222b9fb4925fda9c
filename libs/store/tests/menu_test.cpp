/*
 * Checks how the menu store reads, creates, changes and archives categories, tax rates, products
 * and photos. Archiving marks a row with a time instead of deleting it, so much of the work here
 * is to show that marked rows drop out of reads, sorting and uniqueness. The write tests keep one
 * transaction open and read the event table through it, since accepted changes are logged there
 * and refused ones must not be. Fixtures insert their rows with plain SQL, which logs no events
 * that would upset the counts.
 */
#include "tavlo/store/menu.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::menu {
namespace {

class MenuRead : public test::StoreTest {
protected:
    // Archived rows are inserted live and then marked. Their sort of 0 would put them at the front
    // of a list if a read let them in. Rate t-b goes in before t-a with the same sort, so
    // insertion order cannot pass for the tie-break.
    void SetUp() override {
        test::exec(conn, R"sql(
            INSERT INTO category (id, name, color, sort, created_at) VALUES
                ('c1', 'Mains', '#112233', 2, 0), ('c-old', 'Old', '#000000', 0, 0);
            UPDATE category SET archived_at = 1 WHERE id = 'c-old';
            INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) VALUES
                ('t-b', 'B', 700, 0, 1, 0), ('t-z', 'Z', 1900, 1, 0, 0), ('t-a', 'A', 0, 0, 1, 0),
                ('t-old', 'Old', 500, 0, 0, 0);
            UPDATE tax_rate SET archived_at = 1 WHERE id = 't-old';
            INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, barcode, sort, created_at, updated_at)
                VALUES ('p1', 'c1', 'Burger', 950, 't-z', '4001', 3, 0, 0),
                       ('p2', 'c1', 'Fries', 300, NULL, NULL, 4, 0, 0),
                       ('p-old', 'c1', 'Old', 100, NULL, '4002', 0, 0, 0);
            UPDATE product SET archived_at = 1 WHERE id = 'p-old';
            UPDATE product SET photo_version = 3, description = 'Juicy', station_id = NULL WHERE id = 'p1';
        )sql");
    }

    // Must stay declared before conn: members are initialised in declaration order, and conn
    // refers to the connection that pooled holds.
    PooledConnection pooled = store.pool().acquire().value();
    Connection& conn = *pooled;
};

TEST_F(MenuRead, CategoriesAndTaxRatesReadOnlyLiveRows) {
    // Lookups answer in two layers: the outer result says whether the read worked, the optional
    // inside whether a live row was found. An archived row is therefore a success with an empty
    // optional, as c-old shows below.
    auto c = category(Db(conn), "c1");
    ASSERT_TRUE(c && *c);
    EXPECT_EQ(**c, (core::menu::Category{"c1", "Mains", "#112233", 2, std::nullopt}));
    auto old = category(Db(conn), "c-old");
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old);

    auto rates = tax_rates(Db(conn));
    ASSERT_TRUE(rates);
    std::vector<std::string> ids;
    for (const auto& r : *rates) ids.push_back(r.id);
    // Rate t-z leads with sort 0; t-a and t-b tie on 1 and come in alphabetical order.
    EXPECT_EQ(ids, (std::vector<std::string>{"t-z", "t-a", "t-b"}));
    EXPECT_EQ((*rates)[0], (core::menu::TaxRate{"t-z", "Z", 1900, true, 0}));

    auto archived = tax_rate(Db(conn), "t-old");
    ASSERT_TRUE(archived);
    EXPECT_FALSE(*archived);
    auto b = tax_rate(Db(conn), "t-b");
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->rate_bp, 700);
}

TEST_F(MenuRead, ProductRowConvertsWithPhotoAddressAndNoRecipeData) {
    auto p = product_row(Db(conn), "p1");
    ASSERT_TRUE(p && *p) << (p ? "" : p.error().to_string());
    // The address is built from the product id and photo_version, so a new version changes the
    // address. Product p2 has no version and gets no address at all.
    EXPECT_EQ((*p)->photo_url, "/api/v1/products/p1/photo?v=3");
    EXPECT_EQ((*p)->description, "Juicy");
    EXPECT_EQ((*p)->tax_rate_id, "t-z");
    EXPECT_EQ((*p)->barcode, "4001");
    EXPECT_TRUE((*p)->available);
    // p1 is linked to no recipe, so the lists that a recipe would fill stay empty and no stock is
    // tracked.
    EXPECT_EQ((*p)->recipe_id, std::nullopt);
    EXPECT_TRUE((*p)->sizes.empty() && (*p)->choice_groups.empty() && (*p)->ingredient_options.empty());
    EXPECT_FALSE((*p)->tracks_inventory);

    auto fries = product_row(Db(conn), "p2");
    ASSERT_TRUE(fries && *fries);
    EXPECT_EQ((*fries)->photo_url, std::nullopt);
    for (const char* id : {"p-old", "none"}) {
        auto gone = product_row(Db(conn), id);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(*gone) << id;
    }
}

TEST_F(MenuRead, RowDecodingRefusesMissingColumnsNullsAndWrongClasses) {
    // Each query breaks one rule of read_category: a column it looks up must be in the row, a
    // required one must not be NULL, and an integer column must not hold text. In the last two the
    // alias keeps the column name right, so only the value can cause the refusal.
    const char* bad[] = {
        "SELECT id, name, color, sort FROM category",                        // no station_id
        "SELECT id, NULL AS name, color, sort, station_id FROM category",    // required null
        "SELECT id, name, color, 'x' AS sort, station_id FROM category",     // text for an integer
    };
    for (const char* sql : bad) {
        auto st = conn.query(sql);
        ASSERT_TRUE(st);
        // read_category decodes the row the statement stands on, so a step has to come first.
        ASSERT_TRUE(*st->step());
        auto row = read_category(*st);
        ASSERT_FALSE(row) << sql;
        EXPECT_NE(row.error().get<DatabaseError>(), nullptr);
    }
}

TEST_F(MenuRead, OnlyTheBarcodeIndexBecomesBarcodeTaken) {
    // Repeats the barcode of p1, which is live. MenuError::from turns this one refusal by the
    // database into a kind of its own.
    auto dup = conn.execute(
        "INSERT INTO product (id, category_id, name, price_cents, barcode, created_at, updated_at) "
        "VALUES ('p3', 'c1', 'Copy', 1, '4001', 0, 0)");
    ASSERT_FALSE(dup);
    EXPECT_EQ(MenuError::from(dup.error()).kind(), MenuError::Kind::BarcodeTaken);

    // An archived product's barcode and NULL barcodes do not conflict.
    EXPECT_TRUE(conn.execute(
        "INSERT INTO product (id, category_id, name, price_cents, barcode, created_at, updated_at) "
        "VALUES ('p4', 'c1', 'Again', 1, '4002', 0, 0), ('p5', 'c1', 'Plain', 1, NULL, 0, 0)"));

    // t-z is already the live default, so the database refuses a second one. This refusal keeps
    // the general kind and carries the original error unchanged, so a caller can still read the
    // cause.
    auto second_default = conn.execute(
        "INSERT INTO tax_rate (id, name, rate_bp, is_default, created_at) VALUES ('t2', 'Two', 1, 1, 0)");
    ASSERT_FALSE(second_default);
    const MenuError other = MenuError::from(second_default.error());
    EXPECT_EQ(other.kind(), MenuError::Kind::Store);
    ASSERT_NE(other.store_error(), nullptr);
    EXPECT_EQ(*other.store_error(), second_default.error());

    // A message that merely names the column, not raised by SQLite, stays a store error.
    EXPECT_EQ(MenuError::from(Error::database("product.barcode")).kind(), MenuError::Kind::Store);
}

TEST_F(MenuRead, NextSortCountsLiveRowsAndNeverOverflows) {
    // The next sort is the largest live one plus one: 2 + 1 for categories and 1 + 1 for tax
    // rates.
    EXPECT_EQ(next_sort(Db(conn), SortTable::category), 3);
    EXPECT_EQ(next_sort(Db(conn), SortTable::tax_rate), 2);

    // Archived rows do not count; an empty table starts at 0.
    test::exec(conn, "UPDATE category SET archived_at = 1, sort = 99");
    EXPECT_EQ(next_sort(Db(conn), SortTable::category), 0);

    // The largest value stays where it is instead of turning into a value the STRICT column refuses.
    test::exec(conn, "UPDATE tax_rate SET sort = 9223372036854775807 WHERE id = 't-a'");
    auto top = next_sort(Db(conn), SortTable::tax_rate);
    ASSERT_TRUE(top) << top.error().to_string();
    EXPECT_EQ(*top, INT64_MAX);
    // Writing the result back proves that it is still an integer; SQLite turns an integer sum past
    // the 64-bit limit into a floating-point number.
    EXPECT_TRUE(conn.execute("UPDATE tax_rate SET sort = ? WHERE id = 't-b'", *top));
}

TEST_F(MenuRead, ClearDefaultTakesTheFlagFromEveryRate) {
    // An archived rate may carry the flag beside the live default, so two rows are flagged here
    // and both must lose it. Afterwards no rate is the default until one is flagged again.
    test::exec(conn, "UPDATE tax_rate SET is_default = 1 WHERE id = 't-old'");
    ASSERT_TRUE(change([](Tx db) { return clear_default(db); }));
    EXPECT_EQ(test::scalar(conn, "SELECT count(*) FROM tax_rate WHERE is_default = 1"), 0);
}

}  // namespace
}  // namespace tavlo::store::menu

namespace tavlo::store::menu {
namespace {

// One transaction stays open for the whole test, so changes and the checks on them share a
// connection and need no commit.
class MenuWrite : public test::StoreTest {
protected:
    // Each event becomes one text with its columns joined by "|", in the order written. An absent
    // device or staff id reads as NULL, so the columns keep their places.
    std::vector<std::string> events() {
        return test::rows(conn, "SELECT type, entity_id, payload, device_id, staff_id FROM event ORDER BY seq");
    }
    // Gives an id only when exactly one live rate is flagged. Otherwise the text, such as "2
    // defaults", matches no id and shows the count in the failed assertion.
    std::string default_rate() {
        auto ids = test::column(conn, "SELECT id FROM tax_rate WHERE is_default = 1 AND archived_at IS NULL");
        return ids.size() == 1 ? ids[0] : fmt::format("{} defaults", ids.size());
    }

    // Declared before conn because conn is taken from it during initialisation.
    Transaction tx = store.begin().value();
    Connection& conn = tx.conn();
};

// Walks the default through three rates: the first gets it although it asked for false, the second
// does not, the third takes it by asking, and a patch then hands it to the second. After each
// handover default_rate must find a single flagged row.
TEST_F(MenuWrite, ExactlyOneDefaultTaxRate) {
    auto first = create_tax_rate(Tx(tx), {"Reduced", 1000, false}, "staff-1");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->is_default) << "the first live rate is the default";
    EXPECT_EQ(first->sort, 0);

    auto second = create_tax_rate(Tx(tx), {"Zero", 0, false}, "staff-1");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->is_default);
    EXPECT_EQ(second->sort, 1);
    EXPECT_EQ(default_rate(), first->id);

    auto third = create_tax_rate(Tx(tx), {"Full", 2100, true}, std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_EQ(default_rate(), third->id);

    // Patching false keeps the default; patching true moves it without an event for the old one.
    core::menu::TaxRatePatch rename;
    rename.name = "Full rate";
    rename.is_default = false;
    auto kept = update_tax_rate(Tx(tx), third->id, rename, "staff-2");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->is_default);
    EXPECT_EQ(kept->name, "Full rate");
    core::menu::TaxRatePatch make_default;
    make_default.is_default = true;
    auto moved = update_tax_rate(Tx(tx), second->id, make_default, "staff-2");
    ASSERT_TRUE(moved);
    EXPECT_EQ(default_rate(), second->id);

    const auto log = events();
    // Three creations and two accepted patches.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], fmt::format("tax_rate.created|{}|{{\"id\":\"{}\",\"isDefault\":true,\"name\":\"Reduced\","
                                  "\"rateBp\":1000,\"sort\":0}}|NULL|staff-1",
                                  first->id, first->id));
    // The third rate was created without a staff id, and no device is recorded, so the line ends
    // in two NULL columns, ten characters in all.
    EXPECT_EQ(log[2].substr(log[2].size() - 10), "|NULL|NULL");
    EXPECT_EQ(log[4].substr(0, 16), "tax_rate.updated");
    EXPECT_NE(log[4].find(second->id), std::string::npos);

    auto missing = update_tax_rate(Tx(tx), "nope", {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), MenuError::not_found("tax rate"));
}

TEST_F(MenuWrite, ArchivingRefusesWhatIsStillUsed) {
    auto cat = create_category(Tx(tx), {"Drinks", std::nullopt}, "s");
    ASSERT_TRUE(cat);
    // A category created without a colour gets this fixed one.
    EXPECT_EQ(cat->color, "#9ca3af");
    auto def = create_tax_rate(Tx(tx), {"Std", 1000, true}, "s");
    auto other = create_tax_rate(Tx(tx), {"Low", 500, false}, "s");
    ASSERT_TRUE(def && other);
    // One product holds both the category and the non-default rate, so a single row sets up two of
    // the three refusals below.
    test::exec(conn, fmt::format("INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, created_at, "
                                 "updated_at) VALUES ('p', '{}', 'Cola', 250, '{}', 0, 0)",
                                 cat->id, other->id));
    const auto before = events().size();

    using K = MenuError::Kind;
    // Each refusal has its own kind, so a caller can tell why: the category has a live product,
    // def is the default, and other is used by that product. The event count is compared around
    // the three calls because a refused archive must leave nothing in the log.
    EXPECT_EQ(archive_category(Tx(tx), cat->id, "s").error().kind(), K::CategoryNotEmpty);
    EXPECT_EQ(archive_tax_rate(Tx(tx), def->id, "s").error().kind(), K::DefaultTaxRate);
    EXPECT_EQ(archive_tax_rate(Tx(tx), other->id, "s").error().kind(), K::TaxRateInUse);
    EXPECT_EQ(events().size(), before);

    // Archived products hold nothing.
    test::exec(conn, "UPDATE product SET archived_at = 1");
    ASSERT_TRUE(archive_category(Tx(tx), cat->id, "s"));
    ASSERT_TRUE(archive_tax_rate(Tx(tx), other->id, "s"));
    EXPECT_EQ(events().back(), fmt::format("tax_rate.archived|{}|{{\"id\":\"{}\"}}|NULL|s", other->id, other->id));
    // Archiving cannot be repeated: once marked, a row is treated as if it did not exist.
    EXPECT_EQ(archive_category(Tx(tx), cat->id, "s").error(), MenuError::not_found("category"));
    EXPECT_EQ(archive_tax_rate(Tx(tx), other->id, "s").error(), MenuError::not_found("tax rate"));
    auto live = tax_rates(Tx(tx));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 1u);
}

}  // namespace
}  // namespace tavlo::store::menu

namespace tavlo::store::menu {
namespace {

// The rows make insertion order, sort and name disagree, so each expected order has one
// explanation. Apps ties with Drinks on sort 1 but goes in later, and the fallback station has a
// higher sort than the bar. Cola is sold out and has a recipe with one unnamed size.
class MenuWhole : public test::StoreTest {
protected:
    void SetUp() override {
        sql(R"sql(
            INSERT INTO station (id, name, sort, is_fallback, created_at, updated_at) VALUES
                ('bar', 'Bar', 0, 0, 0, 0), ('main', 'General', 5, 1, 0, 0), ('gone', 'Gone', 0, 0, 0, 0);
            UPDATE station SET archived_at = 1 WHERE id = 'gone';
            INSERT INTO category (id, name, color, sort, created_at) VALUES
                ('drinks', 'Drinks', '#000000', 1, 0), ('food', 'Food', '#000000', 0, 0),
                ('apps', 'Apps', '#000000', 1, 0), ('c-old', 'Old', '#000000', 0, 0);
            UPDATE category SET archived_at = 1 WHERE id = 'c-old';
            INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) VALUES
                ('t', 'VAT', 1600, 1, 0, 0), ('t-old', 'Old', 1, 0, 0, 0);
            UPDATE tax_rate SET archived_at = 1 WHERE id = 't-old';
            INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r-cola', 'Cola', 0, 0);
            INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('s-cola', 'r-cola', '', 0);
            INSERT INTO product (id, category_id, name, price_cents, recipe_id, sort, available, created_at, updated_at)
                VALUES ('cola', 'drinks', 'Cola', 250, 'r-cola', 0, 0, 0, 0),
                       ('burger', 'food', 'Burger', 900, NULL, 0, 1, 0, 0),
                       ('tea', 'drinks', 'Tea', 200, NULL, 1, 1, 0, 0),
                       ('p-old', 'food', 'Archived', 1, NULL, 0, 1, 0, 0);
            UPDATE product SET archived_at = 1 WHERE id = 'p-old';
        )sql");
    }

    // Works for any element type with an id, so one helper serves categories, products, rates and
    // stations.
    template <class T>
    static std::vector<std::string> ids(const std::vector<T>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.id);
        return out;
    }
};

TEST_F(MenuWhole, ReadsLiveRowsInDisplayOrder) {
    auto m = menu(Db(store));
    ASSERT_TRUE(m) << m.error().to_string();
    using V = std::vector<std::string>;
    // Food leads with sort 0; Apps and Drinks tie on 1 and go by name.
    EXPECT_EQ(ids(m->categories), (V{"food", "apps", "drinks"}));
    // Across categories by sort, then name; sold-out products too.
    EXPECT_EQ(ids(m->products), (V{"burger", "cola", "tea"}));
    EXPECT_EQ(ids(m->tax_rates), (V{"t"}));
    // The fallback station comes first in spite of its sort of 5 against the bar's 0, and the
    // archived station is left out.
    EXPECT_EQ(ids(m->stations), (V{"main", "bar"}));
    const core::menu::Product& cola = m->products[1];
    EXPECT_EQ(cola.recipe_id, "r-cola");
    // The size has no price row of its own, so it takes the product's 250.
    EXPECT_EQ(cola.sizes, (std::vector<core::menu::ProductSize>{{"s-cola", "", 250}}));
    EXPECT_FALSE(cola.available);

    // With no live rows the read still succeeds and returns empty lists. Stations are not touched
    // by the update, so they stay.
    sql("UPDATE category SET archived_at = 1; UPDATE product SET archived_at = 1; UPDATE tax_rate SET archived_at = 1");
    auto empty = menu(Db(store));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->categories.empty() && empty->products.empty() && empty->tax_rates.empty());
    EXPECT_EQ(ids(empty->stations), (V{"main", "bar"}));
}

TEST_F(MenuWhole, ProductFetchAttachesRecipeData) {
    auto cola = product(Db(store), "cola");
    ASSERT_TRUE(cola && *cola);
    EXPECT_EQ((*cola)->recipe_id, "r-cola");
    EXPECT_EQ((*cola)->sizes.size(), 1u);
    // An archived id and one that never existed give the same answer: success with no product.
    for (const char* id : {"p-old", "nobody"}) {
        auto gone = product(Db(store), id);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(*gone) << id;
    }
}

TEST_F(MenuWhole, CategoryPatchMergesAndChecksTheWorkArea) {
    using core::ThreeState;
    auto tx = store.begin().value();
    core::menu::CategoryPatch to_bar;
    to_bar.name = "Bebidas";
    to_bar.station_id = ThreeState<std::string>::set("bar");
    auto c = update_category(Tx(tx), "drinks", to_bar, "s1");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (core::menu::Category{"drinks", "Bebidas", "#000000", 1, "bar"}));

    // Absent keeps the work area, null clears it.
    core::menu::CategoryPatch recolor;
    recolor.color = "#ffffff";
    recolor.sort = 7;
    EXPECT_EQ(update_category(Tx(tx), "drinks", recolor, "s1")->station_id, "bar");
    core::menu::CategoryPatch clear;
    clear.station_id = ThreeState<std::string>::cleared();
    // The row now combines all three patches: the name from the first, colour and sort from the
    // second, and the cleared station from this one.
    EXPECT_EQ(*update_category(Tx(tx), "drinks", clear, "s1"),
              (core::menu::Category{"drinks", "Bebidas", "#ffffff", 7, std::nullopt}));
    // An empty patch changes no field, so it does not matter which argument is evaluated first, an
    // order C++ leaves open. It is still logged as an update.
    EXPECT_EQ(category(Tx(tx), "drinks").value(), update_category(Tx(tx), "drinks", {}, "s1").value());

    core::menu::CategoryPatch gone_area;
    gone_area.station_id = ThreeState<std::string>::set("gone");
    // The station row exists but is archived, which counts as unknown.
    EXPECT_EQ(update_category(Tx(tx), "drinks", gone_area, "s1").error().kind(), MenuError::Kind::UnknownStation);
    EXPECT_EQ(update_category(Tx(tx), "c-old", {}, "s1").error(), MenuError::not_found("category"));

    auto log = test::rows(tx.conn(), "SELECT type, entity_id, payload, staff_id FROM event ORDER BY seq");
    // Four accepted patches: to the bar, recolour, clear and the empty one. The two refused calls
    // add nothing.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "category.updated|drinks|{\"color\":\"#000000\",\"id\":\"drinks\",\"name\":\"Bebidas\","
                      "\"sort\":1,\"stationId\":\"bar\"}|s1");
}

}  // namespace
}  // namespace tavlo::store::menu

namespace tavlo::store::menu {
namespace {

using core::ThreeState;
namespace cm = core::menu;

// Setup, store calls and checks all share the one transaction. It is a member with an initialiser,
// so it is already open when SetUp runs.
class ProductWrite : public test::StoreTest {
protected:
    void SetUp() override {
        // The default rate has a higher sort than 'low', so a product that ends up with 'std' got
        // it by the flag and not by its place in the list.
        sql_tx(R"sql(
            INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES
                ('main', 'General', 1, 0, 0), ('bar', 'Bar', 0, 0, 0), ('gone', 'Gone', 0, 0, 0);
            UPDATE station SET archived_at = 1 WHERE id = 'gone';
            INSERT INTO category (id, name, color, created_at) VALUES
                ('food', 'Food', '#000000', 0), ('drinks', 'Drinks', '#000000', 0), ('old', 'Old', '#000000', 0);
            UPDATE category SET archived_at = 1 WHERE id = 'old';
            INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) VALUES
                ('std', 'Std', 1600, 1, 1, 0), ('low', 'Low', 800, 0, 0, 0), ('t-old', 'Old', 1, 0, 0, 0);
            UPDATE tax_rate SET archived_at = 1 WHERE id = 't-old';
        )sql");
    }

    // Fills only category, name and price. The tax rate is thus left absent, which create_product
    // treats differently from cleared.
    static cm::ProductInput input(std::string category, std::string name, std::int64_t price) {
        cm::ProductInput in;
        in.category_id = std::move(category);
        in.name = std::move(name);
        in.price_cents = price;
        return in;
    }
    // Replaces an absent staff id with "-", because joining text with NULL in SQL would make the
    // whole line NULL.
    std::vector<std::string> events(Transaction& tx) {
        return test::rows(tx.conn(), "SELECT type || '|' || entity_id || '|' || coalesce(staff_id, '-') FROM event "
                                     "ORDER BY seq");
    }

    void sql_tx(const std::string& text) { test::exec(tx.conn(), text); }

    Transaction tx = store.begin().value();
};

TEST_F(ProductWrite, CreateGivesEveryProductItsOwnRecipe) {
    auto first = create_product(Tx(tx), input("food", "Taco", 1200), "s1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sort, 0);
    EXPECT_TRUE(first->available);
    EXPECT_EQ(first->tax_rate_id, "std") << "no taxRateId: the live default";
    ASSERT_TRUE(first->recipe_id);
    ASSERT_EQ(first->sizes.size(), 1u);
    // A new product starts with a single unnamed size that carries the product's price, and its
    // recipe takes the product's name.
    EXPECT_EQ(first->sizes[0].name, "");
    EXPECT_EQ(first->sizes[0].price_cents, 1200);
    EXPECT_EQ(test::column(tx.conn(), "SELECT name FROM recipe WHERE id = '" + *first->recipe_id + "'"),
              std::vector<std::string>{"Taco"});

    auto untaxed = input("food", "Nachos", 900);
    // Cleared means no tax rate at all, while the absent field of the first product picked the
    // default.
    untaxed.tax_rate_id = ThreeState<std::string>::cleared();
    untaxed.barcode = "750";
    auto second = create_product(Tx(tx), untaxed, "s1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sort, 1);
    EXPECT_EQ(second->tax_rate_id, std::nullopt);
    EXPECT_NE(second->recipe_id, first->recipe_id);
    // Sort counts per category.
    EXPECT_EQ(create_product(Tx(tx), input("drinks", "Cola", 300), "s1")->sort, 0);
    // The largest sort stays the largest instead of overflowing.
    sql_tx("UPDATE product SET sort = 9223372036854775807 WHERE category_id = 'drinks'");
    EXPECT_EQ(create_product(Tx(tx), input("drinks", "Tea", 300), "s1")->sort, INT64_MAX);

    using K = MenuError::Kind;
    auto archived_rate = input("food", "X", 1);
    archived_rate.tax_rate_id = ThreeState<std::string>::set("t-old");
    // An archived rate and an archived category are refused as unknown, and barcode 750 is still
    // held by the live Nachos. These refusals leave the transaction usable: the calls that follow
    // run on it.
    EXPECT_EQ(create_product(Tx(tx), archived_rate, "s1").error().kind(), K::UnknownTaxRate);
    EXPECT_EQ(create_product(Tx(tx), input("old", "X", 1), "s1").error().kind(), K::UnknownCategory);
    auto same_code = input("drinks", "Copy", 1);
    same_code.barcode = "750";
    EXPECT_EQ(create_product(Tx(tx), same_code, "s1").error().kind(), K::BarcodeTaken);

    // Once archived, its barcode is free again, and its recipe goes with it.
    ASSERT_TRUE(archive_product(Tx(tx), second->id, "s2"));
    EXPECT_TRUE(create_product(Tx(tx), same_code, "s1"));
    EXPECT_EQ(test::column(tx.conn(), "SELECT archived_at IS NOT NULL FROM recipe WHERE id = '" +
                                          *second->recipe_id + "'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(archive_product(Tx(tx), second->id, "s2").error(), MenuError::not_found("product"));

    const auto log = events(tx);
    // Five creations and one archiving. The archiving is fifth, since the copy could be created
    // only after Nachos had given up its barcode.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "product.created|" + first->id + "|s1");
    EXPECT_EQ(log[4], "product.archived|" + second->id + "|s2");
    EXPECT_EQ(test::column(tx.conn(), "SELECT payload FROM event WHERE type = 'product.archived'"),
              std::vector<std::string>{"{\"id\":\"" + second->id + "\"}"});
    // The event carries the same product the call returned, serialised the same way, so a reader
    // of the log needs no second lookup.
    EXPECT_EQ(test::column(tx.conn(), "SELECT payload FROM event ORDER BY seq LIMIT 1"),
              std::vector<std::string>{core::json::to_value(*first).dump()});

    auto m = menu(Tx(tx));
    ASSERT_TRUE(m);
    for (const auto& p : m->products) EXPECT_NE(p.id, second->id);
}

TEST_F(ProductWrite, UpdateMergesThePatchAndKeepsRecipeAndPricesInStep) {
    auto taco_in = input("food", "Taco", 1200);
    taco_in.sku = "T-1";
    auto taco = create_product(Tx(tx), taco_in, "s1").value();
    // The price row inserted further down must name this size, so its id is kept from the start.
    const std::string size = taco.sizes.at(0).id;

    // The price alone: the recipe keeps its name; the size follows the product price.
    cm::ProductPatch price;
    price.price_cents = 1300;
    auto p1 = update_product(Tx(tx), taco.id, price, "s1");
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->sizes.at(0).price_cents, 1300);
    EXPECT_EQ(p1->sku, "T-1") << "absent keeps";

    // A price row on the first live size is rewritten with a new price.
    sql_tx("INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('" + taco.id + "', '" + size +
        "', 1300)");
    cm::ProductPatch move;
    move.price_cents = 1500;
    move.name = "Taco al pastor";
    move.category_id = "drinks";
    move.sku = ThreeState<std::string>::cleared();
    move.tax_rate_id = ThreeState<std::string>::set("low");
    move.station_id = ThreeState<std::string>::set("bar");
    move.description = ThreeState<std::string>::set("Con piña");
    auto p2 = update_product(Tx(tx), taco.id, move, "s1");
    ASSERT_TRUE(p2);
    // The inserted row said 1300. Had the update left it there, the size would disagree with the
    // product at 1500, so both the returned size and the stored row have to follow.
    EXPECT_EQ(p2->sizes.at(0).price_cents, 1500);
    EXPECT_EQ(p2->sku, std::nullopt);
    EXPECT_EQ(p2->category_id, "drinks");
    EXPECT_EQ(p2->sort, taco.sort) << "moving category keeps the sort";
    EXPECT_EQ(p2->tax_rate_id, "low");
    EXPECT_EQ(p2->station_id, "bar");
    EXPECT_EQ(p2->description, "Con piña");
    EXPECT_EQ(test::column(tx.conn(), "SELECT price_cents FROM product_size_price"), std::vector<std::string>{"1500"});
    EXPECT_EQ(test::column(tx.conn(), "SELECT name FROM recipe WHERE id = '" + *taco.recipe_id + "'"),
              std::vector<std::string>{"Taco al pastor"});
    // What an update returns equals a fresh read, recipe data included.
    EXPECT_EQ(*p2, product(Tx(tx), taco.id).value().value());

    // Availability changes get their own event type, once, even with other fields.
    cm::ProductPatch sold_out;
    // The value goes from true to false here, which makes the event product.availability although
    // the name changes too. The next patch sends false again; nothing changes in availability, so
    // it is logged as a plain update.
    sold_out.available = false;
    sold_out.name = "Taco";
    EXPECT_FALSE(update_product(Tx(tx), taco.id, sold_out, "s1")->available);
    cm::ProductPatch same;
    same.available = false;
    same.name = "Taco!";
    ASSERT_TRUE(update_product(Tx(tx), taco.id, same, "s1"));

    using K = MenuError::Kind;
    // Pairs a patch with the refusal it must cause. All patches go to the same live product, and
    // each names a target that exists but is archived, so the kind depends on the patched field
    // alone.
    struct Bad {
        cm::ProductPatch patch;
        K kind;
    };
    std::vector<Bad> bad(3);
    bad[0].patch.category_id = "old";
    bad[0].kind = K::UnknownCategory;
    bad[1].patch.tax_rate_id = ThreeState<std::string>::set("t-old");
    bad[1].kind = K::UnknownTaxRate;
    bad[2].patch.station_id = ThreeState<std::string>::set("gone");
    bad[2].kind = K::UnknownStation;
    for (const auto& b : bad) EXPECT_EQ(update_product(Tx(tx), taco.id, b.patch, "s1").error().kind(), b.kind);

    auto other_in = input("food", "Other", 1);
    other_in.barcode = "42";
    ASSERT_TRUE(create_product(Tx(tx), other_in, "s1"));
    cm::ProductPatch code;
    code.barcode = ThreeState<std::string>::set("42");
    // The barcode rule holds for updates as well as for creation: 42 belongs to another live
    // product.
    EXPECT_EQ(update_product(Tx(tx), taco.id, code, "s1").error().kind(), K::BarcodeTaken);

    ASSERT_TRUE(archive_product(Tx(tx), taco.id, "s1"));
    EXPECT_EQ(update_product(Tx(tx), taco.id, {}, "s1").error(), MenuError::not_found("product"));

    const auto log = events(tx);
    // Only the first five events are compared: the creation and the four accepted patches. The
    // later ones belong to the other product and the archiving.
    const std::vector<std::string> types(log.begin(), log.begin() + 5);
    EXPECT_EQ(types, (std::vector<std::string>{"product.created|" + taco.id + "|s1", "product.updated|" + taco.id + "|s1",
                                               "product.updated|" + taco.id + "|s1",
                                               "product.availability|" + taco.id + "|s1",
                                               "product.updated|" + taco.id + "|s1"}));
}

// A new photo's version is the clock's time in milliseconds, or the current version plus one if
// the clock has not moved on. Since a replaced photo gets a higher version, a thumbnail can name
// exactly the photo it was made from.
TEST_F(ProductWrite, PhotoVersionsMoveUpAndThumbnailsFollowTheirPhoto) {
    core::id::ScopedTestClock clock(5000);
    auto p = create_product(Tx(tx), input("food", "Taco", 1200), "s1").value();
    // These three bytes are no real image: the store keeps what it is given without decoding it.
    const NewPhoto jpeg{{1, 2, 3}, 640, 480};

    auto first = set_photo(Tx(tx), p.id, jpeg, "s1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->photo_version, 5000);
    EXPECT_EQ(first->photo_url, "/api/v1/products/" + p.id + "/photo?v=5000");
    EXPECT_EQ(photo(Tx(tx), p.id).value(), (Photo{5000, "image/jpeg", {1, 2, 3}}));
    // A version with an empty thumbnail means that a photo exists and its thumbnail has yet to be
    // stored, unlike the empty result when there is no photo.
    EXPECT_EQ(photo_thumb(Tx(tx), p.id).value(), (PhotoThumb{5000, std::nullopt}));

    // The version passed must match the stored photo's for the thumbnail to be kept.
    ASSERT_TRUE(set_photo_thumb(Tx(tx), p.id, {9}, 5000));
    EXPECT_EQ(photo_thumb(Tx(tx), p.id).value(), (PhotoThumb{5000, Blob{9}}));

    // Same millisecond: one more; the new photo empties the thumbnail, and a
    // thumbnail of the old version is not stored.
    auto second = set_photo(Tx(tx), p.id, NewPhoto{{4}, 1, 1}, "s1");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->photo_version, 5001);
    EXPECT_EQ(photo_thumb(Tx(tx), p.id).value(), (PhotoThumb{5001, std::nullopt}));
    // The photo is at 5001 by now. The call succeeds but changes nothing, so a thumbnail that is
    // finished late is never shown for a newer photo.
    ASSERT_TRUE(set_photo_thumb(Tx(tx), p.id, {8}, 5000));
    EXPECT_EQ(photo_thumb(Tx(tx), p.id).value(), (PhotoThumb{5001, std::nullopt}));
    // Whatever type an older row carries, the served type is the one the hub writes.
    sql_tx("UPDATE product_photo SET content_type = 'text/html'");
    EXPECT_EQ(photo(Tx(tx), p.id).value()->content_type, "image/jpeg");

    // Removal, twice: no row, no version, an event each time.
    for (int i = 0; i < 2; ++i) {
        // Passing no photo means removal, and removing one that is already gone is not an error.
        auto removed = set_photo(Tx(tx), p.id, std::nullopt, "s1");
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->photo_version, std::nullopt);
        EXPECT_EQ(removed->photo_url, std::nullopt);
    }
    EXPECT_EQ(photo(Tx(tx), p.id).value(), std::nullopt);
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM product_photo"), 0);
    clock.set(9000);
    // With no version left to count on from, the clock alone decides.
    EXPECT_EQ(set_photo(Tx(tx), p.id, jpeg, "s1")->photo_version, 9000);

    // An archived product's photo is not served and cannot be changed.
    ASSERT_TRUE(archive_product(Tx(tx), p.id, "s1"));
    EXPECT_EQ(photo(Tx(tx), p.id).value(), std::nullopt);
    EXPECT_EQ(photo_thumb(Tx(tx), p.id).value(), std::nullopt);
    EXPECT_EQ(set_photo(Tx(tx), p.id, jpeg, "s1").error(), MenuError::not_found("product"));
    // Three photos set and two removals. The thumbnail calls and the refused set_photo add no
    // event, and archiving has a type of its own.
    EXPECT_EQ(test::scalar(tx.conn(), "SELECT count(*) FROM event WHERE type = 'product.updated'"), 5);
}

}  // namespace
}  // namespace tavlo::store::menu
