// Damaged rows of the order side of the store: a value that is NULL or of
// another storage class where the decoder needs one fails the read with the
// store's error instead of reading as "" or 0.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "order_fixture.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/store/kitchen.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/service_requests.hpp"

namespace tavlo::store {
namespace {

using ::testing::HasSubstr;

// The text of a failure, whatever the error type carries.
std::string shown(const Error& e) { return e.to_string(); }
// The non-template overloads win over the template below for their exact types, so both kinds of
// error keep their own text, which the tests search for "error decoding column".
std::string shown(const orders::OrderError& e) { return e.to_string(); }
// Catches the remaining error alternatives. They get one fixed text that cannot contain "error
// decoding column", so a call that refuses for a business reason is not mistaken for a failed
// decode.
template <class T>
std::string shown(const T&) {
    return "a refusal";
}
// More specialised than the plain template, so a variant comes here and is opened instead of
// reading as "a refusal".
template <class... A>
std::string shown(const std::variant<A...>& v) {
    // The call is resolved separately for each alternative: an Error inside the variant reaches
    // the overload with the real text, an alternative without one reaches the fallback.
    return std::visit([](const auto& e) { return shown(e); }, v);
}

// "" on success, else the failure's text.
template <class R>
std::string failure(const R& r) {
    // Tests only the outer result. A call that succeeds but holds no value, such as orders::get
    // with an empty optional, also gives "", so "" means that nothing failed, not that a row was
    // found.
    return r ? std::string() : shown(r.error());
}

// The identifiers of the scene that the damage and the reads name.
struct Scene {
    // SetUp fills these before a test body runs. The damage SQL needs them by placeholder and the
    // reads need them as arguments, so both address the same rows.
    std::string sent_order;    // burger and soda, sent, part paid and refunded
    std::string unsent_order;  // one soda, not sent
    std::string unsent_item;
    std::string payment;
    std::string refund;
    std::string sent_item;    // the sent order's soda
    std::string burger_item;  // the sent order's burger, with recipe choices
};

// One entry of kCases. The same `run` is called before and after `damage`, so it must succeed on
// the intact scene and must reach the damaged column.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in kCases and hold only
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // Plain SQL that damages one row; $SENT, $UNSENT, $UNSENT_ITEM, $SENT_ITEM,
    // $PAYMENT and $REFUND stand for the scene's identifiers.
    const char* damage;
    // The read (or write) that decodes the row; "" when it succeeds.
    std::function<std::string(Transaction&, const Scene&)> run;
};

// Fills the scene's identifiers into a case's SQL by plain text replacement. The values go in
// without quotes, so the SQL has to write them around the placeholder: '$SENT'.
std::string with_ids(std::string sql, const Scene& s) {
    // The longer names come before their prefixes. Were $SENT replaced first, '$SENT_ITEM' would
    // turn into the order's id followed by "_ITEM"; the UPDATE would then match no row and damage
    // nothing.
    const std::pair<const char*, const std::string*> names[] = {
        {"$UNSENT_ITEM", &s.unsent_item}, {"$SENT_ITEM", &s.sent_item}, {"$UNSENT", &s.unsent_order},
        {"$SENT", &s.sent_order},         {"$PAYMENT", &s.payment},     {"$REFUND", &s.refund}};
    for (const auto& [name, value] : names) {
        // The search resumes behind the inserted value, so that value is not scanned again for the
        // same placeholder and the loop ends.
        for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at + value->size()))
            sql.replace(at, std::string_view(name).size(), *value);
    }
    return sql;
}

// Builds a fresh scene for each test. TEST_P runs it once per entry of kCases; the TEST_F below
// shares the fixture and has no parameter, so neither SetUp nor the helpers may call GetParam.
class OrderRows : public test::OrderTest, public ::testing::WithParamInterface<Case> {
protected:
    Scene scene;

