// The online plugin's event handler (order reports, menu requests), its
// periodic tick and the menu push.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "online_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo_online/menu_sync.hpp"
#include "tavlo_online/reports.hpp"

namespace tavlo::plugins::test {
namespace {

using namespace tavlo_online;
using ::testing::HasSubstr;

// In milliseconds, like the store's timestamps.
constexpr std::int64_t kMinute = 60'000;

// Adds the steps these tests share: bringing an order into the store, appending events, and
// ticking. Appending an event sends nothing by itself; the plugin sees it at the next deliver().
class OnlineWork : public LinkedOnline {
protected:
    // A pre-order received and accepted for a pickup `ready_in` from now.
    std::string accepted(const std::string& id, std::int64_t ready_in) {
        auto in = core::json::from_value<store::online_orders::IncomingOrder>(guest_order(id)).value();
        // Receiving is committed before the order is accepted, as two separate transactions.
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
        EXPECT_TRUE(store::transact(store(), [&](store::Tx tx) { return store::online_orders::receive(tx, in); }));
        auto tx = store().begin();
        auto r = store::online_orders::accept(*tx, id, "s1", core::id::now_ms() + ready_in, false);
        if (!r) throw std::runtime_error(r.error().to_string());
        if (!tx->commit()) throw std::runtime_error("commit");
        // The id of the local order, not the service's: items and kitchen events go by this one,
        // request paths by the one passed in.
        return *r->order.order_id;
    }

    void event(const std::string& type, const std::string& entity, const std::string& entity_id, json payload) {
        // Only the event is written, with no change to an order or item, so a test makes such
        // changes itself beforehand.
        auto tx = store().begin();
        if (!store::events::append(*tx, type, entity, entity_id, std::move(payload))) throw std::runtime_error("append");
        if (!tx->commit()) throw std::runtime_error("commit");
    }

    std::expected<void, Error> tick() { return run(plugin->tick(*c)); }

