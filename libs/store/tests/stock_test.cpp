#include "tavlo/store/stock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "tavlo/core/id.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/recipe.hpp"
#include "test_util.hpp"

namespace tavlo::store {
namespace {

using core::inventory::InventorySettings;
using core::inventory::Shortage;
using core::inventory::StockPolicy;
using core::inventory::Unit;
using stock::ItemForStock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A small menu: a burger in two live sizes (and one archived) with a
// removable cheese, pasta with a required sauce (pasta2's sauce also offers
// a plain label), a salad whose only fixed line is used in an archived size
// and whose dressing is optional, and products without a usable recipe.
constexpr const char* kMenu = R"sql(
    INSERT INTO ingredient (id, name, base_unit, on_hand_milli, cost_microcents, created_at, updated_at) VALUES
        ('beef', 'Beef', 'g', 10000, 2000000, 0, 0),
        ('bun', 'Bun', 'pc', 10000, 25000000, 0, 0),
        ('cheese', 'Cheese', 'g', 10000, 1500000, 0, 0),
        ('flour', 'Flour', 'g', 10000, 100000, 0, 0),
        ('pickle', 'Pickle', 'g', 10000, 100000, 0, 0),
        ('pesto', 'Pesto', 'g', 10000, 900000, 0, 0),
        ('tomato', 'Tomato', 'g', 10000, 300000, 0, 0);
    INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Food', '#000000', 0);

