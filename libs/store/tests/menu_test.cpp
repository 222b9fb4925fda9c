#include "tavlo/store/menu.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_util.hpp"

namespace tavlo::store::menu {
namespace {

class MenuRead : public ::testing::Test {
protected:
    void SetUp() override {
        test::migrate_to(conn, Store::latest_migration());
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

    test::TempDir dir;
    Connection conn = test::connect(dir / "tavlo.db");
};

TEST_F(MenuRead, CategoriesAndTaxRatesReadOnlyLiveRows) {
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
    EXPECT_EQ((*p)->photo_url, "/api/v1/products/p1/photo?v=3");
    EXPECT_EQ((*p)->description, "Juicy");
    EXPECT_EQ((*p)->tax_rate_id, "t-z");
    EXPECT_EQ((*p)->barcode, "4001");
    EXPECT_TRUE((*p)->available);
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
    const char* bad[] = {
        "SELECT id, name, color, sort FROM category",                        // no station_id
        "SELECT id, NULL AS name, color, sort, station_id FROM category",    // required null
        "SELECT id, name, color, 'x' AS sort, station_id FROM category",     // text for an integer
    };
    for (const char* sql : bad) {
        auto st = conn.query(sql);
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        auto row = CategoryRow::decode(*st);
        ASSERT_FALSE(row) << sql;
        EXPECT_NE(row.error().get<DatabaseError>(), nullptr);
    }
}

TEST_F(MenuRead, OnlyTheBarcodeIndexBecomesBarcodeTaken) {
    auto dup = conn.execute(
        "INSERT INTO product (id, category_id, name, price_cents, barcode, created_at, updated_at) "
        "VALUES ('p3', 'c1', 'Copy', 1, '4001', 0, 0)");
    ASSERT_FALSE(dup);
    EXPECT_EQ(MenuError::from(dup.error()).kind(), MenuError::Kind::BarcodeTaken);

    // An archived product's barcode and NULL barcodes do not conflict.
    EXPECT_TRUE(conn.execute(
        "INSERT INTO product (id, category_id, name, price_cents, barcode, created_at, updated_at) "
        "VALUES ('p4', 'c1', 'Again', 1, '4002', 0, 0), ('p5', 'c1', 'Plain', 1, NULL, 0, 0)"));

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
    EXPECT_TRUE(conn.execute("UPDATE tax_rate SET sort = ? WHERE id = 't-b'", *top));
}

TEST_F(MenuRead, ClearDefaultTakesTheFlagFromEveryRate) {
    test::exec(conn, "UPDATE tax_rate SET is_default = 1 WHERE id = 't-old'");
    ASSERT_TRUE(clear_default(Db(conn)));
    EXPECT_EQ(test::scalar(conn, "SELECT count(*) FROM tax_rate WHERE is_default = 1"), 0);
}

}  // namespace
}  // namespace tavlo::store::menu

namespace tavlo::store::menu {
namespace {

class MenuWrite : public ::testing::Test {
protected:
    void SetUp() override { test::migrate_to(conn, Store::latest_migration()); }

    std::vector<std::string> events() {
        return test::rows(conn, "SELECT type, entity_id, payload, device_id, staff_id FROM event ORDER BY seq");
    }
    std::string default_rate() {
        auto ids = test::column(conn, "SELECT id FROM tax_rate WHERE is_default = 1 AND archived_at IS NULL");
        return ids.size() == 1 ? ids[0] : fmt::format("{} defaults", ids.size());
    }

    test::TempDir dir;
    Connection conn = test::connect(dir / "tavlo.db");
};

TEST_F(MenuWrite, ExactlyOneDefaultTaxRate) {
    auto first = create_tax_rate(Db(conn), {"Reduced", 1000, false}, "staff-1");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->is_default) << "the first live rate is the default";
    EXPECT_EQ(first->sort, 0);

    auto second = create_tax_rate(Db(conn), {"Zero", 0, false}, "staff-1");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->is_default);
    EXPECT_EQ(second->sort, 1);
    EXPECT_EQ(default_rate(), first->id);

    auto third = create_tax_rate(Db(conn), {"Full", 2100, true}, std::nullopt);
    ASSERT_TRUE(third);
    EXPECT_EQ(default_rate(), third->id);

    // Patching false keeps the default; patching true moves it without an event for the old one.
    core::menu::TaxRatePatch rename;
    rename.name = "Full rate";
    rename.is_default = false;
    auto kept = update_tax_rate(Db(conn), third->id, rename, "staff-2");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->is_default);
    EXPECT_EQ(kept->name, "Full rate");
    core::menu::TaxRatePatch make_default;
    make_default.is_default = true;
    auto moved = update_tax_rate(Db(conn), second->id, make_default, "staff-2");
    ASSERT_TRUE(moved);
    EXPECT_EQ(default_rate(), second->id);