    void SetUp() override {
        // The catalogue, tables and staff must exist first: the orders below name burger, soda,
        // ing-cheese and s1.
        test::OrderTest::SetUp();
        // A burger with an extra cheese and its default picks gives the line
        // modifiers, ingredient rows and recipe choices.
        auto burger = test::line("burger");
        // The catalogue allows an extra on the cheese line. This single change is the one
        // ingredient row that the tests on unknown texts and on damaged ingredient changes work
        // with.
        burger.ingredients = {{"ing-cheese", core::recipe::Change::extra}};
        scene.sent_order = create({burger, test::line("soda")});
        // Stays unsent, because the cases that damage what orders::send reads need an order with a
        // line still to be sent.
        scene.unsent_order = create({test::line("soda")});
        scene.unsent_item = query("SELECT id FROM order_item WHERE order_id = '" + scene.unsent_order + "'").at(0);
        scene.sent_item = item_of(scene.sent_order, "soda");
        scene.burger_item = item_of(scene.sent_order, "burger");
        // A failed ASSERT here leaves SetUp, and GoogleTest then skips the test body, so no test
        // runs on half a scene.
        ASSERT_TRUE(change([&](auto db) { return orders::send(db, scene.sent_order, std::string("s1")); }));
        core::payment::PaymentInput cash;
        // A part payment: burger and soda alone list at 1000 + 300 = 1300 before the extra and
        // tax, so 500 leaves a balance. The refund of 100 below stays within those 500.
        cash.amount_cents = 500;
        auto paid = change([&](auto db) {
            return payments::record(db, scene.sent_order, cash, std::string("s1"), std::string("pay-key"));
        });
        ASSERT_TRUE(paid);
        scene.payment = paid->payment.id;
        core::payment::RefundInput back;
        back.amount_cents = 100;
        back.reason = "cold";
        auto refunded = change([&](auto db) {
            return payments::refund(db, scene.payment, back, std::string("s1"), std::nullopt, std::string("ref-key"));
        });
        ASSERT_TRUE(refunded);
        scene.refund = refunded->refund.id;
        // One row for each read outside the order itself. The cases name these ids literally
        // ("sr1", "on1", "k1"), and the idempotency case repeats this row's method, path and hash,
        // so a change here must be made there too.
        sql(R"(
INSERT INTO service_request (id, table_id, kind, lines, items, created_at) VALUES ('sr1', 't1', 'call', '[]', '[]', 1);
INSERT INTO plugin_tavlo_online_order (id, number, customer_name, customer_phone, customer_email, lines, total_cents,
                                       placed_at, received_at, updated_at)
  VALUES ('on1', 7, 'Lupe', '555', 'l@example.com', '[]', 100, 1, 1, 1);
INSERT INTO idempotency (key, method, path, request_hash, created_at) VALUES ('k1', 'POST', '/x', 'h', 1);
INSERT INTO audit_log (id, action, details, created_at) VALUES ('au1', 'test', '{}', 1);
INSERT INTO device (id, name, kind, token_hash, created_at, updated_at) VALUES ('d1', 'Till', 'register', 'h1', 1, 1);
INSERT INTO printer (id, name, kind, address, is_receipt, created_at, updated_at)
  VALUES ('p1', 'Bar', 'network', '10.0.0.9:9100', 1, 1, 1);
INSERT INTO setting (key, value) VALUES ('receipt', '{}');
)");
    }

    // Picks a line by its product, which is unambiguous only while an order holds each product
    // once. at(0) throws if there is no such line.
    std::string item_of(const std::string& order_id, const std::string& product) {
        return query("SELECT id FROM order_item WHERE order_id = '" + order_id + "' AND product_id = '" + product + "'")
            .at(0);
    }