    INSERT INTO recipe (id, name, created_at, updated_at) VALUES
        ('r-burger', 'Burger', 0, 0), ('r-pasta', 'Pasta', 0, 0), ('r-old', 'Old', 0, 0), ('r-nosize', 'None', 0, 0),
        ('r-pasta2', 'Pasta 2', 0, 0), ('r-salad', 'Salad', 0, 0);
    UPDATE recipe SET archived_at = 1 WHERE id = 'r-old';
    INSERT INTO recipe_size (id, recipe_id, name, sort, archived_at) VALUES
        ('s-gone', 'r-burger', 'Gone', -1, 5), ('s-reg', 'r-burger', 'Regular', 0, NULL),
        ('s-big', 'r-burger', 'Big', 1, NULL), ('s-pasta', 'r-pasta', '', 0, NULL),
        ('s-old', 'r-old', '', 0, NULL), ('s-none', 'r-nosize', '', 0, 5),
        ('s-pasta2', 'r-pasta2', '', 0, NULL), ('s-salad-old', 'r-salad', 'Old', 0, 5),
        ('s-salad', 'r-salad', '', 1, NULL);
    INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, sort) VALUES
        ('g-sauce', 'r-pasta', 'Sauce', 1, 1, 0), ('g-sauce2', 'r-pasta2', 'Sauce', 1, 1, 0),
        ('g-dressing', 'r-salad', 'Dressing', 0, 1, 0);
    INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, removable, extra_allowed,
                             extra_qty_milli, sort) VALUES
        ('l-bun', 'r-burger', NULL, 'bun', NULL, 0, 0, 0, 0),
        ('l-beef', 'r-burger', NULL, 'beef', NULL, 0, 1, 100, 1),
        ('l-cheese', 'r-burger', NULL, 'cheese', NULL, 1, 1, 50, 2),
        ('l-flour', 'r-pasta', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('o-tomato', 'r-pasta', 'g-sauce', 'tomato', NULL, 0, 1, 40, 1),
        ('o-pesto', 'r-pasta', 'g-sauce', 'pesto', NULL, 0, 0, 30, 2),
        ('l-old', 'r-old', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('l-none', 'r-nosize', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('l-flour2', 'r-pasta2', NULL, 'flour', NULL, 0, 0, 0, 0),
        ('o2-tomato', 'r-pasta2', 'g-sauce2', 'tomato', NULL, 0, 0, 0, 1),
        ('o2-pesto', 'r-pasta2', 'g-sauce2', 'pesto', NULL, 0, 0, 0, 2),
        ('o2-plain', 'r-pasta2', 'g-sauce2', NULL, 'Plain', 0, 0, 0, 3),
        ('l-pickle', 'r-salad', NULL, 'pickle', NULL, 0, 0, 0, 0),
        ('o-dressing', 'r-salad', 'g-dressing', 'tomato', NULL, 0, 0, 0, 1);
    INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
        ('l-bun', 's-reg', 1000), ('l-bun', 's-big', 1000), ('l-bun', 's-gone', 1000),
        ('l-beef', 's-reg', 150), ('l-beef', 's-big', 250), ('l-beef', 's-gone', 999),
        ('l-cheese', 's-reg', 150), ('l-cheese', 's-big', 200),
        ('l-flour', 's-pasta', 200), ('o-tomato', 's-pasta', 80), ('o-pesto', 's-pasta', 60),
        ('l-old', 's-old', 500), ('l-none', 's-none', 500),
        ('l-flour2', 's-pasta2', 200), ('o2-tomato', 's-pasta2', 80), ('o2-pesto', 's-pasta2', 60),
        ('l-pickle', 's-salad-old', 30), ('o-dressing', 's-salad', 20);
    INSERT INTO product (id, category_id, name, price_cents, recipe_id, created_at, updated_at) VALUES
        ('burger', 'c', 'Burger', 900, 'r-burger', 0, 0), ('pasta', 'c', 'Pasta', 1100, 'r-pasta', 0, 0),
        ('water', 'c', 'Water', 200, NULL, 0, 0), ('stale', 'c', 'Stale', 100, 'r-old', 0, 0),
        ('nosize', 'c', 'No size', 100, 'r-nosize', 0, 0), ('pasta2', 'c', 'Pasta 2', 1100, 'r-pasta2', 0, 0),
        ('salad', 'c', 'Salad', 700, 'r-salad', 0, 0);
    INSERT INTO orders (id, number, type, status, created_at, updated_at)
        VALUES ('o1', '1', 'dine_in', 'open', 0, 0);
)sql";

class StockTest : public test::StoreTest {
protected:
    void SetUp() override { sql(kMenu); }

    // An order line of o1; `size` empty = no recorded size.
    void item(const std::string& item_id, const std::string& product, std::int64_t quantity,
              const std::string& size = "", bool deducted = false, bool voided = false) {
        sql(fmt::format("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
                        "subtotal_cents, tax_cents, recipe_size_id, stock_deducted_at, voided_at, sort) VALUES "
                        "('{}', 'o1', '{}', 'x', {}, 0, 0, 0, {}, {}, {}, (SELECT COUNT(*) FROM order_item))",
                        item_id, product, quantity, size.empty() ? "NULL" : "'" + size + "'",
                        deducted ? "7" : "NULL", voided ? "8" : "NULL"));
    }
    void set_on_hand(const std::string& ingredient, std::int64_t milli) {
        sql(fmt::format("UPDATE ingredient SET on_hand_milli = {} WHERE id = '{}'", milli, ingredient));
    }
};

std::vector<std::string> ids_of(const std::vector<ItemForStock>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

// ---------------------------------------------------------------- usage

TEST_F(StockTest, ItemsToDeductSkipsTakenVoidedAndUnknownAndKeepsRepeats) {
    item("a", "burger", 2, "s-big");
    item("taken", "burger", 1, "", true);
    item("voided", "burger", 1, "", false, true);
    item("b", "pasta", 1);
    auto r = stock::items_to_deduct(store, {"b", "taken", "ghost", "a", "voided", "b"});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_THAT(ids_of(*r), ElementsAre("b", "a", "b"));
    EXPECT_EQ(r->at(1), (ItemForStock{"a", "burger", 2, "s-big"}));
    EXPECT_EQ(r->at(0).recipe_size_id, std::nullopt);
}

TEST_F(StockTest, SizedForItemPicksTheSoldSizeElseTheFirstLiveOne) {
    struct Case {
        const char* product;
        std::optional<std::string> size;
        std::int64_t beef;  // the beef line's quantity; -1 = empty recipe
    };
    for (const Case& c : {Case{"burger", "s-big", 250}, Case{"burger", "s-reg", 150},
                          Case{"burger", std::nullopt, 150}, Case{"burger", "s-gone", 150},
                          Case{"burger", "s-pasta", 150}, Case{"water", std::nullopt, -1},
                          Case{"stale", std::nullopt, -1}, Case{"nosize", "s-none", -1},
                          Case{"ghost", std::nullopt, -1}}) {
        auto r = recipe::sized_for_item(store, c.product, c.size);
        ASSERT_TRUE(r) << r.error().to_string();
        if (c.beef < 0) {
            EXPECT_EQ(*r, core::recipe::SizedRecipe{}) << c.product;
            continue;
        }
        ASSERT_EQ(r->base.size(), 3u);
        EXPECT_EQ(r->base[1].ingredient_id, "beef");
        EXPECT_EQ(r->base[1].qty_milli, c.beef) << c.product << " " << c.size.value_or("-");
    }
    // The archived product still sells by its recipe.
    sql("UPDATE product SET archived_at = 3, available = 0 WHERE id = 'pasta'");
    auto pasta = recipe::sized_for_item(store, "pasta", std::nullopt);
    ASSERT_TRUE(pasta);
    ASSERT_EQ(pasta->groups.size(), 1u);
    EXPECT_EQ(pasta->groups[0].options.size(), 2u);
}

TEST_F(StockTest, ShortagesCompareNeedWithStockAndCarryThePolicyInForce) {
    struct Case {
        std::int64_t on_hand;
        std::int64_t need;
        std::optional<const char*> own_policy;
        StockPolicy setting;
        std::optional<StockPolicy> reported;  // none = no shortage
    };
    using P = StockPolicy;
    for (const Case& c : {
             Case{1000, 1000, std::nullopt, P::warn, std::nullopt},
             Case{1000, 1001, std::nullopt, P::warn, P::warn},
             Case{-200, 1, std::nullopt, P::block, P::block},
             Case{0, 0, std::nullopt, P::block, std::nullopt},
             Case{1000, 5000, "block", P::warn, P::block},
             Case{1000, 5000, std::nullopt, P::allow_negative, P::allow_negative},
             Case{1000, 5000, "allow_negative", P::block, P::allow_negative},
             Case{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                  std::nullopt, P::warn, P::warn},
         }) {
        set_on_hand("cheese", c.on_hand);
        sql(fmt::format("UPDATE ingredient SET stock_policy = {} WHERE id = 'cheese'",
                        c.own_policy ? fmt::format("'{}'", *c.own_policy) : "NULL"));
        InventorySettings settings;
        settings.stock_policy = c.setting;
        auto r = stock::shortages(store, {{"cheese", c.need}}, settings);
        ASSERT_TRUE(r) << r.error().to_string();
        if (!c.reported) {
            EXPECT_THAT(*r, IsEmpty()) << c.on_hand << " " << c.need;
            continue;
        }
        EXPECT_THAT(*r, ElementsAre(Shortage{"cheese", "Cheese", Unit::g, c.on_hand, c.need, *c.reported}));
    }
}

TEST_F(StockTest, ShortagesComeByIngredientIdAndSkipArchivedOrMissingOnes) {
    for (const char* id : {"beef", "tomato", "flour", "bun"}) set_on_hand(id, 10);
    sql("UPDATE ingredient SET archived_at = 1 WHERE id = 'flour'");
    stock::Usage need{{"tomato", 11}, {"flour", 500}, {"beef", 11}, {"ghost", 1}, {"bun", 10}};
    auto r = stock::shortages(store, need, InventorySettings{});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(r->at(0).ingredient_id, "beef");
    EXPECT_EQ(r->at(1).ingredient_id, "tomato");
    EXPECT_EQ(core::json::write_json(r->at(1)),
              R"({"ingredientId":"tomato","name":"Tomato","baseUnit":"g","onHandMilli":10,"neededMilli":11,)"
              R"("policy":"allow_negative"})");
}

// ---------------------------------------------------------------- automatic sold-out

TEST_F(StockTest, AutoSoldOutMarksOnlyProductsThatCannotBeMadeWithoutTheIngredient) {
    struct Case {
        const char* ran_out;
        const char* setup;  // more stock state
        std::vector<std::string> marked;
    };
    const std::vector<Case> cases{
        {"bun", "", {"burger"}},
        {"cheese", "", {}},  // removable
        {"tomato", "", {}},  // pesto still in stock; the salad's dressing is optional
        {"tomato", "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'pesto'", {"pasta"}},  // pasta2 keeps "Plain"
        {"tomato", "UPDATE ingredient SET on_hand_milli = -5, auto_86 = 0 WHERE id = 'pesto'", {}},
        {"tomato",
         "UPDATE ingredient SET on_hand_milli = 0 WHERE id = 'pesto'; "
         "UPDATE setting SET value = '{\"enabled\":false}' WHERE key = 'inventory'",
         {}},  // with tracking off nothing counts as sold out
        {"pickle", "", {}},  // used only in an archived size
        {"flour", "", {"pasta", "pasta2"}},
        {"flour", "UPDATE product SET available = 0 WHERE id = 'pasta'; UPDATE product SET archived_at = 1 WHERE id = 'pasta2'",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ran_out + std::string(" / ") + c.setup);
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        test::exec(tx->conn(), "INSERT INTO setting (key, value) VALUES ('inventory', '{}')");
        test::exec(tx->conn(), fmt::format("UPDATE ingredient SET on_hand_milli = 0 WHERE id = '{}'; {}", c.ran_out,
                                           c.setup));
        core::id::ScopedTestClock clock(5'000);
        auto r = stock::auto_86(tx->conn(), c.ran_out, std::string("staff-1"));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, c.marked);
        std::vector<std::string> events;
        for (const auto& p : c.marked) {
            events.push_back(fmt::format(
                R"(product.availability|product|{}|{{"available":false,"id":"{}","ingredientId":"{}","reason":"auto_86"}}|NULL|staff-1|5000)",
                p, p, c.ran_out));
            EXPECT_EQ(test::scalar(tx->conn(), fmt::format("SELECT available + updated_at FROM product WHERE id = '{}'", p)),
                      5000);
        }
        EXPECT_EQ(test::rows(tx->conn(), "SELECT type, entity, entity_id, payload, device_id, staff_id, created_at FROM event "
                                         "ORDER BY seq"),
                  events);
        // Marked products are no longer candidates.
        auto again = stock::auto_86(tx->conn(), c.ran_out, std::nullopt);
        ASSERT_TRUE(again);
        EXPECT_THAT(*again, IsEmpty());
    }
}

}  // namespace
}  // namespace tavlo::store
