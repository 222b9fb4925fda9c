/*
 * Follows a cash shift from opening through cash movements and the X report to the closing Z
 * report, its stock counts and the events left behind. Writes run inside change, which hands out a
 * transaction, while reads go through a Db handle, and the results are compared with the rows in
 * the tables. Most of the rules checked depend on the shift's state: movements need an open shift,
 * a second open one is refused, and a closed shift stays closed. Raw SQL puts shifts into states
 * directly, and ScopedTestClock makes timestamps exact.
 */
#include "tavlo/store/shifts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "sales_fixture.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using core::shift::CashKind;
using ::testing::ElementsAre;

class ShiftStore : public test::StoreTest {
protected:
    void SetUp() override {
        sql("INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES "
            "('ana', 'Ana', 'h', 'cashier', 1, 1), ('max', 'Max', 'h', 'manager', 1, 1)");
    }
    // An optional because a change may have no staff member behind it; one cash movement below is
    // recorded that way.
    const std::optional<std::string> ana = std::string("ana");

    // Throws when opening fails because gtest's ASSERT macros need a function returning void, and
    // this one returns the shift.
    shifts::Shift open_one(std::int64_t float_cents = 5000) {
        auto s = change([&](Tx db) { return shifts::open(db, float_cents, ana); });
        if (!s) throw std::runtime_error("open failed");
        return *s;
    }
};

TEST_F(ShiftStore, OpeningNumbersShiftsAndRefusesASecondOpenOne) {
    // Having no open shift is a successful read that holds an empty optional, so the outer result
    // is dereferenced before the comparison.
    EXPECT_EQ(*shifts::current(Db(store)), std::nullopt);
    EXPECT_EQ(*shifts::open_id(Db(store)), std::nullopt);
    core::id::ScopedTestClock clock(1000);
    auto first = open_one(2500);
    EXPECT_EQ(first.number, 1);
    EXPECT_EQ(first.opened_by, "ana");
    EXPECT_EQ(first.opened_by_name, "Ana");
    EXPECT_EQ(first.opening_float_cents, 2500);
    EXPECT_EQ(first.opened_at, 1000);
    EXPECT_EQ(first.closed_at, std::nullopt);
    EXPECT_EQ(first.expected_cash_cents, std::nullopt);

    // The refused open must leave nothing behind: the first shift is still the current one,
    // unchanged, and the table still has one row.
    EXPECT_EQ(change([&](Tx db) { return shifts::open(db, 100, ana); }).error(), shifts::ShiftError(shifts::AlreadyOpen{}));
    EXPECT_EQ(*shifts::current(Db(store)), first);
    EXPECT_EQ(*shifts::open_id(Db(store)), first.id);
    EXPECT_EQ(query("SELECT COUNT(*) FROM shift"), std::vector<std::string>{"1"});

    // Numbers run on over closed shifts, and the list is newest first.
    sql("UPDATE shift SET closed_at = 2000");
    // These rows go in already closed, so they do not block the next open. They raise the highest
    // number to 4, and the shift opened below must take 5.
    sql(R"(INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES
               ('s2', 2, 0, 2100, 2200), ('s3', 3, 0, 2300, 2400), ('s4', 4, 0, 2500, 2600))");
    // Later than s4's 2500, so the new shift is the newest by time as well as by number.
    clock.set(3000);
    auto fifth = open_one();
    EXPECT_EQ(fifth.number, 5);
    auto newest = shifts::list(Db(store), 1);
    ASSERT_TRUE(newest);
    EXPECT_THAT(*newest, ElementsAre(fifth));
    EXPECT_EQ(shifts::list(Db(store), 30)->size(), 5u);

    // Two events for five shifts: the refused open wrote none, and rows inserted or closed by
    // plain SQL bypass the store functions that write them.
    EXPECT_THAT(query("SELECT type, entity, entity_id, staff_id, device_id, payload ->> '$.number' FROM event"),
                ElementsAre("shift.opened|shift|" + first.id + "|ana|NULL|1", "shift.opened|shift|" + fifth.id + "|ana|NULL|5"));
    // The event carries the whole shift as it was returned on opening, in canonical text, so a new
    // field in the shift's JSON also shows up in the event.
    auto payload = query("SELECT payload FROM event ORDER BY seq LIMIT 1");
    EXPECT_EQ(payload[0], events::canonical_text(core::json::to_value(first)));
}

