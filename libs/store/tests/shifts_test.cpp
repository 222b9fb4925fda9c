#include "tavlo/store/shifts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "test_util.hpp"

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
    const std::optional<std::string> ana = std::string("ana");

    template <class F>
    auto change(F&& f) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = f(Db(*tx));
        if (r) {
            if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().to_string());
        }
        return r;
    }
    shifts::Shift open_one(std::int64_t float_cents = 5000) {
        auto s = change([&](Db db) { return shifts::open(db, float_cents, ana); });
        if (!s) throw std::runtime_error("open failed");
        return *s;
    }
};

TEST_F(ShiftStore, OpeningNumbersShiftsAndRefusesASecondOpenOne) {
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

    EXPECT_EQ(change([&](Db db) { return shifts::open(db, 100, ana); }).error(), shifts::ShiftError(shifts::AlreadyOpen{}));
    EXPECT_EQ(*shifts::current(Db(store)), first);
    EXPECT_EQ(*shifts::open_id(Db(store)), first.id);
    EXPECT_EQ(query("SELECT COUNT(*) FROM shift"), std::vector<std::string>{"1"});

    // Numbers run on over closed shifts, and the list is newest first.
    sql("UPDATE shift SET closed_at = 2000");
    sql(R"(INSERT INTO shift (id, number, opening_float_cents, opened_at, closed_at) VALUES
               ('s2', 2, 0, 2100, 2200), ('s3', 3, 0, 2300, 2400), ('s4', 4, 0, 2500, 2600))");
    clock.set(3000);
    auto fifth = open_one();
    EXPECT_EQ(fifth.number, 5);
    auto newest = shifts::list(Db(store), 1);
    ASSERT_TRUE(newest);
    EXPECT_THAT(*newest, ElementsAre(fifth));
    EXPECT_EQ(shifts::list(Db(store), 30)->size(), 5u);

    EXPECT_THAT(query("SELECT type, entity, entity_id, staff_id, device_id, payload ->> '$.number' FROM event"),
                ElementsAre("shift.opened|shift|" + first.id + "|ana|NULL|1", "shift.opened|shift|" + fifth.id + "|ana|NULL|5"));
    auto payload = query("SELECT payload FROM event ORDER BY seq LIMIT 1");
    EXPECT_EQ(payload[0], events::canonical_text(core::json::to_value(first)));
}

TEST_F(ShiftStore, CashMovementsKeepTheirOrderAndNeedAnOpenShift) {
    auto shift = open_one();
    core::id::ScopedTestClock clock(7000);
    auto in = change([&](Db db) { return shifts::add_movement(db, shift.id, CashKind::in, 2000, "Change", ana); });
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, (shifts::CashMovement{in->id, CashKind::in, 2000, "Change", std::string("Ana"), 7000}));
    // Same millisecond: insertion order, whatever the ids.
    auto out = change([&](Db db) {
        return shifts::add_movement(db, shift.id, CashKind::out, 300, "Ice", std::optional<std::string>{});
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->staff_name, std::nullopt);
    sql("UPDATE cash_movement SET id = '0-first' WHERE id = '" + out->id + "'");
    auto listed = shifts::movements(Db(store), shift.id);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->at(0), *in);
    EXPECT_EQ(listed->at(1).id, "0-first");
    EXPECT_EQ(listed->at(1).kind, CashKind::out);

    auto ev = query("SELECT type, entity_id, staff_id, payload FROM event WHERE type = 'shift.cash_movement' ORDER BY seq");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], "shift.cash_movement|" + shift.id + "|ana|" +
                         events::canonical_text(nlohmann::json{{"shiftId", shift.id},
                                                               {"movement", core::json::to_value(*in)}}));

    EXPECT_EQ(change([&](Db db) { return shifts::add_movement(db, "nope", CashKind::in, 1, "x", ana); }).error(),
              shifts::ShiftError(shifts::NotFound{}));
    sql("UPDATE shift SET closed_at = 9000");
    EXPECT_EQ(change([&](Db db) { return shifts::add_movement(db, shift.id, CashKind::in, 1, "x", ana); }).error(),
              shifts::ShiftError(shifts::Closed{}));
    EXPECT_EQ(query("SELECT COUNT(*) FROM cash_movement"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tavlo::store