    std::vector<std::string> bodies(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : service.requests("POST", path)) out.push_back(r.body);
        return out;
    }
};

// ---------------------------------------------------------------- reports

TEST_F(OnlineWork, AnAcceptedPreOrderIsReportedThenPreparingAndReady) {
    restaurant();
    link();
    service.reply("POST", "/api/hub/orders/pre-1/accept", answer(200));
    service.reply("POST", "/api/hub/orders/pre-1/status", answer(200));
    service.reply("POST", "/api/hub/orders/pre-2/reject", answer(409));
    // With pickup 90 minutes away the kitchen time still lies ahead, so accepting does not send
    // the items yet.
    const std::string order = accepted("pre-1", 90 * kMinute);
    // accepted() computed the time from its own clock reading, so the expected value is taken from
    // the row.
    const std::int64_t ready_at = std::stoll(query("SELECT ready_at FROM plugin_tavlo_online_order WHERE id = 'pre-1'")[0]);
    deliver();
    ASSERT_EQ(bodies("/api/hub/orders/pre-1/accept").size(), 1u);
    EXPECT_EQ(json::parse(bodies("/api/hub/orders/pre-1/accept")[0]),
              (json{{"readyAt", ready_at}, {"reason", nullptr}, {"status", "accepted"}}));
    EXPECT_TRUE(bodies("/api/hub/orders/pre-1/status").empty()) << "not in the kitchen yet";

    // A rejection the service has already closed: settled, the next event follows.
    auto in = core::json::from_value<store::online_orders::IncomingOrder>(guest_order("pre-2")).value();
    // Received but not accepted, so that it is still open to be rejected.
    ASSERT_TRUE(store::transact(store(), [&](store::Tx tx) { return store::online_orders::receive(tx, in); }));
    {
        auto tx = store().begin();
        ASSERT_TRUE(store::online_orders::reject(*tx, "pre-2", "Closed early", "s1"));
        ASSERT_TRUE(tx->commit());
    }
    // The service's own cancel is not answered.
    event("online_order.updated", "online_order", "pre-3", json{{"id", "pre-3"}, {"status", "cancelled"}});
    deliver();
    EXPECT_EQ(json::parse(service.requests("POST", "/api/hub/orders/pre-2/reject").at(0).body),
              (json{{"readyAt", nullptr}, {"reason", "Closed early"}, {"status", "rejected"}}));
    EXPECT_EQ(lines.count("tavlo online: order pre-2 was already settled in the cloud"), 1u);
    // No pre-3 was ever received; its status in the event's payload is enough for the plugin to
    // leave it alone.
    EXPECT_TRUE(service.requests("POST", "/api/hub/orders/pre-3/reject").empty());

    // Its kitchen time comes: the tick sends it, which is reported.
    exec("UPDATE plugin_tavlo_online_order SET kitchen_at = 0 WHERE id = 'pre-1'");
    // The tick only sends the items to the kitchen, which leaves an event; the report goes out
    // when that event is delivered. Hence both calls, in this order.
    ASSERT_TRUE(tick());
    deliver();
    EXPECT_EQ(bodies("/api/hub/orders/pre-1/status"), (std::vector<std::string>{R"({"status":"preparing"})"}));

    // Ready once every sent item is.
    const auto items = query("SELECT id FROM order_item WHERE order_id = '" + order + "' ORDER BY sort");
    ASSERT_EQ(items.size(), 2u);
    // One of two items is ready, so the event must bring no report: the count stays at one until
    // the second item follows.
    exec("UPDATE order_item SET kitchen_status = 'ready' WHERE id = '" + items[0] + "'");
    event("kitchen.item_status", "order", order, json::object());
    deliver();
    EXPECT_EQ(bodies("/api/hub/orders/pre-1/status").size(), 1u);
    exec("UPDATE order_item SET kitchen_status = 'ready' WHERE id = '" + items[1] + "'");
    // The payload is empty, so the plugin has to read the items' state from the store, and to find
    // pre-1 from the local order id.
    event("kitchen.item_status", "order", order, json::object());
    deliver();
    EXPECT_EQ(bodies("/api/hub/orders/pre-1/status"),
              (std::vector<std::string>{R"({"status":"preparing"})", R"({"status":"ready"})"}));
    for (const auto& r : service.requests("POST", "/api/hub/orders/pre-1/status"))
        EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kHubToken);
}

TEST_F(OnlineWork, NothingIsReportedWhileNotLinked) {
    restaurant();
    // Accepted before there is a link, so its event meets an unlinked hub.
    accepted("pre-1", 90 * kMinute);
    EXPECT_FALSE(kv("unsent_while_unlinked"));
    deliver();
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(kv("unsent_while_unlinked"), "1") << "kept, to be said when the hub is linked again";
    // The event was taken while the hub was unlinked, so linking does not bring it back.
    link();
    deliver();
    EXPECT_TRUE(service.requests().empty()) << "missed reports are not sent later";
}

