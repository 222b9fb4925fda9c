/*
 * Builds the database a bench runs on and fills it with paid orders. The seed script writes rows
 * under fixed ids, the order input names its products by those ids, and the history loop creates,
 * sends and pays that same input again and again. Store results pass through the ok overloads, so
 * the first failure throws and ends the setup instead of leaving a bench to time a half-built
 * database.
 */
#pragma once
// What the hub benches share: a store result that must hold, and the one
// small restaurant their databases start from.

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tavlo/core/id.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"
#include "tavlo/store/take_payment.hpp"

namespace tavlo::bench {

// Takes the result by value and moves the value out, so move-only handles such as a transaction
// can pass through. The exception carries only the step's name; the store's own error is dropped.
template <class T, class E>
T ok(std::expected<T, E> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{} failed", what));
    return std::move(*r);
}
// For steps that yield no value, such as a commit; there is nothing to move out.
template <class E>
void ok(std::expected<void, E> r, const char* what) {
    if (!r) throw std::runtime_error(fmt::format("{} failed", what));
}

// Parents come before the rows that name them: the category before its products. The ids are
// repeated as literals in the functions below and in staff_session, so change them together.
inline constexpr const char* kSeed =
    "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
    "VALUES ('bench-loc', 'Bench', 'USD', 2, 'UTC', 'en', 0, 1);"
    "INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES ('bench-kitchen', 'Kitchen', 1, 1, 1);"
    "INSERT INTO category (id, name, color, created_at) VALUES ('bench-cat', 'Food', '#888888', 1);"
    "INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES "
    "('bench-p1', 'bench-cat', 'Soup', 650, 1, 1), ('bench-p2', 'bench-cat', 'Bread', 300, 1, 1),"
    "('bench-p3', 'bench-cat', 'Tea', 250, 1, 1);"
    "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) "
    "VALUES ('bench-staff', 'Bench', 'x', 'cashier', 1, 1);"
    "INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('bench-shift', 1, 0, 1);";

// A new database at `file` holding the seed.
inline store::Store seeded(const std::filesystem::path& file) {
    auto db = ok(store::Store::open(file), "open");
    auto tx = ok(db.begin(), "begin");
    ok(tx->execute_script(kSeed), "seed");
    // Without the commit the seed would be rolled back when tx goes out of scope.
    ok(tx.commit(), "commit");
    return db;
}

// The order every road takes: a takeout of one of each seeded product.
inline core::order::OrderInput takeout_of_the_seed() {
    core::order::OrderInput input;
    input.type = core::order::OrderType::takeout;
    for (const char* product : {"bench-p1", "bench-p2", "bench-p3"}) {
        core::order::OrderLineInput line;
        line.line.product_id = product;
        line.line.quantity = 1;
        input.lines.push_back(std::move(line));
    }
    return input;
}

// A restaurant's year: `orders` closed orders, made through the store a
// thousand to a transaction.
inline void closed_orders(const store::Store& db, long orders) {
    const core::order::OrderInput input = takeout_of_the_seed();
    const std::optional<std::string> staff("bench-staff");
    const store::kitchen_send::Sender sender{.staff_id = staff, .may_sell_short = true};
    for (long done = 0; done < orders;) {
        auto tx = ok(db.begin(), "begin");
        // Both loops advance the same done, so the last batch is just shorter: 2500 orders commit
        // as 1000, 1000 and 500. A throw loses only the open batch, and zero or a negative count
        // opens no transaction.
        for (long i = 0; i < 1000 && done < orders; ++i, ++done) {
            const std::string id = ok(store::orders::create(tx, input, staff, core::id::new_id()), "create").id;
            ok(store::orders::send(tx, id, staff), "send");
            ok(store::payments::take(tx, id, core::payment::PaymentInput{}, sender, core::id::new_id()), "pay");
        }
        ok(tx.commit(), "commit");
    }
}

}  // namespace tavlo::bench
