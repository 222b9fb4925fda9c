#pragma once

// Orders written as plain rows, for the tests of sending, payments, refunds,
// merges and voids: a takeout or table order with lines whose amounts are
// given, and the totals stored as the read model expects them.

#include <string>

#include "tavlo/core/order.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::test {

// Products p1 to p3 (no recipe) in category c; staff s1 and s2; tables t1
// and t2; the fallback work area gen; an open shift sh1.
class OrderRowsTest : public StoreTest {
protected:
    void SetUp() override {
        sql(R"(
INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES
  ('s1', 'Ana', 'x', 'cashier', 0, 0), ('s2', 'Bo', 'x', 'manager', 0, 0);
INSERT INTO area (id, name) VALUES ('a', 'Main');
INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1'), ('t2', 'a', 'T2');
INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES ('gen', 'General', 1, 0, 0);
INSERT INTO category (id, name, color, created_at) VALUES ('c', 'Food', '#fff', 0);
INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES
  ('p1', 'c', 'Soup', 100, 0, 0), ('p2', 'c', 'Bread', 100, 0, 0), ('p3', 'c', 'Tea', 100, 0, 0);
INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('sh1', 1, 0, 0);
)");
    }

    // An open order; `table` is a table id or empty.
    void order(const std::string& id, const std::string& table = "") {
        sql("INSERT INTO orders (id, number, type, status, table_id, created_at, updated_at) VALUES ('" + id + "', '" +
            id + "', '" + (table.empty() ? "takeout" : "dine_in") + "', 'open', " +
            (table.empty() ? "NULL" : "'" + table + "'") + ", 1, 1)");
    }
    // A line of `subtotal` with `tax` at 10 % when tax is given; `more` sets
    // further columns ("sent_at = 5, kitchen_status = 'new'").
    void line(const std::string& id, const std::string& order_id, std::int64_t subtotal, int sort,
              std::int64_t tax = 0, const std::string& product = "p1", const std::string& more = "") {
        sql("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
            "subtotal_cents, tax_cents, tax_rate_bp, sort) VALUES ('" + id + "', '" + order_id + "', '" + product +
            "', 'Line " + id + "', 1, " + std::to_string(subtotal) + ", " + std::to_string(subtotal) + ", " +
            std::to_string(tax) + ", " + (tax ? "1000" : "0") + ", " + std::to_string(sort) + ")");
        if (!more.empty()) sql("UPDATE order_item SET " + more + " WHERE id = '" + id + "'");
        totals(order_id);
    }
    // Stores the totals of the live lines, as the totals computation would.
    void totals(const std::string& order_id) {
        sql("UPDATE orders SET subtotal_cents = (SELECT COALESCE(SUM(subtotal_cents), 0) FROM order_item "
            "WHERE order_item.order_id = orders.id AND voided_at IS NULL), tax_cents = (SELECT COALESCE(SUM(tax_cents), 0) "
            "FROM order_item WHERE order_item.order_id = orders.id AND voided_at IS NULL), total_cents = (SELECT "
            "COALESCE(SUM(subtotal_cents + tax_cents), 0) FROM order_item WHERE order_item.order_id = orders.id AND voided_at IS NULL) "
            "WHERE id = '" + order_id + "'");
    }

    core::order::Order read(const std::string& id) {
        auto o = orders::get(store, id);
        if (!o || !*o) throw std::runtime_error("order " + id + " not readable");
        return **o;
    }
    std::int64_t count(const std::string& sql_text) {
        auto conn = store.pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        return scalar(**conn, sql_text);
    }
    std::int64_t events(const std::string& type) {
        return count("SELECT COUNT(*) FROM event WHERE type = '" + type + "'");
    }
    // Every row of the tables an order operation writes, to show that a
    // refusal left nothing behind.
    std::vector<std::string> snapshot() {
        std::vector<std::string> all;
        for (const char* q : {"SELECT * FROM orders ORDER BY id", "SELECT * FROM order_item ORDER BY id",
                              "SELECT * FROM payment ORDER BY id", "SELECT * FROM payment_item ORDER BY rowid",
                              "SELECT * FROM refund ORDER BY id", "SELECT seq, type FROM event ORDER BY seq",
                              "SELECT * FROM inventory_movement ORDER BY id", "SELECT * FROM audit_log ORDER BY id"})
            for (auto& r : query(q)) all.push_back(r);
        return all;
    }
};

}  // namespace tavlo::store::test
