/*
 * Runs service requests through create, accept, dismiss, mark_sent, get and list against a
 * database seeded with a few tables, staff and products. Writes go through in_tx, which commits
 * only when the called function succeeded, so each step builds on committed rows and a refused one
 * leaves nothing behind. The checks then look at three places: the returned request, the rows of
 * the event table, and row counts read on a connection of their own. A request must be created
 * before it can be accepted or dismissed, and either of these may happen to it only once.
 */
#include "tavlo/store/service_requests.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store::service_requests {
namespace {

using core::order::CartLine;
using core::service::ServiceKind;
using Kind = ServiceError::Kind;

CartLine line(const std::string& product, std::int64_t qty, std::optional<std::string> notes = std::nullopt) {
    CartLine l;
    l.product_id = product;
    l.quantity = qty;
    l.notes = std::move(notes);
    return l;
}

// Calls and bills use the defaults, while order requests pass lines and sometimes covers. Covers
// left out stay nullopt rather than zero.
ServiceRequestInput ask(ServiceKind kind, std::vector<CartLine> lines = {}, std::optional<std::int64_t> covers = {}) {
    ServiceRequestInput in;
    in.kind = kind;
    in.lines = std::move(lines);
    in.covers = covers;
    return in;
}

class ServiceRequests : public test::StoreTest {
protected:
    // The tests depend on these rows by id. t3 is joined to t1, so orders asked for at t3 land on
    // t1; gone is archived and must be refused like a table that does not exist; t2 stands alone.
    // tab1 is the only device, and kitchen is the fallback station for products whose category
    // names none.
    void SetUp() override {
        sql(R"sql(
            INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at)
                VALUES ('loc', 'Casa', 'MXN', 2, 'UTC', 'es', 0, 0);
            INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES
                ('s1', 'Ana', 'x', 'waiter', 0, 0), ('s2', 'Beto', 'x', 'waiter', 0, 0);
            INSERT INTO area (id, name) VALUES ('a', 'Main');
            INSERT INTO dining_table (id, area_id, name) VALUES ('t1', 'a', 'T1'), ('t2', 'a', 'T2'), ('t3', 'a', 'T3'),
                ('gone', 'a', 'Gone');
            UPDATE dining_table SET joined_to = 't1' WHERE id = 't3';
            UPDATE dining_table SET archived_at = 1 WHERE id = 'gone';
            INSERT INTO device (id, name, kind, token_hash, table_id, created_at, updated_at) VALUES
                ('tab1', 'Tablet 1', 'table', 'h', 't1', 0, 0);
            INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES ('kitchen', 'Kitchen', 1, 0, 0);
            INSERT INTO category (id, name, color, created_at) VALUES ('food', 'Food', '#fff', 0);
            INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at) VALUES
                ('taco', 'food', 'Taco', 500, 0, 0), ('cola', 'food', 'Cola', 300, 0, 0);
        )sql");
    }

    // Commits only when f's result holds a value. On an error the result is returned with the
    // transaction uncommitted, and dropping tx at the end of the scope undoes what f wrote.
    // Failures of begin and commit throw instead, so a test never mistakes them for the
    // ServiceError it is checking.
    template <class F>
    auto in_tx(F&& f) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = f(Tx(*tx));
        if (r) {
            auto c = tx->commit();
            if (!c) throw std::runtime_error(c.error().to_string());
        }
        return r;
    }
    // Throws rather than using ASSERT_TRUE, because gtest's fatal assertions work only in
    // functions that return void. The device defaults to tab1 whatever the table is, so a request
    // by staff has to pass std::nullopt and a staff id.
    ServiceRequest must_create(const std::string& table, const ServiceRequestInput& in,
                               std::optional<std::string> device = "tab1", std::optional<std::string> by = {}) {
        auto r = in_tx([&](Tx c) { return create(c, table, in, device, by); });
        if (!r) throw std::runtime_error(fmt::format("create failed: {}", static_cast<int>(r.error().kind())));
        return *r;
    }
    // Ordering by seq makes index i the i-th event of this type, which the tests rely on when they
    // parse a single payload.
    std::vector<std::string> events(const std::string& type) {
        return query(fmt::format("SELECT payload FROM event WHERE type = '{}' ORDER BY seq", type));
    }
    std::int64_t count(const std::string& sql_text) {
        auto c = store.pool().acquire();
        return test::scalar(**c, sql_text);
    }
};