// A refusal while the service is unwell or a proxy misbehaves is no answer
// about the order: the report is kept, holds back the next, and goes
// through once the service takes it. Only 404 and 409 settle it.
TEST_F(OnlineWork, AReportTheServiceDoesNotTakeIsKeptAndTheNextWaitsBehindIt) {
    restaurant();
    link();
    // `settled` marks the answers that close a report for good; after the others it has to be
    // tried again.
    struct Case {
        int status;
        bool settled;
    };
    const std::vector<Case> cases = {{400, false}, {403, false}, {410, false}, {422, false}, {500, false},
                                     {503, false}, {429, false}, {404, true},  {409, true}};
    // One registry serves all rounds, so each case begins where the last one left off.
    auto reg = registry();
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        // Two fresh ids per case, pre-1 and pre-2 up to pre-17 and pre-18, so that requests
        // counted by path belong to one case only.
        const std::string first = "pre-" + std::to_string(++n);
        const std::string second = "pre-" + std::to_string(++n);
        // Held by a shared pointer and captured by value, because the service keeps the handler
        // after this round of the loop has ended.
        auto calls = std::make_shared<std::atomic<int>>(0);
        service.on("POST", "/api/hub/orders/" + first + "/accept",
                   [calls, k](const Recorded&) { return ++*calls <= 2 ? answer(k.status) : answer(200); });
        service.reply("POST", "/api/hub/orders/" + second + "/accept", answer(200));
        accepted(first, 90 * kMinute);
        accepted(second, 90 * kMinute);
        // A status that does not settle fails twice and goes through at the third try. The loop
        // ends as soon as the second report is seen, and its limit keeps a stuck one from looping
        // forever.
        for (int i = 0; i < 4 && service.requests("POST", "/api/hub/orders/" + second + "/accept").empty(); ++i)
            ASSERT_TRUE(run(reg.deliver(store())));
        const auto tries = service.requests("POST", "/api/hub/orders/" + first + "/accept");
        const auto next = service.requests("POST", "/api/hub/orders/" + second + "/accept");
        ASSERT_EQ(next.size(), 1u) << "the next report goes once the first is through or settled";
        if (k.settled) {
            // The handler would have refused a second try too, so a single request shows that the
            // answer was taken as final.
            EXPECT_EQ(tries.size(), 1u);
        } else {
            ASSERT_EQ(tries.size(), 3u) << "tried until taken";
            EXPECT_GT(next[0].at, tries[2].at) << "held back until then";
        }
        // One more delivery with nothing new to send, to catch a report that is repeated.
        ASSERT_TRUE(run(reg.deliver(store())));
        EXPECT_EQ(service.requests("POST", "/api/hub/orders/" + first + "/accept").size(), tries.size())
            << "sent once it was taken, never again";
    }
    EXPECT_EQ(lines.count("tavlo online: the cloud refused"), 0u);
}

// 429 and 503 may say when to come back: no try comes sooner.
TEST_F(OnlineWork, ARetryAfterIsWaitedOut) {
    restaurant();
    link();
    std::atomic<int> calls = 0;
    service.on("POST", "/api/hub/orders/pre-1/accept", [&](const Recorded&) {
        if (++calls > 1) return answer(200);
        Reply busy = answer(429);
        // In seconds, and therefore ten times the fixture's first retry wait of 100 ms.
        busy.headers.push_back({"Retry-After", "1"});
        return busy;
    });
    accepted("pre-1", 90 * kMinute);
    auto reg = registry();
    // The bound lets a report that is never retried fail the count below instead of looping
    // forever.
    for (int i = 0; i < 6 && calls < 2; ++i) ASSERT_TRUE(run(reg.deliver(store())));
    auto tries = service.requests("POST", "/api/hub/orders/pre-1/accept");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_GE(tries[1].at - tries[0].at, 990ms) << "the first wait alone is 100 ms";
    // Back to zero once the report is through: no event is being retried any more.
    EXPECT_EQ(plugin->shared()->retry_seq, 0);
}

TEST_F(OnlineWork, AnUndeliveredReportIsRetriedWithGrowingWaits) {
    restaurant();
    link();
    std::atomic<int> calls = 0;
    service.on("POST", "/api/hub/orders/pre-1/accept",
               [&](const Recorded&) { return ++calls <= 3 ? answer(503) : answer(200); });
    accepted("pre-1", 90 * kMinute);
    auto reg = registry();
    // Each delivery makes one try. It succeeds even when the plugin fails on the event; the
    // failure shows only in the log.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(reg.deliver(store())));
    auto tries = service.requests("POST", "/api/hub/orders/pre-1/accept");
    ASSERT_EQ(tries.size(), 4u);
    // The wait doubles from retry_first up to retry_max: 100, 200, then 400 ms. Each bound is 5 ms
    // lower to allow for timing.
    EXPECT_GE(tries[1].at - tries[0].at, 95ms);
    EXPECT_GE(tries[2].at - tries[1].at, 195ms);
    EXPECT_GE(tries[3].at - tries[2].at, 395ms);
    EXPECT_EQ(lines.starting("plugin tavlo_online failed on event "), 3u);
    // Delivered: the cursor moved on, and the wait is forgotten.
    EXPECT_EQ(plugin->shared()->retry_seq, 0);
}

