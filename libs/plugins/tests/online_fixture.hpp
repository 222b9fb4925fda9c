/*
 * Sets up what the online plugin's tests run against: a fake HTTP service, a fake push server, a
 * plugin pointed at both, and a print hook that records instead of printing. The constructor
 * shortens the plugin's waits and gives default answers. A test then calls link() to store a link
 * and, if it needs the channel, connect(), which works only on a linked hub. Events go through
 * deliver() to the plugin, whose requests the service records. Background tasks share this state,
 * so the destructor waits for them first.
 */
#pragma once

// A linked online plugin against the fake service and the fake push server,
// with its waits shortened.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_service.hpp"
#include "fixture.hpp"
#include "tavlo/store/testing/online_restaurant.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/plugin.hpp"
#include "tavlo_online/socket.hpp"
#include "tavlo/store/testing/test_util.hpp"

namespace tavlo::plugins::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr const char* kHubToken = "hub-secret-token-5f2c";
inline constexpr const char* kChannel = "private-hub.7";

// The guest's order as the service sends it under "order".
inline json guest_order(const std::string& id, std::int64_t number = 57) {
    // The product ids are those restaurant() creates. Each line becomes one order item whatever
    // its quantity, so an accepted order holds two.
    return json{{"id", id},
                {"number", number},
                {"customer", {{"name", "Lupe"}, {"phone", "555-0101"}, {"email", "lupe@example.com"}}},
                {"lines", json::array({{{"productId", "taco"}, {"quantity", 2}, {"name", "Taco"}},
                                       {{"productId", "cola"}, {"quantity", 1}, {"name", "Cola"}}})},
                {"totalCents", 1200}};
}

// The message and the order inside it have separate ids: acknowledgements go by the first, order
// reports by the second.
inline json placed(const std::string& message_id, const std::string& order_id) {
    return json{{"id", message_id}, {"type", "order.placed"}, {"payload", {{"order", guest_order(order_id)}}}};
}

class LinkedOnline : public Harness {
protected:
    // Members are destroyed in reverse order, so both fakes outlive the plugin that talks to them.
    FakeService service;
    FakePush push;
    std::shared_ptr<tavlo_online::TavloOnline> plugin;
    std::optional<Ctx> c;

    struct Printed {
        std::string order_id;
        std::vector<std::string> item_ids;
        bool operator==(const Printed&) const = default;
    };
    // Mutable so that the const prints() can lock it.
    mutable std::mutex printed_mutex;
    std::vector<Printed> printed;

    LinkedOnline() {
        set_enabled("tavlo_online", true);
        Runtime rt = runtime();
        // The lambda is no coroutine itself: record_print takes everything by value, so nothing
        // depends on the lambda's captures once it is suspended.
        rt.print_sent = [this](std::string order_id, std::vector<std::string> ids) -> asio::awaitable<void> {
            return record_print(this, std::move(order_id), std::move(ids));
        };
        auto made = tavlo_online::TavloOnline::make(rt, service.base(), dir.path());
        // Throws because gtest's ASSERT macros cannot be used in a constructor.
        if (!made) throw std::runtime_error(made.error().to_string());
        plugin = *made;
        // Tests measure against these values: retries wait 100, 200, then 400 ms, and a menu push
        // comes no sooner than 300 ms after its event.
        auto& t = plugin->shared()->timing;
        t.menu_delay = 300ms;
        t.backoff_first = 100ms;
        t.backoff_max = 400ms;
        t.backoff_reset = 1000ms;
        t.ping_unit = 20ms;
        t.offline_notice = 500ms;
        t.retry_first = 100ms;
        t.retry_max = 400ms;
        c.emplace(ctx("tavlo_online"));

        // Defaults only: a later reply for the same path replaces them, as the failed menu push
        // test does.
        service.reply("POST", "/api/broadcasting/auth", answer(200, R"({"auth":"k:signature"})"));
        service.reply("GET", "/api/hub/inbox", answer(200, R"({"messages":[]})"));
        service.reply("POST", "/api/hub/heartbeat", answer(204, ""));
        service.reply("PUT", "/api/hub/menu", answer(204, ""));
    }

    ~LinkedOnline() override { stop(); }

    static asio::awaitable<void> record_print(LinkedOnline* self, std::string order_id, std::vector<std::string> ids) {
        std::lock_guard lock(self->printed_mutex);
        self->printed.push_back({std::move(order_id), std::move(ids)});
        co_return;
    }

    std::vector<Printed> prints() const {
        std::lock_guard lock(printed_mutex);
        return printed;
    }

    void stop() { run(tavlo_online::wait_all(tavlo_online::stop_tasks(*plugin->shared()))); }

    tavlo_online::Link link_settings(const std::string& scheme = "https", const std::string& host = "127.0.0.1") {
        return tavlo_online::Link{service.base(), {7, "Casa"}, kChannel, {"app-key", host, push.port(), scheme}};
    }

    void link(tavlo_online::Link l) {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(run(tavlo_online::store_link(*c, plugin->shared(), std::move(l), kHubToken)));
    }
    void link() { link(link_settings()); }

    // Acknowledgements are answered 204 for these message ids.
    void acks(std::initializer_list<std::string> ids) {
        for (const auto& id : ids) service.reply("POST", "/api/hub/inbox/" + id + "/ack", answer(204, ""));
    }

    std::optional<std::string> kv(const std::string& key) { return run(c->kv_get(key)).value(); }

    std::optional<Task> socket_task() {
        std::lock_guard lock(plugin->shared()->socket_mutex);
        return plugin->shared()->socket_task;
    }

    // Starts the channel and waits for its subscription.
    void connect() {
        tavlo_online::ensure_socket(plugin->shared(), *c);
        // The server sees the subscription before the plugin marks itself online, so both are
        // waited for.
        ASSERT_TRUE(push.wait_frames("pusher:subscribe", 1));
        ASSERT_TRUE(eventually([&] { return plugin->shared()->online.load(); }));
    }

    // deliver() builds a new registry each time, yet events already taken are not repeated.
    Registry registry() { return Registry({plugin}, runtime()); }
    void deliver() {
        auto r = run(registry().deliver(store()));
        ASSERT_TRUE(r) << r.error().to_string();
    }

    std::vector<std::string> query(const std::string& sql) {
        auto conn = store().pool().acquire();
        if (!conn) throw std::runtime_error(conn.error().to_string());
        // A NULL column comes back as the text "NULL".
        return store::test::rows(**conn, sql);
    }

    // A restaurant with a kitchen, a bar, a taco and a cola.
    void restaurant() { exec(store::test::kOnlineRestaurant); }
};

}  // namespace tavlo::plugins::test
