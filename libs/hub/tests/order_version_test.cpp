// An order's version: every change raises it, every answer that returns the
// order carries it as the ETag, and a write with If-Match is made only on
// that version (412 "order_changed" with the order as it stands, nothing
// written, otherwise).

#include <gtest/gtest.h>

#include <barrier>
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Headers;
using testing::Reply;

class OrderVersion : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        if (HasFatalFailure()) return;
        soup_and_tea();
        exec("INSERT INTO shift (id, number, opening_float_cents, opened_at) VALUES ('sh', 1, 0, 1)");
    }

    static json lines(int soups, int teas) {
        json l = json::array();
        if (soups) l.push_back({{"productId", "soup"}, {"quantity", soups}});
        if (teas) l.push_back({{"productId", "tea"}, {"quantity", teas}});
        return l;
    }
    // A takeout order with a tea sent and a tea unsent (tea uses no stock).
    json order_with_sent() {
        auto made = post("/orders", json{{"type", "takeout"}, {"lines", lines(0, 1)}}.dump(), manager.session());
        EXPECT_EQ(made.status, 201u) << made.body;
        const std::string id = made.json()["id"];
        EXPECT_EQ(post("/orders/" + id + "/send", "{}", manager.session()).status, 200u);
        json now = get_order(id).json();
        json keep = json::array();
        for (const auto& i : now["items"]) keep.push_back(kept(i));
        keep.push_back({{"productId", "tea"}, {"quantity", 1}});
        auto put = call(Method::put, "/orders/" + id, json{{"type", "takeout"}, {"lines", keep}}.dump(),
                        manager.session());
        EXPECT_EQ(put.status, 200u) << put.body;
        return put.json();
    }
    Reply get_order(const std::string& id) { return get("/orders/" + id, manager.session()); }
    static Headers with(Headers h, const std::string& name, const std::string& value) {
        h.emplace_back(name, value);
        return h;
    }
    static std::string tag(const json& order) { return "\"" + std::to_string(order["revision"].get<std::int64_t>()) + "\""; }
    // A line of the order named to keep it.
    static json kept(const json& item) {
        return {{"itemId", item["id"]}, {"productId", item["productId"]}, {"quantity", item["quantity"]}};
    }
    static json sent_line(const json& order) {
        for (const auto& i : order["items"])
            if (!i["sentAt"].is_null()) return kept(i);
        return {};
    }
    static std::string sent_item(const json& order) {
        for (const auto& i : order["items"])
            if (!i["sentAt"].is_null()) return i["id"];
        return {};
    }
};