    // Goes through orders::create rather than plain rows, so the line's modifiers, ingredients and
    // choices are stored as the store itself writes them.
    std::string create(std::vector<core::order::CartLine> lines) {
        core::order::OrderInput in;
        in.type = core::order::OrderType::takeout;
        for (auto& l : lines) in.lines.push_back({std::nullopt, std::move(l)});
        auto o = change([&](auto db) { return orders::create(db, in, std::string("s1"), std::nullopt); });
        // Throws because ASSERT macros work only in functions returning void.
        if (!o) throw std::runtime_error(o.error().to_string());
        return o->id;
    }

    // Runs the case's call in a transaction that is rolled back.
    std::string attempt(const Case& c) {
        // The rollback lets a case run twice: if the first orders::send were kept, the second
        // would no longer find an unsent line. A begin that fails throws, so it cannot pass for
        // the decode error a test waits for.
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        return c.run(*tx, scene);
    }

    // Damage bypasses what guards the rows: the tables lose STRICT (so that a
    // column can hold another storage class), checks and foreign keys are off.
    void damage(const std::string& text) {
        // Read first so that the script can store a higher number. SQLite compares this version to
        // notice a changed schema; the bump makes connections drop the table definitions they
        // hold.
        const auto version = std::stoll(query("PRAGMA schema_version").at(0));
        // The order matters: the stored definitions are rewritten while writable_schema is on,
        // RESET then makes this connection reload them, and only after that does the damage run.
        // "CREATE TABLE t (...) STRICT" becomes "CREATE TABLE t (...)". Foreign keys and the check
        // setting belong to the connection, so they are switched in the same script as the damage
        // and put back at its end.
        sql("PRAGMA writable_schema = ON;\n"
            "UPDATE sqlite_schema SET sql = replace(sql, ') STRICT', ')') WHERE type = 'table' AND sql LIKE '%) STRICT';\n"
            "PRAGMA schema_version = " + std::to_string(version + 1) + ";\n"
            "PRAGMA writable_schema = RESET;\n"
            "PRAGMA foreign_keys = OFF; PRAGMA ignore_check_constraints = ON;\n" + text +
            ";\nPRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON;");
    }
};

TEST_P(OrderRows, ADamagedRowFailsWithTheStoreError) {
    const Case& c = GetParam();
    // Without this first run, a case whose call fails for another reason would not be noticed as a
    // broken scene.
    ASSERT_EQ(attempt(c), "") << "the intact row must read";
    damage(with_ids(c.damage, scene));
    // Also fails when the damage matched no row, since the attempt then gives "" again.
    EXPECT_THAT(attempt(c), HasSubstr("error decoding column"));
}

// Where a stored text has a reading of its own, an unknown one reads as it
// in every read of the row: the order view and the kitchen board alike.
TEST_F(OrderRows, UnknownStoredTextsReadAsTheirGivenValues) {
    // None of these texts is a known value, yet all have the right storage class, so decoding goes
    // on to the fallback instead of failing as in the cases below. The ingredient update needs no
    // WHERE: the scene has one such row.
    damage(with_ids("UPDATE orders SET type = 'drone', status = 'lost' WHERE id = '$SENT';"
                    "UPDATE order_item SET kitchen_status = 'burnt' WHERE id = '$SENT_ITEM';"
                    "UPDATE order_item_ingredient SET change = 'sideways'",
                    scene));
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    auto read = orders::get(*tx, scene.sent_order);
    ASSERT_TRUE(read && *read) << failure(read);
    const auto& o = **read;
    EXPECT_EQ(o.type, core::order::OrderType::takeout);
    EXPECT_EQ(o.status, core::order::OrderStatus::open);
    for (const auto& item : o.items) {
        if (item.id == scene.sent_item) {
            // An unknown kitchen status reads as none here, while the board further down gives
            // new_ for the same row.
            EXPECT_EQ(item.kitchen_status, std::nullopt);
        }
        if (item.id == scene.burger_item) {
            ASSERT_EQ(item.ingredients.size(), 1u);
            // The row was stored as extra, so remove can only come from the fallback.
            EXPECT_EQ(item.ingredients[0].change, core::recipe::Change::remove);
        }
    }
    auto board = kitchen::board(*tx, std::nullopt);
    ASSERT_TRUE(board) << failure(board);
    // Counts the checked line, because the loops would pass without a single check if the order
    // were absent from the board.
    int seen = 0;
    for (const auto& ticket : board->active) {
        if (ticket.order_id != scene.sent_order) continue;
        EXPECT_EQ(ticket.type, core::order::OrderType::takeout);
        for (const auto& item : ticket.items) {
            if (item.id == scene.sent_item) {
                ++seen;
                EXPECT_EQ(item.status, core::kitchen::KitchenStatus::new_);
            }
            if (item.id == scene.burger_item) {
                ASSERT_EQ(item.ingredients.size(), 1u);
                EXPECT_EQ(item.ingredients[0].change, core::recipe::Change::remove);
            }
        }
    }
    EXPECT_EQ(seen, 1);
}

