// The kitchen tickets of a scheduled online pre-order that the online plugin
// sends on its own at its kitchen time, through the hub's print hook.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "loopback_printer.hpp"
#include "tavlo/hub/printing_sent.hpp"
#include "tavlo/plugins/registry.hpp"

namespace tavlo::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;


// Adds nothing to the restaurant fixture but a suite name of its own.
class ScheduledSend : public testing::RestaurantTest {};

TEST_F(ScheduledSend, ADueScheduledPreOrderPrintsItsKitchenTicket) {
    testing::LoopbackPrinter printer;
    add_product("pozole", "Pozole", 1000);
    // The product is added without naming a station, so its ticket has to find this printer
    // through the fallback station.
    add_printer("kp", "Kitchen", printer.address(), false, false, fallback_station_id);
    auto made = post("/orders", json{{"type", "takeout"}, {"lines", {{{"productId", "pozole"}, {"quantity", 2}}}}}.dump(),
                     cashier.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string order = made.json()["id"];
    // Accepted earlier for a pickup whose kitchen time has come.
    exec("INSERT INTO plugin_tavlo_online_order (id, number, status, customer_name, customer_phone, customer_email, "
         "lines, total_cents, order_id, placed_at, received_at, updated_at, kitchen_at) VALUES ('pre', 57, "
         "'accepted', 'Lupe', '555', 'l@example.com', '[]', 2000, ?, 0, 0, 0, 0)",
         order);
    // The row may exist already, so a conflict just switches the plugin on.
    exec("INSERT INTO plugin (id, enabled, installed_at, updated_at) VALUES ('tavlo_online', 1, 0, 0) "
         "ON CONFLICT (id) DO UPDATE SET enabled = 1;");

    // The plugins as the hub builds them, on executors of this test.
    asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do yet. The context needs a thread
    // of its own because the test thread blocks on the future below.
    auto work = asio::make_work_guard(io);
    asio::thread_pool pool(1);
    std::thread runner([&] { io.run(); });
    {
        // The print hook works on the pool, not on the thread that runs the plugins.
        plugins::Runtime rt{.io = io.get_executor(),
                            .blocking = pool.get_executor(),
                            .print_sent = printing::sent_printer(store(), pool.get_executor())};
        auto registry = plugins::Registry::builtin(rt, dir());
        ASSERT_TRUE(registry) << registry.error().to_string();
        // The order's kitchen_at is 0, the start of the epoch, so one tick finds it due. Waiting
        // on the future brings any exception back to this thread.
        auto ticked = asio::co_spawn(io, registry->tick(store()), asio::use_future).get();
        ASSERT_TRUE(ticked) << ticked.error().to_string();
    }
    // The registry is gone by now, while its executors still run. Dropping the guard lets run()
    // return once its remaining work is done, so the thread can be joined, and the pool after it.
    work.reset();
    runner.join();
    pool.join();

    auto docs = printer.documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("Pozole"), std::string::npos);
    // One row, not two: the two pozoles are a single line with quantity 2.
    EXPECT_EQ(scalar("SELECT count(*) FROM order_item WHERE order_id = '" + order + "' AND sent_at IS NOT NULL"), "1");
    EXPECT_NE(scalar("SELECT kitchen_sent_at FROM plugin_tavlo_online_order WHERE id = 'pre'"), "NULL");
}

}  // namespace
}  // namespace tavlo::hub