TEST_F(ShiftStore, CashMovementsKeepTheirOrderAndNeedAnOpenShift) {
    auto shift = open_one();
    core::id::ScopedTestClock clock(7000);
    auto in = change([&](Tx db) { return shifts::add_movement(db, shift.id, CashKind::in, 2000, "Change", ana); });
    ASSERT_TRUE(in);
    // The id is generated, so it is taken from the result itself. The movement shows the member's
    // name, not the id that was passed in.
    EXPECT_EQ(*in, (shifts::CashMovement{in->id, CashKind::in, 2000, "Change", std::string("Ana"), 7000}));
    // Same millisecond: insertion order, whatever the ids.
    auto out = change([&](Tx db) {
        return shifts::add_movement(db, shift.id, CashKind::out, 300, "Ice", std::optional<std::string>{});
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->staff_name, std::nullopt);
    // Both movements have the time 7000. If the list broke that tie by id, the new id could move
    // this row to the front; it must stay second.
    sql("UPDATE cash_movement SET id = '0-first' WHERE id = '" + out->id + "'");
    auto listed = shifts::movements(Db(store), shift.id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0), *in);
    EXPECT_EQ(listed->at(1).id, "0-first");
    EXPECT_EQ(listed->at(1).kind, CashKind::out);

    // The event belongs to the shift: entity_id is the shift's id, and the movement is nested in
    // the payload beside it.
    auto ev = query("SELECT type, entity_id, staff_id, payload FROM event WHERE type = 'shift.cash_movement' ORDER BY seq");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], "shift.cash_movement|" + shift.id + "|ana|" +
                         events::canonical_text(nlohmann::json{{"shiftId", shift.id},
                                                               {"movement", core::json::to_value(*in)}}));

    // An unknown shift and a closed one give different errors. The final count of 2 shows that
    // neither refused call stored a movement.
    EXPECT_EQ(change([&](Tx db) { return shifts::add_movement(db, "nope", CashKind::in, 1, "x", ana); }).error(),
              shifts::ShiftError(shifts::NotFound{}));
    sql("UPDATE shift SET closed_at = 9000");
    EXPECT_EQ(change([&](Tx db) { return shifts::add_movement(db, shift.id, CashKind::in, 1, "x", ana); }).error(),
              shifts::ShiftError(shifts::Closed{}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM cash_movement"), std::vector<std::string>{"2"});
}

// Adds lime to the sales catalogue with 10000 on hand, the stock that the count in the last test
// is measured against.
class ShiftClose : public test::SalesTest {
protected:
    void SetUp() override {
        catalogue();
        sql("INSERT INTO ingredient (id, name, base_unit, on_hand_milli, created_at, updated_at) VALUES "
            "('lime', 'Lime', 'pc', 10000, 0, 0)");
    }
    const std::optional<std::string> ana = std::string("ana");

};

TEST_F(ShiftClose, XReportWhileOpenZReportWithCountedCashAfterClosing) {
    // An order opened before the shift: its line voided during the shift
    // counts there, the one voided after the close does not.
    order({.id = "before", .status = "open"});
    core::id::ScopedTestClock clock(1000);
    auto shift = change([&](Tx db) { return shifts::open(db, 5000, ana); });
    ASSERT_TRUE(shift);
    clock.set(2000);
    ASSERT_TRUE(change([&](Tx db) { return shifts::add_movement(db, shift->id, CashKind::in, 2000, "Change", ana); }));
    ASSERT_TRUE(change([&](Tx db) { return shifts::add_movement(db, shift->id, CashKind::out, 500, "Ice", ana); }));
    order({.id = "o1", .closed_at = 2500, .subtotal = 1500, .total = 1500, .staff = "ana", .shift = shift->id});
    item("i1", "o1", "cola", 1, 1500);
    payment("p1", "o1", "cash", 1500, 100, 2500, shift->id);
    refund("r1", "p1", "o1", 200, 2600, shift->id);
    // Another shift's payment is not this shift's cash.
    sql("INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES ('old', 9, 0, 1, 2)");
    // Paid at 2500, within this shift's hours, but tied to shift 'old'. Drawer cash follows the
    // shift id and not the time; counting it would raise the expected 7900 to 8899.
    payment("p-old", "o1", "cash", 999, 0, 2500, std::string("old"));
    item("v1", "before", "taco", 1, 400, 0, 2700);
    // Voided at 9500, after the close at 9000 further down. The same row therefore counts in the X
    // report and drops out of the Z report.
    item("v2", "before", "taco", 1, 800, 1, 9500);

    auto x = shifts::report(Db(store), shift->id);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->kind, core::shift::ReportKind::X);
    EXPECT_EQ(x->shift, *shift);
    EXPECT_EQ(x->movements.size(), 2u);
    // Expected cash is 5000 + 1500 + 100 - 200 + 2000 - 500 = 7900. The last two fields, counted
    // cash and over/short, stay empty until someone counts the drawer.
    const core::shift::Drawer drawer_x{5000, 1500, 100, 200, 2000, 500, 7900, std::nullopt, std::nullopt};
    EXPECT_EQ(x->body.drawer, drawer_x);
    EXPECT_EQ(x->body.sales.orders, 1);
    EXPECT_EQ(x->body.voids.items, 2);  // v1 and, while the shift is open, v2
    EXPECT_EQ(x->generated_at, 2000);

    // This time becomes closed_at and so the upper limit for voids: v1 at 2700 is inside it, v2 at
    // 9500 is not.
    clock.set(9000);
    auto z = change([&](Tx db) {
        return shifts::close(db, shift->id, 7850, std::optional<std::string>("short 50"), {}, ana);
    });
    ASSERT_TRUE(z);
    EXPECT_EQ(z->kind, core::shift::ReportKind::Z);
    EXPECT_EQ(z->shift.closed_at, 9000);
    EXPECT_EQ(z->shift.closed_by_name, "Ana");
    // The close stores the expected amount on the shift, which was empty while it was open.
    // Over/short is counted minus expected: 7850 - 7900 = -50, negative when cash is missing.
    EXPECT_EQ(z->shift.expected_cash_cents, 7900);
    EXPECT_EQ(z->shift.counted_cash_cents, 7850);
    EXPECT_EQ(z->shift.notes, "short 50");
    EXPECT_EQ(z->body.drawer.counted_cents, 7850);
    EXPECT_EQ(z->body.drawer.over_short_cents, -50);
    EXPECT_EQ(z->body.voids.items, 1);  // v2 came after the close
    // No counts: the inventory is left alone.
    EXPECT_EQ(query("SELECT COUNT(*) FROM inventory_movement"), std::vector<std::string>{"0"});
    EXPECT_EQ(*shifts::open_id(Db(store)), std::nullopt);

    // Reading a closed shift gives a Z report with the same body as the close returned. Only the
    // body is compared.
    auto again = shifts::report(Db(store), shift->id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, core::shift::ReportKind::Z);
    EXPECT_EQ(again->body, z->body);
    // The event holds the closed shift alone, without the drawer and sales figures of the report.
    EXPECT_EQ(query("SELECT entity_id, staff_id, payload FROM event WHERE type = 'shift.closed'"),
              std::vector<std::string>{shift->id + "|ana|" + events::canonical_text(core::json::to_value(z->shift))});

    // Closed for good.
    EXPECT_EQ(change([&](Tx db) { return shifts::close(db, shift->id, 1, std::nullopt, {}, ana); }).error(),
              shifts::ShiftError(shifts::Closed{}));
    EXPECT_EQ(change([&](Tx db) { return shifts::close(db, "nope", 1, std::nullopt, {}, ana); }).error(),
              shifts::ShiftError(shifts::NotFound{}));
    EXPECT_EQ(shifts::report(Db(store), "nope").error(), shifts::ShiftError(shifts::NotFound{}));
}