    const auto log = events();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0], fmt::format("tax_rate.created|{}|{{\"id\":\"{}\",\"isDefault\":true,\"name\":\"Reduced\","
                                  "\"rateBp\":1000,\"sort\":0}}|NULL|staff-1",
                                  first->id, first->id));
    EXPECT_EQ(log[2].substr(log[2].size() - 10), "|NULL|NULL");
    EXPECT_EQ(log[4].substr(0, 16), "tax_rate.updated");
    EXPECT_NE(log[4].find(second->id), std::string::npos);

    auto missing = update_tax_rate(Db(conn), "nope", {}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), MenuError::not_found("tax rate"));
}

TEST_F(MenuWrite, ArchivingRefusesWhatIsStillUsed) {
    auto cat = create_category(Db(conn), {"Drinks", std::nullopt}, "s");
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->color, "#9ca3af");
    auto def = create_tax_rate(Db(conn), {"Std", 1000, true}, "s");
    auto other = create_tax_rate(Db(conn), {"Low", 500, false}, "s");
    ASSERT_TRUE(def && other);
    test::exec(conn, fmt::format("INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, created_at, "
                                 "updated_at) VALUES ('p', '{}', 'Cola', 250, '{}', 0, 0)",
                                 cat->id, other->id));
    const auto before = events().size();

    using K = MenuError::Kind;
    EXPECT_EQ(archive_category(Db(conn), cat->id, "s").error().kind(), K::CategoryNotEmpty);
    EXPECT_EQ(archive_tax_rate(Db(conn), def->id, "s").error().kind(), K::DefaultTaxRate);
    EXPECT_EQ(archive_tax_rate(Db(conn), other->id, "s").error().kind(), K::TaxRateInUse);
    EXPECT_EQ(events().size(), before);

    // Archived products hold nothing.
    test::exec(conn, "UPDATE product SET archived_at = 1");
    ASSERT_TRUE(archive_category(Db(conn), cat->id, "s"));
    ASSERT_TRUE(archive_tax_rate(Db(conn), other->id, "s"));
    EXPECT_EQ(events().back(), fmt::format("tax_rate.archived|{}|{{\"id\":\"{}\"}}|NULL|s", other->id, other->id));
    EXPECT_EQ(archive_category(Db(conn), cat->id, "s").error(), MenuError::not_found("category"));
    EXPECT_EQ(archive_tax_rate(Db(conn), other->id, "s").error(), MenuError::not_found("tax rate"));
    auto live = tax_rates(Db(conn));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->size(), 1u);
}

}  // namespace
}  // namespace tavlo::store::menu

namespace tavlo::store::menu {
namespace {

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
    EXPECT_EQ(ids(m->categories), (V{"food", "apps", "drinks"}));
    // Across categories by sort, then name; sold-out products too.
    EXPECT_EQ(ids(m->products), (V{"burger", "cola", "tea"}));
    EXPECT_EQ(ids(m->tax_rates), (V{"t"}));
    EXPECT_EQ(ids(m->stations), (V{"main", "bar"}));
    const core::menu::Product& cola = m->products[1];
    EXPECT_EQ(cola.recipe_id, "r-cola");
    EXPECT_EQ(cola.sizes, (std::vector<core::menu::ProductSize>{{"s-cola", "", 250}}));
    EXPECT_FALSE(cola.available);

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
    auto c = update_category(Db(tx), "drinks", to_bar, "s1");
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (core::menu::Category{"drinks", "Bebidas", "#000000", 1, "bar"}));

    // Absent keeps the work area, null clears it.
    core::menu::CategoryPatch recolor;
    recolor.color = "#ffffff";
    recolor.sort = 7;
    EXPECT_EQ(update_category(Db(tx), "drinks", recolor, "s1")->station_id, "bar");
    core::menu::CategoryPatch clear;
    clear.station_id = ThreeState<std::string>::cleared();
    EXPECT_EQ(*update_category(Db(tx), "drinks", clear, "s1"),
              (core::menu::Category{"drinks", "Bebidas", "#ffffff", 7, std::nullopt}));
    EXPECT_EQ(category(Db(tx), "drinks").value(), update_category(Db(tx), "drinks", {}, "s1").value());

    core::menu::CategoryPatch gone_area;
    gone_area.station_id = ThreeState<std::string>::set("gone");
    EXPECT_EQ(update_category(Db(tx), "drinks", gone_area, "s1").error().kind(), MenuError::Kind::UnknownStation);
    EXPECT_EQ(update_category(Db(tx), "c-old", {}, "s1").error(), MenuError::not_found("category"));

    auto log = test::rows(tx.conn(), "SELECT type, entity_id, payload, staff_id FROM event ORDER BY seq");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], "category.updated|drinks|{\"color\":\"#000000\",\"id\":\"drinks\",\"name\":\"Bebidas\","
                      "\"sort\":1,\"stationId\":\"bar\"}|s1");
}

}  // namespace
}  // namespace tavlo::store::menu
