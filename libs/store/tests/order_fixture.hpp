#pragma once

// A small catalogue, floor and staff for the order store's tests.

#include <cstdint>
#include <string>
#include <utility>

#include "tavlo/core/order.hpp"

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::test {

// A cart line of the product, without choices.
inline core::order::CartLine line(std::string product, std::int64_t quantity = 1) {
    core::order::CartLine l;
    l.product_id = std::move(product);
    l.quantity = quantity;
    return l;
}

// Prices exclude tax unless a test changes the location. Products:
// - burger (1000, IVA 16 %): recipe with one size; base lines bun (fixed),
//   cheese (removable, extra +150) and onion (removable); a side group of
//   exactly one (fries by default, salad +50) and a sauce group of any number
//   (ketchup and mayo +20, both defaults);
// - pizza (1200, IVA): two sizes, small and large (large sells at 1800);
// - soda (300, Local 8 %): no recipe.
// Tables t1 and t2 in one area; staff s1.
class OrderTest : public StoreTest {
protected:
    void SetUp() override {
        sql(R"(
INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at)
  VALUES ('loc', 'Casa', 'USD', 2, 'UTC', 'en', 0, 0);
INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES ('s1', 'Ana', 'x', 'waiter', 0, 0);
INSERT INTO area (id, name) VALUES ('a1', 'Main');
INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a1', 'T1'), ('t2', 'a1', 'T2');
INSERT INTO tax_rate (id, name, rate_bp, created_at) VALUES ('tax-a', 'IVA', 1600, 0), ('tax-b', 'Local', 800, 0);
INSERT INTO category (id, name, color, created_at) VALUES ('cat', 'Food', '#ffffff', 0);
INSERT INTO ingredient (id, name, base_unit, created_at, updated_at) VALUES
  ('ing-bun', 'Bun', 'pc', 0, 0), ('ing-cheese', 'Cheese', 'g', 0, 0), ('ing-onion', 'Onion', 'g', 0, 0),
  ('ing-fries', 'Fries', 'g', 0, 0), ('ing-dough', 'Dough', 'g', 0, 0);
INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('rcp-burger', 'Burger', 0, 0), ('rcp-pizza', 'Pizza', 0, 0);
INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES
  ('sz-burger', 'rcp-burger', '', 0), ('sz-s', 'rcp-pizza', 'Small', 0), ('sz-l', 'rcp-pizza', 'Large', 1);
INSERT INTO recipe_group (id, recipe_id, name, min_select, max_select, free_count, sort) VALUES
  ('g-side', 'rcp-burger', 'Side', 1, 1, 0, 0), ('g-sauce', 'rcp-burger', 'Sauces', 0, NULL, 0, 1);
INSERT INTO recipe_line (id, recipe_id, group_id, ingredient_id, label, is_default, price_delta_cents, removable,
                         extra_allowed, extra_qty_milli, extra_price_cents, sort) VALUES
  ('l-bun', 'rcp-burger', NULL, 'ing-bun', NULL, 0, 0, 0, 0, 0, 0, 0),
  ('l-cheese', 'rcp-burger', NULL, 'ing-cheese', NULL, 0, 0, 1, 1, 20000, 150, 1),
  ('l-onion', 'rcp-burger', NULL, 'ing-onion', NULL, 0, 0, 1, 0, 0, 0, 2),
  ('l-fries', 'rcp-burger', 'g-side', 'ing-fries', NULL, 1, 0, 0, 0, 0, 0, 3),
  ('l-salad', 'rcp-burger', 'g-side', NULL, 'Salad', 0, 50, 0, 0, 0, 0, 4),
  ('l-ketchup', 'rcp-burger', 'g-sauce', NULL, 'Ketchup', 1, 0, 0, 0, 0, 0, 5),
  ('l-mayo', 'rcp-burger', 'g-sauce', NULL, 'Mayo', 1, 20, 0, 1, 0, 30, 6),
  ('l-dough', 'rcp-pizza', NULL, 'ing-dough', NULL, 0, 0, 0, 0, 0, 0, 0);
INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES
  ('l-bun', 'sz-burger', 1000), ('l-cheese', 'sz-burger', 20000), ('l-onion', 'sz-burger', 10000),
  ('l-fries', 'sz-burger', 150000), ('l-dough', 'sz-s', 200000), ('l-dough', 'sz-l', 350000);
INSERT INTO product (id, category_id, name, price_cents, tax_rate_id, sort, recipe_id, created_at, updated_at) VALUES
  ('burger', 'cat', 'Burger', 1000, 'tax-a', 0, 'rcp-burger', 0, 0),
  ('pizza', 'cat', 'Pizza', 1200, 'tax-a', 1, 'rcp-pizza', 0, 0),
  ('soda', 'cat', 'Soda', 300, 'tax-b', 2, NULL, 0, 0);
INSERT INTO product_size_price (product_id, size_id, price_cents) VALUES ('pizza', 'sz-l', 1800);
)");
    }

    // An order row written directly, for the read model's own tests.
    void order_row(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "") {
        sql("INSERT INTO orders (id, number, type, status, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
            "', '1', 'takeout', 'open', 5, 6" + extra_values + ")");
    }
    // A line row written directly: product soda, one unit at 300.
    void item_row(const std::string& order_id, const std::string& id, int sort,
                  const std::string& extra_columns = "", const std::string& extra_values = "") {
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, sort" + extra_columns + ") VALUES ('" + id + "', '" + order_id +
            "', 'soda', 'Soda', 1, 300, 300, 0, " + std::to_string(sort) + extra_values + ")");
    }
};

}  // namespace tavlo::store::test
