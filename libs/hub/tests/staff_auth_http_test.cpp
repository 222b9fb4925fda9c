// The staff identity as a client sees it: through the real router, over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "hub_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/staff.hpp"

namespace tavlo::hub {
namespace {

// Adds one route that demands both a staff identity and manage_menu, so the status tells which
// demand failed: 401 without a usable session, 403 when the role lacks the permission.
class StaffAuthHttp : public testing::HubTest {
protected:
    void add_routes(RouteTable& table) override {
        // The handler echoes the member the router established, so the 200 body shows who was
        // recognised and not merely that the request passed.
        table.add({.method = Method::get, .path = "/test/menu-admin",
                   .handler = own_run([](Request& rq, store::Db) {
                       return json_answer(staff_of(rq).record());
                   }),
                   .identity = Identity::staff,
                   .permission = Permission::manage_menu});
    }

    // A member with a live session; returns the session token.
    std::string signed_in(const std::string& role) {
        auto id = core::id::new_id();
        auto r = store::Db(store()).with([&](store::Connection& c) {
            return c.execute(
                "INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES (?, ?, 'x', ?, 1, 1)", id,
                "Member " + role, role);
        });
        EXPECT_TRUE(r);
        // The table gets the token's hash while the caller keeps the plain token for the header.
        // The session ends 43 200 000 ms, or 12 hours, from now.
        auto token = core::id::new_id();
        EXPECT_TRUE(store::transact(store(), [&](store::Tx tx) { return store::staff::create_session(tx, id, net::hash_token(token),
                                                 core::id::now_ms() + 43'200'000); }));
        return token;
    }
};

TEST_F(StaffAuthHttp, RefusalsAndTheSignedInMember) {
    auto none = get("/test/menu-admin");
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.body, R"({"error":{"code":"staff_session_required","message":"Sign in with your PIN first"}})");

    // Two bytes outside ASCII must give the same body as no header at all, so a client can't tell
    // a malformed token from a missing one.
    auto odd = get("/test/menu-admin", {{"x-staff-session", "abc\xc3\xa9"}});
    EXPECT_EQ(odd.status, 401u);
    EXPECT_EQ(odd.body, none.body);

    // The session itself is good here, so the refusal moves from 401 to 403 and names the missing
    // permission.
    auto cashier = get("/test/menu-admin", {{"x-staff-session", signed_in("cashier")}});
    EXPECT_EQ(cashier.status, 403u);
    EXPECT_EQ(cashier.body,
              R"({"error":{"code":"forbidden","details":{"permission":"manage_menu"},)"
              R"("message":"Your role doesn't allow this"}})");

    auto owner = get("/test/menu-admin", {{"x-staff-session", signed_in("owner")}});
    EXPECT_EQ(owner.status, 200u);
    EXPECT_EQ(owner.json()["name"], "Member owner");
    EXPECT_EQ(owner.json()["role"], "owner");
}

}  // namespace
}  // namespace tavlo::hub