// ---------------------------------------------------------------- the tick

TEST_F(OnlineWork, TheTickSendsScheduledOrdersAtTheirTimeAndPrintsThem) {
    restaurant();
    const std::string soon = accepted("pre-1", 90 * kMinute);
    const std::string later = accepted("pre-2", 90 * kMinute);
    // The tick looks a little ahead: an order due in 50 seconds is sent now, one due in 90 seconds
    // is left for later.
    const std::int64_t now = core::id::now_ms();
    exec("UPDATE plugin_tavlo_online_order SET kitchen_at = " + std::to_string(now + 50'000) + " WHERE id = 'pre-1'");
    exec("UPDATE plugin_tavlo_online_order SET kitchen_at = " + std::to_string(now + 90'000) + " WHERE id = 'pre-2'");
    ASSERT_TRUE(tick()) << "not linked: the due orders only";
    EXPECT_TRUE(service.requests().empty());
    const auto sent = query("SELECT id FROM order_item WHERE order_id = '" + soon + "' AND sent_at IS NOT NULL ORDER BY sort");
    ASSERT_EQ(sent.size(), 2u);
    // One print for the order, naming its items in their sort order.
    EXPECT_EQ(prints(), (std::vector<Printed>{{soon, sent}}));
    EXPECT_TRUE(query("SELECT id FROM order_item WHERE order_id = '" + later + "' AND sent_at IS NOT NULL").empty());

    // pre-1 still has the same kitchen time, so only the record that it was sent keeps it from
    // going again.
    ASSERT_TRUE(tick());
    EXPECT_EQ(prints().size(), 1u) << "never sent twice";
}

TEST_F(OnlineWork, AClosedWorkAreaLeavesTheScheduledOrderDueAndIsWrittenOnce) {
    restaurant();
    const std::string order = accepted("pre-1", 90 * kMinute);
    exec("UPDATE plugin_tavlo_online_order SET kitchen_at = 0 WHERE id = 'pre-1'");
    // Only the cola is made at the bar, yet the whole order is held back: the taco must not be
    // printed alone.
    exec("UPDATE station SET is_open = 0 WHERE id = 'bar'");
    ASSERT_TRUE(tick());
    // The second tick tries again and fails the same way, but the reason is not logged a second
    // time.
    ASSERT_TRUE(tick());
    EXPECT_EQ(lines.count("tavlo online: scheduled order pre-1 not sent: Cola's work area is closed; trying again at "
                          "every tick"),
              1u);
    EXPECT_TRUE(prints().empty());
    // Still unset, which is what keeps the order due for the next tick.
    EXPECT_EQ(query("SELECT kitchen_sent_at FROM plugin_tavlo_online_order WHERE id = 'pre-1'"),
              (std::vector<std::string>{"NULL"}));

    exec("UPDATE station SET is_open = 1 WHERE id = 'bar'");
    // Once the bar is open, both items go to the kitchen together in one print.
    ASSERT_TRUE(tick());
    ASSERT_EQ(prints().size(), 1u);
    EXPECT_EQ(prints()[0].order_id, order);
    EXPECT_EQ(prints()[0].item_ids.size(), 2u);
}

TEST_F(OnlineWork, TheTickStartsTheChannelSendsTheHeartbeatAndPushesAPendingMenu) {
    restaurant();
    link();
    ASSERT_TRUE(tick());
    ASSERT_TRUE(socket_task());
    auto beats = service.requests("POST", "/api/hub/heartbeat");
    // At least one, because the channel sends a heartbeat of its own once connected, and that may
    // already have arrived.
    ASSERT_GE(beats.size(), 1u);
    EXPECT_EQ(beats[0].body, R"({"online":false})") << "the channel just started";
    EXPECT_EQ(service.requests("PUT", "/api/hub/menu").size(), 1u) << "pushed once after the start";
    EXPECT_FALSE(plugin->shared()->menu_requested.load());

    ASSERT_TRUE(eventually([&] { return plugin->shared()->online.load(); }));
    // The channel's heartbeat has to be in before the requests are counted. Arriving later, it
    // would make the next tick look as if it had sent two.
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/heartbeat", 2)) << "the channel's own";
    const std::size_t n = service.requests("POST", "/api/hub/heartbeat").size();
    ASSERT_TRUE(tick());
    beats = service.requests("POST", "/api/hub/heartbeat");
    ASSERT_EQ(beats.size(), n + 1);
    EXPECT_EQ(beats.back().body, R"({"online":true})");
    // No menu event came in between, so the second tick has no push to make.
    EXPECT_EQ(service.requests("PUT", "/api/hub/menu").size(), 1u) << "nothing wanted";
}

TEST_F(OnlineWork, AFailedMenuPushIsTheTicksFailureAndStaysWanted) {
    restaurant();
    link();
    // A 401 means the service no longer accepts the token, which the plugin reports as not
    // connected.
    service.reply("PUT", "/api/hub/menu", answer(401));
    auto r = tick();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::not_connected());
    // The request stays set after the failure, so the next tick pushes again without a new menu
    // event.
    EXPECT_TRUE(plugin->shared()->menu_requested.load());
    service.reply("PUT", "/api/hub/menu", answer(204, ""));
    ASSERT_TRUE(tick());
    EXPECT_FALSE(plugin->shared()->menu_requested.load());
}

// ---------------------------------------------------------------- the menu

TEST_F(OnlineWork, TenMenuEventsWithinTheDelayMakeOnePush) {
    restaurant();
    link();
    // Cleared so that a push can only come from the events below.
    plugin->shared()->menu_requested.store(false);
    const auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        append(1, "product");
        deliver();
    }
    // Neither entity belongs to the menu: the comparison is case-sensitive, and orders are not
    // part of it.
    append(1, "Product");
    append(1, "order");
    deliver();
    ASSERT_TRUE(service.wait_for("PUT", "/api/hub/menu"));
    // Longer than the 300 ms menu delay, so a second push scheduled by the later events would have
    // arrived by now.
    std::this_thread::sleep_for(500ms);
    auto puts = service.requests("PUT", "/api/hub/menu");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_GE(puts[0].at - first, 300ms);

    // Only the entity counts, byte for byte.
    const std::pair<std::string, bool> entities[] = {{"recipe", true},     {"product", true},   {"station", true},
                                                     {"category", true},   {"tax_rate", true},  {"location", true},
                                                     {"inventory", true},  {"ingredient", true}, {"Product", false},
                                                     {"order", false},     {"staff", false},    {"", false}};
    for (const auto& [entity, affects] : entities) {
        store::events::Event e;
        // Every other field keeps its default, which shows that the entity alone decides.
        e.entity = entity;
        EXPECT_EQ(menu_sync::affects_menu(e), affects) << entity;
    }
}

TEST_F(OnlineWork, APushNotLinkedStaysWanted) {
    // Cleared first, so that finding it set afterwards proves the push put it back.
    plugin->shared()->menu_requested.store(false);
    schedule_menu_push(plugin->shared(), *c);
    std::optional<Task> task;
    {
        std::lock_guard lock(plugin->shared()->menu_mutex);
        // Copied under the lock but awaited outside it, so that the wait cannot block anyone who
        // needs the mutex.
        task = plugin->shared()->menu_task;
    }
    ASSERT_TRUE(task);
    run(task->wait());
    EXPECT_TRUE(plugin->shared()->menu_requested.load());
    EXPECT_THAT(lines.all(), ::testing::IsEmpty());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(OnlineWork, TheMenuDocument) {
    restaurant();
    exec("UPDATE product SET available = 0 WHERE id = 'cola'");
    // Calls the push directly with a client built by hand, so no stored link is needed and no menu
    // delay applies.
    auto r = run(menu_sync::push(cloud::Cloud(plugin->shared()->client, service.base(), std::string(kHubToken)), *c));
    ASSERT_TRUE(r) << r.error().to_string();
    auto doc = json::parse(service.requests("PUT", "/api/hub/menu").at(0).body);
    // The flag arrives as a JSON boolean, although SQLite stores it as a number.
    EXPECT_EQ(doc["restaurant"], (json{{"currency", "MXN"}, {"currencyDigits", 2}, {"name", "Casa"},
                                       {"taxInclusive", false}, {"timezone", "UTC"}}));
    std::vector<std::string> keys;
    // nlohmann's json keeps its keys sorted, so the expected list is alphabetical whatever order
    // they were sent in.
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"categories", "products", "restaurant", "taxRates"}));
    ASSERT_EQ(doc["products"].size(), 2u);
    ASSERT_EQ(doc["categories"].size(), 1u);
    for (const auto& p : doc["products"]) {
        // Only the presence of each key is checked, so a product without a photo or a recipe still
        // has to send it, as null.
        for (const char* k : {"id", "categoryId", "name", "priceCents", "taxRateId", "sku", "barcode", "recipeId",
                              "stationId", "description", "available", "sort", "sizes", "ingredientOptions",
                              "choiceGroups", "photoVersion", "photoUrl", "tracksInventory"})
            EXPECT_TRUE(p.contains(k)) << k;
        if (p["id"] == "cola") {
            // An unavailable product stays in the document and is marked, not left out.
            EXPECT_EQ(p["available"], false);
        }
    }
    EXPECT_EQ(kv("photos_sent"), std::nullopt) << "nothing to remember, nothing written";
}

