/*
 * Builds INSERT statements from test values with fmt and runs them through `sql`, bypassing the
 * store's own write code. A test puts in the location and catalogue rows it needs, then orders,
 * then the items, payments and refunds that name an order by id. Nothing is worked out or
 * cross-checked here: each figure lands in its column as passed, so totals agree only if the test
 * makes them agree.
 */
#pragma once

// Orders, lines, payments and refunds written straight into a fresh
// database, for the sales and report tests.

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::test {

// Unix ms of a UTC wall-clock reading.
inline std::int64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
    // sys_days counts days in UTC, so no zone enters the sum: utc(1970, 1, 2, 1) is 86,400,000 +
    // 3,600,000 = 90,000,000.
    const auto day = date::sys_days{date::year{y} / m / d};
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (day + std::chrono::hours{h} + std::chrono::minutes{mi}).time_since_epoch())
        .count();
}

// nullopt becomes the bare word NULL, a real null in the row, while an empty string becomes '' and
// stays a value.
inline std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }
inline std::string sql_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }

class SalesTest : public StoreTest {
protected:
    void location(const std::string& zone, bool tax_inclusive = false, int digits = 2) {
        // The id is fixed, so a test that wants other settings updates this row or deletes it
        // first. The zone is stored unchecked, which lets a test write a name that doesn't
        // resolve.
        sql(fmt::format("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, "
                        "created_at) VALUES ('loc', 'Casa', 'MXN', {}, '{}', 'es', {}, 0)",
                        digits, zone, tax_inclusive ? 1 : 0));
    }

    // A staff member, a category and two products, one of them without category row.
    void catalogue() {
        // Both products belong to 'drinks', so a line without category has to name a product id
        // that has no row, such as 'ghost' in the tests.
        sql("INSERT INTO staff (id, name, role, pin_hash, active, created_at, updated_at) VALUES "
            "('ana', 'Ana', 'cashier', 'x', 1, 0, 0);"
            "INSERT INTO category (id, name, color, created_at) VALUES ('drinks', 'Drinks', '#fff', 0);"
            "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES "
            "('cola', 'drinks', 'Cola', 300, 0, 0), ('taco', 'drinks', 'Taco', 500, 0, 0);");
    }

    // Tests fill this with designated initializers, which must follow the order of declaration, so
    // moving a field breaks their compilation.
    struct OrderRow {
        std::string id;
        std::string status = "paid";
        std::optional<std::int64_t> closed_at = std::nullopt;
        std::int64_t subtotal = 0;
        std::int64_t discount = 0;
        std::int64_t tax = 0;
        std::int64_t total = 0;
        std::optional<std::string> staff = std::nullopt;
        std::optional<std::string> shift = std::nullopt;
        std::optional<std::string> table = std::nullopt;
        std::string type = "takeout";
        std::string number = "1";
        std::int64_t tip = 0;
        // Written to the order's own column only. The refund and payment helpers below add rows
        // and leave the order's refunded and paid figures as they were.
        std::int64_t refunded = 0;
        std::int64_t paid = 0;
    };
    void order(const OrderRow& o) {
        // created_at and updated_at are 0 for each order, which leaves closed_at as the one time
        // that can place it in a period.
        sql(fmt::format(
            "INSERT INTO orders (id, number, type, status, table_id, staff_id, subtotal_cents, discount_cents, "
            "tax_cents, total_cents, tip_cents, refunded_cents, paid_cents, shift_id, created_at, updated_at, "
            "closed_at) VALUES ('{}', '{}', '{}', '{}', {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0, 0, {})",
            o.id, o.number, o.type, o.status, sql_text(o.table), sql_text(o.staff), o.subtotal, o.discount, o.tax,
            o.total, o.tip, o.refunded, o.paid, sql_text(o.shift), sql_int(o.closed_at)));
    }
    void item(const std::string& id, const std::string& order_id, const std::string& product, std::int64_t qty,
              std::int64_t subtotal, int sort = 0, std::optional<std::int64_t> voided_at = std::nullopt,
              std::int64_t discount = 0, std::int64_t tax = 0) {
        // The snapshot is the product id plus " sold", so 'cola' gives "cola sold" where the
        // product row says "Cola": a test can tell which of the two names was read.
        sql(fmt::format("INSERT INTO order_item (id, order_id, product_id, name_snapshot, quantity, unit_price_cents, "
                        "subtotal_cents, discount_cents, tax_cents, sort, voided_at) VALUES "
                        "('{}', '{}', '{}', '{} sold', {}, 0, {}, {}, {}, {}, {})",
                        id, order_id, product, product, qty, subtotal, discount, tax, sort, sql_int(voided_at)));
    }
    void payment(const std::string& id, const std::string& order_id, const std::string& method, std::int64_t amount,
                 std::int64_t tip, std::int64_t at, std::optional<std::string> shift = std::nullopt) {
        // The amount is written a second time as the tendered sum, so these payments involve no
        // change.
        sql(fmt::format("INSERT INTO payment (id, order_id, method, amount_cents, tip_cents, tendered_cents, "
                        "created_at, shift_id) VALUES ('{}', '{}', '{}', {}, {}, {}, {}, {})",
                        id, order_id, method, amount, tip, amount, at, sql_text(shift)));
    }
    void refund(const std::string& id, const std::string& payment_id, const std::string& order_id,
                std::int64_t amount, std::int64_t at, std::optional<std::string> shift = std::nullopt) {
        sql(fmt::format("INSERT INTO refund (id, payment_id, order_id, amount_cents, reason, created_at, shift_id) "
                        "VALUES ('{}', '{}', '{}', {}, 'r', {}, {})",
                        id, payment_id, order_id, amount, at, sql_text(shift)));
    }
};

}  // namespace tavlo::store::test