// Shared by the cases whose damage orders::get must meet: the order's head, its lines, modifiers,
// ingredients and choices, and also the location and the tax rates.
std::string read_order(Transaction& tx, const std::string& id) { return failure(orders::get(tx, id)); }

// The bad values are picked to survive SQLite's column affinity, which still applies without
// STRICT. An integer column would turn '12' into 12 but keeps 'many' as text; a text column would
// turn a number into text but keeps X'01' as a blob. The flag cases store integers, 2 and 5, where
// only 0 or 1 can be read.
const Case kCases[] = {
    {"OrderHeadTotalIsText", "UPDATE orders SET total_cents = 'many' WHERE id = '$SENT'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"OrderHeadNumberIsBlob", "UPDATE orders SET number = X'01' WHERE id = '$SENT'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"OrderLineQuantityIsText", "UPDATE order_item SET quantity = 'two' WHERE id = '$SENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"OrderLineSentAtIsText", "UPDATE order_item SET sent_at = 'soon' WHERE id = '$SENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"ModifierPriceIsText", "UPDATE order_item_modifier SET price_delta_cents = 'x'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"IngredientChangeIsBlob", "UPDATE order_item_ingredient SET change = X'01'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"ChoiceStateIsBlobInTheOrder", "UPDATE order_item_line SET state = X'01'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"ChoiceStateIsBlobForOneLine", "UPDATE order_item_line SET state = X'01'",
     [](Transaction& tx, const Scene& s) { return failure(orders::choices_of(tx, s.burger_item)); }},
    {"PaymentTipIsText", "UPDATE payment SET tip_cents = 'x' WHERE id = '$PAYMENT'",
     [](Transaction& tx, const Scene& s) { return failure(payments::get(tx, s.payment)); }},
    {"PaidLineIdIsBlob", "INSERT INTO payment_item (payment_id, order_item_id) VALUES ('$PAYMENT', X'01')",
     [](Transaction& tx, const Scene& s) { return failure(payments::get(tx, s.payment)); }},
    {"TaxInclusiveIsNotAFlag", "UPDATE location SET tax_inclusive = 2",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"TaxRateNameIsBlob", "UPDATE tax_rate SET name = X'01'",
     [](Transaction& tx, const Scene& s) { return read_order(tx, s.sent_order); }},
    {"OrderStatePaidIsText", "UPDATE orders SET paid_cents = 'x' WHERE id = '$UNSENT'",
     [](Transaction& tx, const Scene& s) { return failure(orders::send(tx, s.unsent_order, std::nullopt)); }},
    {"SummaryCreatedAtIsText", "UPDATE orders SET created_at = 'x' WHERE id = '$UNSENT'",
     [](Transaction& tx, const Scene&) { return failure(orders::list(tx, std::nullopt, 50)); }},
    {"TotalsSubtotalIsText", "UPDATE order_item SET subtotal_cents = 'x' WHERE id = '$UNSENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return failure(orders::recompute_totals(tx, s.unsent_order)); }},
    {"UnsentLineNameIsBlob", "UPDATE order_item SET name_snapshot = X'01' WHERE id = '$UNSENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return failure(orders::send(tx, s.unsent_order, std::nullopt)); }},
    {"LiveLineIdIsBlob", "UPDATE order_item SET id = X'01' WHERE id = '$UNSENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return failure(payments::active_item_ids(tx, s.unsent_order)); }},
    {"TicketTimeZoneIsBlob", "UPDATE location SET timezone = X'01'",
     [](Transaction& tx, const Scene&) { return failure(orders::next_number(tx)); }},
    {"RefundReasonIsBlob", "UPDATE refund SET reason = X'01' WHERE id = '$REFUND'",
     [](Transaction& tx, const Scene& s) { return failure(payments::get_refund(tx, s.refund)); }},
    {"BoardStatusTimeIsText", "UPDATE order_item SET kitchen_status_at = 'x' WHERE id = '$SENT_ITEM'",
     [](Transaction& tx, const Scene&) { return failure(kitchen::board(tx, std::nullopt)); }},
    {"KitchenLineQuantityIsText", "UPDATE order_item SET quantity = 'x' WHERE id = '$SENT_ITEM'",
     [](Transaction& tx, const Scene& s) {
         // A write, but it has to decode the line on its way, so the bad quantity must stop it. It
         // takes the sent line, as the kitchen works on lines already sent.
         return failure(kitchen::set_status(tx, {s.sent_item}, core::kitchen::KitchenStatus::ready, std::nullopt,
                                            std::nullopt));
     }},
    {"KitchenRouteStationIsBlob", "UPDATE order_item SET station_id = X'01' WHERE id = '$SENT_ITEM'",
     [](Transaction& tx, const Scene& s) { return failure(printers::kitchen_routes(tx, {s.sent_item})); }},
    {"ServiceRequestCoversIsText", "UPDATE service_request SET covers = 'x'",
     [](Transaction& tx, const Scene&) { return failure(service_requests::get(tx, "sr1")); }},
    {"OnlineOrderTotalIsText", "UPDATE plugin_tavlo_online_order SET total_cents = 'x'",
     [](Transaction& tx, const Scene&) { return failure(online_orders::get(tx, "on1")); }},
    {"IdempotencyStatusIsText", "UPDATE idempotency SET status = 'x'",
     [](Transaction& tx, const Scene&) { return failure(idempotency::claim(tx, "k1", "POST", "/x", "h", 0)); }},
    {"EventCreatedAtIsText", "UPDATE event SET created_at = 'x'",
     [](Transaction& tx, const Scene&) { return failure(events::since(tx, 0, -1)); }},
    {"AuditActionIsBlob", "UPDATE audit_log SET action = X'01'",
     [](Transaction& tx, const Scene&) { return failure(audit::list(tx, 1'000, 10)); }},
    {"DeviceCreatedAtIsText", "UPDATE device SET created_at = 'x'",
     [](Transaction& tx, const Scene&) { return failure(devices::list(tx)); }},
    {"PrinterReceiptIsNotAFlag", "UPDATE printer SET is_receipt = 5",
     [](Transaction& tx, const Scene&) { return failure(printers::list(tx)); }},
    {"ReceiptSettingIsBlob", "UPDATE setting SET value = X'01' WHERE key = 'receipt'",
     [](Transaction& tx, const Scene&) { return failure(printers::receipt_settings(tx)); }},
    {"PrintTimeZoneIsBlob", "UPDATE location SET timezone = X'01'",
     [](Transaction& tx, const Scene&) { return failure(printers::local_time(tx, 0, false)); }},
};

// Names each test after its case, so a failure reads as OrderHeadTotalIsText instead of an index
// that shifts when a case is added.
INSTANTIATE_TEST_SUITE_P(Decoders, OrderRows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavlo::store
