#include "tavlo/store/plugins.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::store {
namespace {

using nlohmann::json;
using test::exec;
using test::rows;
using test::TempDir;
using ::testing::ElementsAre;

class Plugins : public test::StoreTest {
protected:
    plugins::PluginRow enable(bool on) {
        auto tx = store.begin();
        auto row = plugins::set_enabled(*tx, "tavlo_online", on, std::nullopt);
        if (!row) throw std::runtime_error(row.error().to_string());
        tx->commit();
        return *row;
    }
};

TEST_F(Plugins, EnablingSetsTheCursorOnce) {
    {
        auto tx = store.begin();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(events::append(*tx, "x.y", "x", "1", json::object()));
        tx->commit();
    }
    EXPECT_FALSE(plugins::get(store, "tavlo_online").value());
    auto row = enable(true);
    EXPECT_TRUE(row.enabled);
    EXPECT_EQ(row.settings, json::object());
    EXPECT_EQ(plugins::cursor(store, "tavlo_online").value(), std::optional<std::int64_t>(3));
    auto log = events::since(store, 3, -1).value();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].type, "plugin.updated");
    EXPECT_EQ(log[0].payload, (json{{"enabled", true}, {"id", "tavlo_online"}}));

    EXPECT_FALSE(enable(false).enabled);
    EXPECT_TRUE(enable(true).enabled);
    EXPECT_EQ(plugins::cursor(store, "tavlo_online").value(), std::optional<std::int64_t>(3));
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::set_cursor(tx_, "tavlo_online", 9); }));
    EXPECT_EQ(plugins::cursor(store, "tavlo_online").value(), std::optional<std::int64_t>(9));
}

TEST_F(Plugins, EnsureListAndKeyValues) {
    {
        core::id::ScopedTestClock clock(100);
        ASSERT_TRUE(change([&](Tx tx_) { return plugins::kv_set(tx_, "zeta", "token", "a"); }));
    }
    core::id::ScopedTestClock clock(200);
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::kv_set(tx_, "zeta", "token", "b"); }));
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::ensure(tx_, "zeta"); }));
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::ensure(tx_, "alpha"); }));
    EXPECT_THAT(query("SELECT id, enabled, settings, installed_at, updated_at FROM plugin ORDER BY id"),
                ElementsAre("alpha|0|{}|200|200", "zeta|0|{}|100|100"));
    EXPECT_THAT(query("SELECT plugin_id, key, value FROM plugin_kv"), ElementsAre("zeta|token|b"));
    EXPECT_EQ(plugins::kv_get(store, "zeta", "token").value(), std::optional<std::string>("b"));
    EXPECT_FALSE(plugins::kv_get(store, "zeta", "other").value());
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::kv_delete(tx_, "zeta", "other"); }));
    ASSERT_TRUE(change([&](Tx tx_) { return plugins::kv_delete(tx_, "zeta", "token"); }));
    EXPECT_FALSE(plugins::kv_get(store, "zeta", "token").value());

    auto list = plugins::list(store).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "alpha");

    {
        auto conn = store.pool().acquire();
        exec(**conn, "PRAGMA ignore_check_constraints = ON; UPDATE plugin SET settings = '{' WHERE id = 'zeta';"
                     "PRAGMA ignore_check_constraints = OFF;");
    }
    auto bad = plugins::list(store);
    ASSERT_FALSE(bad);
    ASSERT_TRUE(bad.error().get<JsonError>());
    EXPECT_EQ(bad.error().get<JsonError>()->context, "plugin.settings");
}

}  // namespace
}  // namespace tavlo::store