TEST_F(OrderVersion, EveryChangeRaisesItAndEveryAnswerCarriesIt) {
    auto made = post("/orders", json{{"type", "takeout"}, {"lines", lines(1, 0)}}.dump(), manager.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    const json created = made.json();
    const std::string id = created["id"];
    EXPECT_EQ(made.header("etag"), tag(created));
    auto read = get_order(id);
    EXPECT_EQ(read.header("etag"), tag(created));
    EXPECT_EQ(read.json(), created);

    std::int64_t last = created["revision"];
    const auto rose = [&](const Reply& r, const json& order, const char* what) {
        SCOPED_TRACE(what);
        EXPECT_LT(r.status, 300u) << r.body;
        EXPECT_GT(order["revision"].get<std::int64_t>(), last);
        EXPECT_EQ(r.header("etag"), tag(order));
        EXPECT_EQ(get_order(id).header("etag"), tag(order));
        last = order["revision"];
    };
    auto sent = post("/orders/" + id + "/send", "{}", manager.session());
    rose(sent, sent.json()["order"], "send");
    json keep = json::array({sent_line(sent.json()["order"]), {{"productId", "tea"}, {"quantity", 2}}});
    auto put = call(Method::put, "/orders/" + id, json{{"type", "takeout"}, {"lines", keep}}.dump(), manager.session());
    rose(put, put.json(), "update");
    auto discounted = post("/orders/" + id + "/discounts",
                           json{{"kind", "percent"}, {"value", 1000}, {"reason", "regular"}}.dump(), manager.session());
    rose(discounted, discounted.json(), "discount");
    auto voided = post("/orders/" + id + "/items/" + sent_item(put.json()) + "/void",
                       json{{"reason", "mistake"}, {"wasMade", false}}.dump(), manager.session());
    rose(voided, voided.json(), "void item");
    // a change no answer returns (the kitchen's bump) raises it too
    exec("UPDATE order_item SET kitchen_status = 'ready' WHERE order_id = ?", id);
    EXPECT_GT(get_order(id).json()["revision"].get<std::int64_t>(), last);
    last = get_order(id).json()["revision"];
    auto paid = post("/orders/" + id + "/payments", json{{"method", "card"}, {"amountCents", 100}}.dump(),
                     manager.session());
    rose(paid, paid.json()["order"], "payment");
    auto refunded = post("/payments/" + paid.json()["payment"]["id"].get<std::string>() + "/refunds",
                         json{{"amountCents", 100}, {"reason", "mistake"}}.dump(), manager.session());
    rose(refunded, refunded.json()["order"], "refund");
}

// Every row with the order's version rule, swept over the route table: a
// write on an older version is refused by the trip and writes nothing, on the
// version as it stands it is made, and the document says so on exactly
// those rows. A new row with the rule needs its body here.
TEST_F(OrderVersion, EveryRowWithTheVersionRuleRefusesAnOlderVersionAndWritesNothing) {
    const std::map<std::string, std::function<json(const json& order)>> bodies{
        {"updateOrder",
         [&](const json& o) {
             return json{{"type", "takeout"},
                         {"lines", json::array({sent_line(o), {{"productId", "tea"}, {"quantity", 3}}})}};
         }},
        {"sendOrder", [](const json&) { return json::object(); }},
        {"discountOrder", [](const json&) { return json{{"kind", "fixed"}, {"value", 100}, {"reason", "regular"}}; }},
        {"voidItem", [](const json&) { return json{{"reason", "mistake"}, {"wasMade", true}}; }},
        {"voidOrder", [](const json&) { return json{{"reason", "mistake"}, {"wasMade", true}}; }},
        {"payOrder", [](const json&) { return json{{"method", "card"}}; }},
    };
    const json doc = get("/openapi.json").json();
    const RouteTable table = routes::table();
    std::vector<std::string> swept;
    for (const Route& row : table.rows()) {
        if (!row.operation || row.is_public()) continue;
        const std::string& op = row.operation->id;
        std::string method(to_string(row.method));
        std::ranges::transform(method, method.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const json& documented = doc["paths"][row.path][method];
        bool names_if_match = false;
        for (const auto& p : documented.value("parameters", json::array()))
            if (p["name"] == "If-Match") {
                names_if_match = true;
                EXPECT_EQ(p["schema"], json({{"type", "string"}})) << op;
                EXPECT_EQ(p["required"], false) << op;
            }
        const bool versioned = row.version == Version::order;
        EXPECT_EQ(names_if_match, versioned) << op;
        EXPECT_EQ(documented["responses"].contains("412"), versioned) << op;
        if (!versioned) continue;
        SCOPED_TRACE(op);
        swept.push_back(op);
        const auto body = bodies.find(op);
        ASSERT_NE(body, bodies.end()) << "no body for " << op;
        const auto write = [&](const json& o, const Headers& h) {
            std::string path = row.path;
            path.replace(path.find("{id}"), 4, o["id"].get<std::string>());
            if (const auto at = path.find("{itemId}"); at != std::string::npos) path.replace(at, 8, sent_item(o));
            return call(row.method, path, body->second(o).dump(), h);
        };
        const json seen = order_with_sent();
        const std::string id = seen["id"];
        // another screen's change came first
        exec("UPDATE orders SET notes = 'window' WHERE id = ?", id);
        const auto now = get_order(id);
        const auto before = snapshot();
        for (const std::string& old : {tag(seen), "W/" + tag(now.json()), "\"x\", " + tag(seen)}) {
            auto r = write(seen, with(manager.session(), "if-match", old));
            EXPECT_EQ(r.status, 412u) << old << " " << r.body;
            EXPECT_EQ(r.json()["error"]["code"], "order_changed");
            EXPECT_EQ(r.json()["error"]["details"]["order"], now.json());
            EXPECT_EQ(snapshot(), before) << old << " wrote something";
        }
        // on the version as it stands, or a list naming it, it is made
        auto done = write(now.json(), with(manager.session(), "if-match", "\"x\", " + now.header("etag")));
        EXPECT_LT(done.status, 300u) << done.body;
        EXPECT_NE(done.header("etag"), now.header("etag"));
    }
    EXPECT_EQ(swept.size(), bodies.size()) << ::testing::PrintToString(swept);
}

// The version comes after the row's permission: a role without it learns
// nothing of the order from a stale tag.
TEST_F(OrderVersion, ARoleWithoutThePermissionIsRefusedBeforeTheVersion) {
    const json seen = order_with_sent();
    const std::string id = seen["id"];
    exec("UPDATE orders SET notes = 'window' WHERE id = ?", id);
    const auto before = snapshot({"idempotency"});
    auto r = post("/orders/" + id + "/payments", json{{"method", "card"}}.dump(),
                  with(kitchen.session(), "if-match", tag(seen)));
    EXPECT_EQ(r.status, 403u) << r.body;
    EXPECT_EQ(snapshot({"idempotency"}), before);
}

TEST_F(OrderVersion, WithoutIfMatchOrWithAStarTheWriteIsMadeAsToday) {
    for (const auto& h : {manager.session(), with(manager.session(), "if-match", "*")}) {
        const json seen = order_with_sent();
        const std::string id = seen["id"];
        exec("UPDATE orders SET notes = 'window' WHERE id = ?", id);
        auto r = post("/orders/" + id + "/send", "{}", h);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.json()["sentItemIds"].size(), 1u);
    }
    // an unknown order answers the route's own 404 whatever the tag
    auto r = post("/orders/nope/send", "{}", with(manager.session(), "if-match", "\"1\""));
    EXPECT_EQ(r.status, 404u) << r.body;
}

// A whole-order write that sends a key is made once: its resend (the
// answer was lost) gets the first answer, made or refused, even once
// another screen changed the order since and whatever it names in If-Match.
TEST_F(OrderVersion, AKeyedWholeOrderWriteIsMadeOnceAndItsResendGetsTheFirstAnswer) {
    struct Case {
        const char* what;
        bool stale;     // another change came before the write
        bool if_match;  // the write names the version it saw
        unsigned status;
    };
    const std::vector<Case> cases{
        {"on the version it saw", false, true, 200u},
        {"on an older version", true, true, 412u},
        {"without If-Match", false, false, 200u},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const json seen = order_with_sent();
        const std::string id = seen["id"];
        if (c.stale) exec("UPDATE orders SET notes = 'window' WHERE id = ?", id);
        const std::string key = "put-" + std::to_string(++n);
        Headers h = with(manager.session(), "idempotency-key", key);
        if (c.if_match) h = with(h, "if-match", tag(seen));
        json keep = json::array({sent_line(seen), {{"productId", "tea"}, {"quantity", 3}}});
        const std::string body = json{{"type", "takeout"}, {"lines", keep}}.dump();
        const auto first = call(Method::put, "/orders/" + id, body, h);
        ASSERT_EQ(first.status, c.status) << first.body;
        EXPECT_FALSE(first.has_header("idempotent-replayed"));
        EXPECT_EQ(scalar("SELECT method || ' ' || path FROM idempotency WHERE key = '" + key + "'"),
                  "PUT /orders/" + id);

        // another screen changes the order; the resend is answered as the first, and writes nothing
        exec("UPDATE orders SET notes = 'other screen' WHERE id = ?", id);
        const auto before = snapshot();
        for (const auto& again : {h, with(with(manager.session(), "idempotency-key", key), "if-match",
                                          get_order(id).header("etag"))}) {
            const auto replayed = call(Method::put, "/orders/" + id, body, again);
            EXPECT_EQ(replayed.status, first.status) << replayed.body;
            EXPECT_EQ(replayed.body, first.body);
            EXPECT_EQ(replayed.header("idempotent-replayed"), "true");
            EXPECT_EQ(snapshot(), before) << "the resend ran again";
        }
        // without the key it is a request of its own, run as any
        const auto unkeyed = call(Method::put, "/orders/" + id, body,
                                  c.if_match ? with(manager.session(), "if-match", tag(seen)) : manager.session());
        EXPECT_EQ(unkeyed.status, c.if_match ? 412u : 200u) << unkeyed.body;
        EXPECT_FALSE(unkeyed.has_header("idempotent-replayed"));
    }
}

// The key of a whole-order write names that request: another body, order or
// method under it is refused, and so is a key no request could carry.
TEST_F(OrderVersion, AWholeOrderWriteKeyNamesOneRequest) {
    const json seen = order_with_sent();
    const std::string id = seen["id"];
    const json other = order_with_sent();
    const auto put = [&](const std::string& order, int teas, const Headers& h) {
        json keep = json::array({sent_line(order == id ? seen : other), {{"productId", "tea"}, {"quantity", teas}}});
        return call(Method::put, "/orders/" + order, json{{"type", "takeout"}, {"lines", keep}}.dump(), h);
    };
    const Headers h = with(manager.session(), "idempotency-key", "one-put");
    ASSERT_EQ(put(id, 2, h).status, 200u);
    struct Case {
        const char* what;
        std::function<Reply()> send;
    };
    const std::vector<Case> reused{
        {"another body", [&] { return put(id, 4, h); }},
        {"another order", [&] { return put(other["id"].get<std::string>(), 2, h); }},
        {"another method", [&] { return post("/orders/" + id + "/send", "{}", h); }},
    };
    const auto before = snapshot();
    for (const auto& c : reused) {
        SCOPED_TRACE(c.what);
        const auto r = c.send();
        EXPECT_EQ(r.status, 422u) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], "idempotency_key_reused");
    }
    for (const std::string& bad : {std::string(), std::string(129, 'k'), std::string("caf\xc3\xa9")}) {
        const auto r = put(id, 5, with(manager.session(), "idempotency-key", bad));
        EXPECT_EQ(r.status, 400u) << r.body;
        EXPECT_EQ(r.json()["error"]["code"], "missing_idempotency_key");
    }
    EXPECT_EQ(snapshot(), before);
}

