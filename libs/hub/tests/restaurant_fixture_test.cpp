// The shared restaurant of the route tests is what its header promises.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "restaurant_fixture.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/staff_auth.hpp"

namespace tavlo::hub {
namespace {

// The added route hands back the record of whoever the hub takes the session for, so a token can
// be checked against its member from outside.
class RestaurantFixture : public testing::RestaurantTest {
protected:
    void add_routes(RouteTable& table) override {
        table.add({.method = Method::get, .path = "/test/me",
                   .handler = own_run([](Request& rq, store::Db) { return json_answer(staff_of(rq).record()); }),
                   .identity = Identity::staff});
    }
};

TEST_F(RestaurantFixture, MembersAreSignedInAndDevicesPaired) {
    using core::staff::Role;
    for (auto role : {Role::owner, Role::manager, Role::cashier, Role::waiter, Role::kitchen}) {
        const auto& m = member(role);
        auto r = get("/test/me", m.session());
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["id"], m.id);
        EXPECT_EQ(r.json()["role"], core::json::enum_text(role));
        // Only the PIN's length is compared here: the waiter's "44444" must be stored with length
        // 5, the kitchen's "555555" with 6.
        EXPECT_EQ(scalar("SELECT pin_length FROM staff WHERE id = '" + m.id + "'"), std::to_string(m.pin.size()));
    }
    EXPECT_EQ(count("location"), 1);
    EXPECT_EQ(count("staff_session"), 5);
    for (const auto* d : {&register_device, &kds_device, &table_device}) {
        // The device row holds a hash, so the clear token in Paired is hashed before the
        // comparison.
        EXPECT_EQ(scalar("SELECT token_hash FROM device WHERE id = '" + d->id + "'"),
                  net::hash_token(d->token));
    }

    // A request without a session must leave no trace: seq and snapshot are taken before it, so
    // rows, events and audit entries from it would all show.
    const auto seq = last_seq();
    const auto before = snapshot();
    EXPECT_EQ(get("/test/me").status, 401u);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(events_since(seq).empty());
    EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace tavlo::hub