TEST_F(ServiceRequests, CallsAndBillsWaitOncePerTable) {
    const auto call = must_create("t1", ask(ServiceKind::call));
    EXPECT_EQ(call.table_name, "T1");
    EXPECT_EQ(call.device_name, "Tablet 1");
    EXPECT_EQ(call.status, ServiceStatus::pending);
    // Asked again by staff s1, the table gets back its waiting call with every field equal, so
    // neither the device nor the asker is overwritten.
    EXPECT_EQ(must_create("t1", ask(ServiceKind::call), std::nullopt, "s1"), call) << "the pending call, unchanged";
    const auto bill = must_create("t1", ask(ServiceKind::bill));
    EXPECT_NE(bill.id, call.id);
    // Three creates but two events: returning the pending call logs nothing.
    EXPECT_EQ(events("service_request.created").size(), 2u);

    auto dismissed = in_tx([&](Tx c) { return dismiss(c, call.id, "s2"); });
    ASSERT_TRUE(dismissed);
    EXPECT_EQ(dismissed->status, ServiceStatus::dismissed);
    EXPECT_EQ(dismissed->handled_by_name, "Beto");
    EXPECT_NE(must_create("t1", ask(ServiceKind::call)).id, call.id) << "after a dismissal: a new call";

    // The dismissed call still exists, so a second dismissal is Handled, while an id that was
    // never stored is NotFound.
    auto again = in_tx([&](Tx c) { return dismiss(c, call.id, "s2"); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::Handled);
    auto unknown = in_tx([&](Tx c) { return dismiss(c, "nobody", "s2"); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Kind::NotFound);

    const auto payloads = events("service_request.created");
    ASSERT_FALSE(payloads.empty());
    const auto first = nlohmann::json::parse(payloads[0]);
    EXPECT_EQ(first["id"], call.id);
    // No order has been taken at t1 yet, so the event names no owner.
    EXPECT_TRUE(first["ownerStaffId"].is_null());
}

TEST_F(ServiceRequests, EventsCarryTheAskingDevice) {
    const auto from_tablet = must_create("t1", ask(ServiceKind::call));
    const auto from_staff = must_create("t2", ask(ServiceKind::call), std::nullopt, "s1");
    // The dismissal is done by s2 with no device given, yet its event must carry tab1, the device
    // that asked.
    ASSERT_TRUE(in_tx([&](Tx c) { return dismiss(c, from_tablet.id, "s2"); }));
    // The ifnull calls are needed because || with a NULL operand gives NULL in SQLite, which would
    // lose the whole row. A request by staff therefore reads "-" for the device, and one from the
    // tablet "-" for the staff member.
    EXPECT_EQ(query("SELECT entity_id || '|' || ifnull(device_id, '-') || '|' || ifnull(staff_id, '-') FROM event "
                    "WHERE entity = 'service_request' ORDER BY seq"),
              (std::vector<std::string>{from_tablet.id + "|tab1|-", from_staff.id + "|-|s1",
                                        from_tablet.id + "|tab1|s2"}));
}

// Unlike calls and bills, a second order request at the same table is a new request even while the
// first is pending, since each carries its own lines.
TEST_F(ServiceRequests, OrderRequestsArePricedAndNeverMerged) {
    const auto a = must_create("t2", ask(ServiceKind::order, {line("taco", 2, "sin cebolla"), line("cola", 1)}, 3));
    const auto b = must_create("t2", ask(ServiceKind::order, {line("cola", 1)}));
    EXPECT_NE(a.id, b.id);
    ASSERT_EQ(a.items.size(), 2u);
    // The request was made with the product id only, so the name shows that items are resolved
    // against the product table, while lines holds the cart as asked.
    EXPECT_EQ(a.items[0].name, "Taco");
    EXPECT_EQ(a.items[0].quantity, 2);
    EXPECT_EQ(a.items[0].notes, "sin cebolla");
    EXPECT_EQ(a.lines.size(), 2u);
    EXPECT_EQ(a.covers, 3);

    // A product that does not exist is refused at creation. The ServiceError wraps the order
    // error, whose own kind tells that the cart was at fault.
    auto bad = in_tx([&](Tx c) {
        return create(c, "t2", ask(ServiceKind::order, {line("nothing", 1)}), std::nullopt, "s1");
    });
    ASSERT_FALSE(bad);
    ASSERT_EQ(bad.error().kind(), Kind::Order);
    EXPECT_EQ(bad.error().order_error()->kind(), orders::OrderError::Kind::Cart);
    for (const char* table : {"nowhere", "gone"}) {
        auto r = in_tx([&](Tx c) { return create(c, table, ask(ServiceKind::call), std::nullopt, "s1"); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::UnknownTable) << table;
    }
    // Only a and b remain: the bad order and the two unknown tables returned errors, so in_tx did
    // not commit them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM service_request"), 2);
}

TEST_F(ServiceRequests, AcceptingAnOrderOpensOrFillsTheTablesOrder) {
    // A free table: a new dine-in order with the request's covers.
    const auto free = must_create("t2", ask(ServiceKind::order, {line("taco", 2)}, 3));
    auto opened = in_tx([&](Tx c) { return accept(c, free.id, std::optional<std::string>("s1")); });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->order);
    EXPECT_EQ(opened->order->table_id, "t2");
    EXPECT_EQ(opened->order->type, core::order::OrderType::dine_in);
    EXPECT_EQ(opened->order->covers, 3);
    EXPECT_EQ(opened->request.order_id, opened->order->id);
    EXPECT_EQ(opened->request.status, ServiceStatus::accepted);
    EXPECT_EQ(opened->request.handled_by, "s1");
    // Accepting does not mark the request as sent; that is the separate step mark_sent.
    EXPECT_FALSE(opened->request.sent);

    // The same table again: the lines go onto that order, which keeps its covers.
    const auto more = must_create("t2", ask(ServiceKind::order, {line("cola", 1)}, 5));
    // Accepting without a staff id is allowed and leaves handled_by empty.
    auto added = in_tx([&](Tx c) { return accept(c, more.id, std::nullopt); });
    ASSERT_TRUE(added);
    EXPECT_EQ(added->order->id, opened->order->id);
    EXPECT_EQ(added->order->covers, 3);
    // One taco line from the first request and one cola line from the second. The covers stay 3,
    // although the second request said 5.
    EXPECT_EQ(added->order->items.size(), 2u);
    EXPECT_FALSE(added->request.handled_by);
    const auto accepted = events("service_request.accepted");
    ASSERT_EQ(accepted.size(), 2u);
    // Nobody was named for the second acceptance, so s1 here comes from the order, which s1 opened
    // by accepting the first request.
    EXPECT_EQ(nlohmann::json::parse(accepted[1])["ownerStaffId"], "s1");

    auto twice = in_tx([&](Tx c) { return accept(c, more.id, std::nullopt); });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), Kind::Handled);
}