// Two screens writing the version they both read at the same moment: one is
// made, the other is refused with the first one's lines in the order.
TEST_F(OrderVersion, OfTwoWritesOnOneVersionOnlyOneIsMade) {
    for (int round = 0; round < 10; ++round) {
        const json seen = order_with_sent();
        const std::string id = seen["id"];
        std::barrier start(2);
        Reply answers[2];
        std::vector<std::thread> screens;
        for (int s = 0; s < 2; ++s) {
            screens.emplace_back([&, s] {
                json keep = json::array({sent_line(seen), {{"productId", "tea"}, {"quantity", s + 2}}});
                const Headers h = with(manager.session(), "if-match", tag(seen));
                start.arrive_and_wait();
                answers[s] = call(Method::put, "/orders/" + id, json{{"type", "takeout"}, {"lines", keep}}.dump(), h);
            });
        }
        for (auto& t : screens) t.join();
        const int made = (answers[0].status == 200u) + (answers[1].status == 200u);
        ASSERT_EQ(made, 1) << answers[0].body << "\n" << answers[1].body;
        const Reply& refused = answers[0].status == 200u ? answers[1] : answers[0];
        const Reply& kept = answers[0].status == 200u ? answers[0] : answers[1];
        EXPECT_EQ(refused.status, 412u) << refused.body;
        EXPECT_EQ(refused.json()["error"]["details"]["order"], kept.json());
        EXPECT_EQ(get_order(id).json(), kept.json());
    }
}

}  // namespace
}  // namespace tavlo::hub
