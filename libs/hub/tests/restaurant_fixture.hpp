#pragma once

// A set-up restaurant for route tests: the hub of HubTest with a location,
// staff of every role signed in, and paired devices.
//
//   class Ingredients : public tavlo::hub::testing::RestaurantTest {};
//   TEST_F(Ingredients, ManagerCreates) {
//       const auto seq = last_seq();
//       const auto before = snapshot();
//       auto refused = post("/ingredients", R"({"name":""})", cashier.session());
//       EXPECT_EQ(refused.status, 403u);
//       EXPECT_EQ(snapshot(), before);                       // a refusal writes nothing
//       auto r = post("/ingredients", R"({"name":"Flour"})", manager.session());
//       EXPECT_EQ(events_since(seq).back().type, "ingredient.created");
//   }
//
// What SetUp() leaves in place (all through the store's own functions):
// - the location "Casa Tavlo" (USD, 2 digits, UTC, "en", prices without tax)
//   with one default tax rate "IVA" 16 % (tax_rate_id) and the fallback work
//   area (fallback_station_id);
// - owner, manager, cashier, waiter and kitchen, one member each, active,
//   with the PINs "1111", "2222", "3333", "44444" and "555555" (in that
//   order, also in their Member record), no work area, and one open session
//   each: member.session() is the header to pass;
// - a paired register, kitchen screen and table tablet with known tokens.
//
// Requests: get/post/call go out as the hub's own window (HubTest); a POST
// gets a fresh "idempotency-key" unless the headers carry one. A paired
// device's requests go through device_call(): over TLS to the network
// listener with the device's bearer token, a POST with a fresh key too.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lan_fixture.hpp"
#include "tavlo/core/device.hpp"
#include "tavlo/core/staff.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::hub::testing {

// One staff member of the restaurant, with the PIN in the clear and the
// token of one open session.
struct Member {
    std::string id{};
    std::string name{};
    core::staff::Role role = core::staff::Role::cashier;
    std::string pin{};
    std::string token{};

    // {"x-staff-session", token}
    Headers session() const { return {{"x-staff-session", token}}; }
};

// One paired device with its bearer token in the clear.
struct Paired {
    std::string id{};
    std::string name{};
    core::device::DeviceKind kind = core::device::DeviceKind::register_;
    std::string token{};
};

// One audit_log row as stored, details as their stored text.
struct AuditRow {
    std::string action;
    std::optional<std::string> staff_id;
    std::optional<std::string> approved_by;
    std::optional<std::string> entity;
    std::optional<std::string> entity_id;
    std::string details;
};

// Every row of every table, each row as text, rows sorted: equal snapshots
// mean nothing was written (a device's last seen time and address are left out).
using Snapshot = std::map<std::string, std::vector<std::string>>;

class RestaurantTest : public LanHubTest {
protected:
    void SetUp() override;

    // The window's requests; a POST without "idempotency-key" gets a new one.
    Reply post(const std::string& path, const std::string& json, const Headers& headers = {});
    Reply call(Method method, const std::string& path, const std::optional<std::string>& json = std::nullopt,
               const Headers& headers = {});
    using HubTest::get;

    // A request of a paired device, under /api/v1.
    Reply device_call(const Paired& device, Method method, const std::string& path,
                      const std::optional<std::string>& json = std::nullopt, const Headers& headers = {});

    // The member of a role.
    const Member& member(core::staff::Role role) const;
    // Opens one more session for the member through the store; its token.
    std::string open_session(const Member& m);

    // ------------------------------------------------------------ looking into the store

    // Runs statements that must succeed (a test's own rows); with values,
    // one statement with the values bound.
    void exec(const std::string& sql);
    using LanHubTest::exec;
    // The first column of the first row as text; "NULL" for NULL, none for no row.
    std::optional<std::string> scalar(const std::string& sql);
    std::int64_t count(const std::string& table, const std::string& where = "");
    Snapshot snapshot(const std::vector<std::string>& except = {"idempotency"});
    // The highest event seq, and the events after a seq in order.
    std::int64_t last_seq();
    std::vector<store::events::Event> events_since(std::int64_t seq);
    // Audit rows in the order they were written.
    std::vector<AuditRow> audit_rows();

    // ------------------------------------------------------------ a test's own rows

    // Stores a setting through the store, replacing any earlier value.
    void setting(const std::string& key, const nlohmann::json& value);
    // A product with a known id in the category "cat" (made on first use),
    // at the default tax rate unless `taxed` is false.
    void add_product(const std::string& id, const std::string& name, std::int64_t price_cents, bool taxed = true,
                     std::int64_t sort = 0);
    // A network printer with a known id; printing for `station` when one is given.
    void add_printer(const std::string& id, const std::string& name, const std::string& address, bool receipt = false,
                     bool drawer = false, const std::string& station = "");

    // ------------------------------------------------------------ a menu

    // Soup (1000, 500 g of flour each from the 1000 g on hand) and tea (300,
    // no recipe) in category "cat", both at the default tax rate.
    void soup_and_tea();

    std::string location_id;
    std::string tax_rate_id;
    std::string fallback_station_id;
    Member owner, manager, cashier, waiter, kitchen;
    Paired register_device, kds_device, table_device;
};

}  // namespace tavlo::hub::testing