TEST_F(OnlineWork, PhotosAreUploadedOnceAndStaleOnesDeletedAPartialFailureKeepsWhatWasSent) {
    restaurant();
    // The sort values fix the upload order as taco, cola, elote, so the failure on cola falls
    // between a photo that was sent and one not yet tried.
    exec(R"sql(
        INSERT INTO product (id, category_id, name, price_cents, created_at, updated_at, sort) VALUES
            ('elote', 'food', 'Elote', 300, 0, 0, 3);
        UPDATE product SET sort = 1 WHERE id = 'taco';
        UPDATE product SET sort = 2 WHERE id = 'cola';
        UPDATE product SET photo_version = 4 WHERE id IN ('taco', 'cola', 'elote');
        INSERT INTO product_photo (product_id, content_type, data, width, height, updated_at) VALUES
            ('taco', 'image/jpeg', X'FFD8AA', 1, 1, 0), ('cola', 'image/jpeg', X'FFD8BB', 1, 1, 0),
            ('elote', 'image/jpeg', X'FFD8CC', 1, 1, 0);
    )sql");
    // Remembered from a product that no longer exists, which makes its photo stale.
    ASSERT_TRUE(run(c->kv_set("photos_sent", R"({"gone":2})")));
    service.reply("PUT", "/api/hub/photos/taco", answer(204, ""));
    service.reply("PUT", "/api/hub/photos/cola", answer(500));
    service.reply("PUT", "/api/hub/photos/elote", answer(204, ""));
    service.reply("DELETE", "/api/hub/photos/gone", answer(204, ""));
    const cloud::Cloud cl(plugin->shared()->client, service.base(), std::string(kHubToken));

    auto r = run(menu_sync::push(cl, *c));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().to_string(), HasSubstr("/api/hub/photos/cola answered 500"));
    // Taco is recorded although the push failed, so it is not sent again. "gone" is still there
    // because stale photos are deleted only after the uploads.
    EXPECT_EQ(kv("photos_sent"), R"({"gone":2,"taco":4})");
    auto taco = service.requests("PUT", "/api/hub/photos/taco").at(0);
    EXPECT_EQ(taco.target, "/api/hub/photos/taco?version=4");
    EXPECT_EQ(taco.headers["content-type"], "image/jpeg");
    EXPECT_EQ(taco.body, "\xFF\xD8\xAA");
    // The push ended at cola's failure, so neither the later upload nor the deletion was tried.
    EXPECT_TRUE(service.requests("PUT", "/api/hub/photos/elote").empty());
    EXPECT_TRUE(service.requests("DELETE", "/api/hub/photos/gone").empty());

    service.reply("PUT", "/api/hub/photos/cola", answer(204, ""));
    ASSERT_TRUE(run(menu_sync::push(cl, *c)));
    // The menu document goes out with every push, including the one that then failed on a photo.
    EXPECT_EQ(service.requests("PUT", "/api/hub/menu").size(), 2u);
    EXPECT_EQ(service.requests("PUT", "/api/hub/photos/taco").size(), 1u) << "remembered";
    EXPECT_EQ(service.requests("PUT", "/api/hub/photos/cola").size(), 2u);
    EXPECT_EQ(service.requests("PUT", "/api/hub/photos/elote").size(), 1u);
    EXPECT_EQ(service.requests("DELETE", "/api/hub/photos/gone").size(), 1u);
    EXPECT_EQ(kv("photos_sent"), R"({"cola":4,"elote":4,"taco":4})");

    // A new version goes up again; a product that lost its photo is deleted.
    exec("UPDATE product SET photo_version = 5 WHERE id = 'taco'; UPDATE product SET photo_version = NULL WHERE id = 'cola'");
    service.reply("DELETE", "/api/hub/photos/cola", answer(204, ""));
    // Taco's version no longer matches the remembered 4, so it is uploaded; elote's still does, so
    // it is skipped. Cola's photo row still exists, but without a version the photo counts as
    // gone.
    ASSERT_TRUE(run(menu_sync::push(cl, *c)));
    EXPECT_EQ(service.requests("PUT", "/api/hub/photos/taco").back().target, "/api/hub/photos/taco?version=5");
    EXPECT_EQ(service.requests("DELETE", "/api/hub/photos/cola").size(), 1u);
    EXPECT_EQ(kv("photos_sent"), R"({"elote":4,"taco":5})");

    // A remembered value that cannot be read counts as none.
    ASSERT_TRUE(run(c->kv_set("photos_sent", R"({"taco":"5"})")));
    // The version is a string instead of a number, so the whole entry is dropped, not just taco's
    // part, and elote goes up again too.
    ASSERT_TRUE(run(menu_sync::push(cl, *c)));
    EXPECT_EQ(service.requests("PUT", "/api/hub/photos/elote").size(), 2u);
    EXPECT_EQ(kv("photos_sent"), R"({"elote":4,"taco":5})");
}