TEST_F(ServiceRequests, AJoinedTableOrdersOnItsHost) {
    const auto host_first = must_create("t1", ask(ServiceKind::order, {line("taco", 1)}));
    auto host = in_tx([&](Tx c) { return accept(c, host_first.id, std::optional<std::string>("s2")); });
    ASSERT_TRUE(host);
    const auto joined = must_create("t3", ask(ServiceKind::order, {line("cola", 2)}));
    // The request was made at t3, but t3 is joined to t1, whose order is already open. The cola
    // line must join the taco there, and the request must point at that order, leaving one row in
    // orders.
    auto r = in_tx([&](Tx c) { return accept(c, joined.id, std::optional<std::string>("s1")); });
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->order);
    EXPECT_EQ(r->order->id, host->order->id);
    EXPECT_EQ(r->order->table_id, "t1");
    EXPECT_EQ(r->order->items.size(), 2u);
    EXPECT_EQ(r->request.order_id, host->order->id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 1);

    // Without an open order at the host, the new order is opened there.
    sql("UPDATE orders SET status = 'paid', closed_at = 1");
    const auto later = must_create("t3", ask(ServiceKind::order, {line("cola", 1)}));
    auto fresh = in_tx([&](Tx c) { return accept(c, later.id, std::nullopt); });
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->order->table_id, "t1");
}