TEST_F(ShiftClose, CountsGoToTheInventoryOrTheCloseIsAbandoned) {
    // Inserted without closed_at, so it counts as open. Its number 7 turns up again in the note of
    // the inventory movement.
    sql("INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('s7', 7, 1000, 1)");
    // Lime is known, ghost is not: the whole close is refused.
    auto refused = change([&](Tx db) {
        // The valid lime count comes before the unknown ghost, so the checks below would notice
        // lime being booked before the refusal.
        return shifts::close(db, "s7", 1000, std::nullopt, {{"lime", 4000}, {"ghost", 1}}, ana);
    });
    ASSERT_FALSE(refused);
    ASSERT_TRUE(std::holds_alternative<shifts::CountRefused>(refused.error()));
    // CountRefused wraps the inventory's own error, which lets a caller tell an unknown ingredient
    // from other reasons.
    EXPECT_EQ(std::get<shifts::CountRefused>(refused.error()).error.kind(),
              inventory::InventoryError::Kind::not_found);
    // After the refusal the shift is still open, no movement exists and lime is still at 10000, so
    // the close can be tried again with corrected counts.
    EXPECT_EQ(*shifts::open_id(Db(store)), "s7");
    EXPECT_EQ(query("SELECT COUNT(*) FROM inventory_movement"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT on_hand_milli FROM ingredient"), std::vector<std::string>{"10000"});

    auto z = change([&](Tx db) { return shifts::close(db, "s7", 1000, std::nullopt, {{"lime", 4000}}, ana); });
    ASSERT_TRUE(z);
    // With no sales or movements the expected cash is the float of 1000, and the count matches it.
    // Zero means counted and exact, unlike the empty value before a count.
    EXPECT_EQ(z->body.drawer.over_short_cents, 0);
    // A count states what is there, and the movement books the difference: 4000 - 10000 = -6000.
    // Its note names the Z report by shift number.
    EXPECT_EQ(query("SELECT reason, delta_milli, note, staff_id FROM inventory_movement"),
              std::vector<std::string>{"count|-6000|Z #7|ana"});
}

}  // namespace
}  // namespace tavlo::store