TEST_F(OnlineWork, ResyncThroughTheChannelUploadsEveryPhotoAgain) {
    restaurant();
    exec(R"sql(
        UPDATE product SET photo_version = 1 WHERE id = 'taco';
        INSERT INTO product_photo (product_id, content_type, data, width, height, updated_at) VALUES
            ('taco', 'image/jpeg', X'FFD8', 1, 1, 0);
    )sql");
    link();
    // Matches the product's version, so an ordinary push would skip this photo. The upload below
    // can only follow from the resync.
    ASSERT_TRUE(run(c->kv_set("photos_sent", R"({"taco":1})")));
    // Cleared so that the one menu push counted below comes from the resync message.
    plugin->shared()->menu_requested.store(false);
    acks({"r1"});
    service.reply("PUT", "/api/hub/photos/taco", answer(204, ""));
    connect();
    push.message(kChannel, json{{"id", "r1"}, {"type", "menu.resync"}});
    ASSERT_TRUE(service.wait_for("POST", "/api/hub/inbox/r1/ack"));
    ASSERT_TRUE(service.wait_for("PUT", "/api/hub/photos/taco"));
    EXPECT_EQ(service.requests("PUT", "/api/hub/menu").size(), 1u);
    // The entry is written after the upload has been answered, so it may lag behind the request
    // seen above.
    EXPECT_TRUE(eventually([&] { return kv("photos_sent") == std::optional<std::string>(R"({"taco":1})"); }));
}

TEST_F(OnlineWork, NoLocationNoPush) {
    // restaurant() was not called, so there is no location row to describe; the push has to end
    // before its first request.
    auto r = run(menu_sync::push(cloud::Cloud(plugin->shared()->client, service.base(), std::string(kHubToken)), *c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::other("the restaurant isn't set up yet"));
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace tavlo::plugins::test