// A bill only changes its own request: it is accepted without opening an order, even at a table
// that has none.
TEST_F(ServiceRequests, AcceptingABillTouchesNoOrder) {
    const auto bill = must_create("t2", ask(ServiceKind::bill));
    auto r = in_tx([&](Tx c) { return accept(c, bill.id, std::optional<std::string>("s1")); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->order);
    EXPECT_FALSE(r->request.order_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
    auto unknown = in_tx([&](Tx c) { return accept(c, "nobody", std::nullopt); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Kind::NotFound);
}

TEST_F(ServiceRequests, AnOrderThatNoLongerPricesStaysPending) {
    const auto req = must_create("t2", ask(ServiceKind::order, {line("taco", 1)}));
    // Archiving the product between creation and acceptance makes pricing fail the second time,
    // which shows that accept prices the lines again instead of trusting the earlier result.
    sql("UPDATE product SET archived_at = 1 WHERE id = 'taco'");
    auto r = in_tx([&](Tx c) { return accept(c, req.id, std::nullopt); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Order);
    auto still = get(store, req.id);
    // get can fail, and can also succeed without finding a row, so both layers are checked before
    // the value is read.
    ASSERT_TRUE(still && still->has_value());
    EXPECT_EQ((*still)->status, ServiceStatus::pending);
}

TEST_F(ServiceRequests, MarkSentAndList) {
    const auto req = must_create("t2", ask(ServiceKind::order, {line("taco", 1)}));
    ASSERT_TRUE(in_tx([&](Tx c) { return accept(c, req.id, std::nullopt); }));
    // Marking twice succeeds both times and writes an event each time, so a repeated send is not
    // refused as Handled.
    for (int i = 0; i < 2; ++i) {
        auto sent = in_tx([&](Tx c) { return mark_sent(c, req.id); });
        ASSERT_TRUE(sent);
        EXPECT_TRUE(sent->sent);
    }
    EXPECT_EQ(events("service_request.sent").size(), 2u);
    auto unknown = in_tx([&](Tx c) { return mark_sent(c, "nobody"); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Kind::NotFound);

    must_create("t1", ask(ServiceKind::call));
    must_create("t1", ask(ServiceKind::bill));
    // With equal times only the id can decide the order. The order request was created first and
    // is expected first, so ids must sort in the order of creation.
    sql("UPDATE service_request SET created_at = 7");  // one millisecond: id order
    auto all = list(store, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].id, req.id);
    auto pending_only = list(store, ServiceStatus::pending, std::nullopt);
    ASSERT_TRUE(pending_only);
    // The call and the bill wait; the order request was accepted above and drops out of the
    // filter.
    EXPECT_EQ(pending_only->size(), 2u);
    // A limit of 0 is raised to 1 rather than returning nothing.
    auto one = list(store, std::nullopt, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    // With three rows stored, this shows that a large limit is accepted, not where a cap would
    // take effect.
    auto capped = list(store, std::nullopt, 1000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->size(), 3u);
}

}  // namespace
}  // namespace tavlo::store::service_requests
