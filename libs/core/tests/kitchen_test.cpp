/*
 * Checks how kitchen tickets are sorted onto a board, and how tickets and status changes are
 * written, read, validated and published as schemas. Small builders fill items and tickets with
 * fixed values, so a test names just what it turns on. The board is worked out from a list of
 * tickets and a time passed in, which keeps these tests free of the real clock. A status change
 * goes through two steps, reading and then validation, and each refuses different things.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/kitchen.hpp"

using namespace tavlo::core;
using kitchen::ItemStatusInput;
using kitchen::KitchenItem;
using kitchen::KitchenStatus;
using kitchen::Ticket;
using validation::FieldError;

namespace {

KitchenItem item(KitchenStatus status, bool voided = false) {
    KitchenItem i;
    i.id = "i";
    i.name = "Taco";
    i.quantity = 1;
    i.status = status;
    i.voided = voided;
    return i;
}

Ticket ticket(std::string key, std::int64_t sent_at, std::string number, std::vector<KitchenItem> items,
              std::optional<std::int64_t> done_at = std::nullopt) {
    Ticket t;
    t.key = std::move(key);
    t.order_id = "o";
    t.number = std::move(number);
    t.sent_at = sent_at;
    t.items = std::move(items);
    t.done_at = done_at;
    return t;
}

// The single ready item is what makes this ticket inactive. doneAt is passed through as given, so
// a finished ticket without one can be built too.
Ticket done(std::string key, std::optional<std::int64_t> done_at) {
    return ticket(std::move(key), 0, "1", {item(KitchenStatus::ready)}, done_at);
}

// Keys come out in the order of the tickets, so one comparison checks both which tickets are there
// and how they are sorted.
std::vector<std::string> keys(const std::vector<Ticket>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.key);
    return out;
}

}  // namespace

TEST(KitchenTicket, IsActive) {
    using S = KitchenStatus;
    EXPECT_FALSE(ticket("t", 0, "1", {item(S::ready), item(S::ready)}).is_active());
    EXPECT_TRUE(ticket("t", 0, "1", {item(S::ready), item(S::preparing)}).is_active());
    // A voided item that isn't ready still keeps its ticket active, so a cancellation stays in
    // view until it is bumped. A ticket with no items is inactive.
    EXPECT_TRUE(ticket("t", 0, "1", {item(S::ready), item(S::new_, true)}).is_active());
    EXPECT_FALSE(ticket("t", 0, "1", {}).is_active());
}

TEST(KitchenBoard, OrdersAndCuts) {
    const std::int64_t now = 10'000'000;
    EXPECT_EQ(kitchen::board({}, now), kitchen::KitchenBoard{});

    // The tickets are given out of order. edge is exactly kRecallMs old and stays, while stale is
    // 1 older and goes. far-past has the smallest int64 as its doneAt, a value for which `now -
    // doneAt` would overflow.
    std::vector<Ticket> tickets = {
        ticket("a9", 5, "9", {item(KitchenStatus::new_)}),
        done("edge", now - kitchen::kRecallMs),
        ticket("a12", 5, "12", {item(KitchenStatus::preparing)}),
        done("stale", now - kitchen::kRecallMs - 1),
        ticket("early", 4, "99", {item(KitchenStatus::new_)}),
        done("future", now + 5),
        ticket("a12b", 5, "12", {item(KitchenStatus::new_)}),
        done("no-done-at", std::nullopt),
        done("far-past", std::numeric_limits<std::int64_t>::min()),
        ticket("empty", 1, "1", {}),  // no items and no doneAt: off the board
    };
    const auto b = kitchen::board(tickets, now);
    // Earliest sent comes first, then the number compared as text: a12 and a9 share sentAt 5, and
    // "12" sorts before "9" because '1' comes before '9'.
    EXPECT_EQ(keys(b.active), (std::vector<std::string>{"early", "a12", "a12b", "a9"}));
    // The latest doneAt comes first, and one that lies ahead of `now` is kept. A finished ticket
    // without a doneAt is on neither list.
    EXPECT_EQ(keys(b.done), (std::vector<std::string>{"future", "edge"}));
}

TEST(KitchenBoard, RecallKeepsTheLatestTwentyAndActiveIsNeverCut) {
    const std::int64_t now = 10'000'000;
    std::vector<Ticket> tickets;
    // 25 done tickets; d0 and d1 share the latest doneAt, d0 given first.
    for (int i = 0; i < 25; ++i) tickets.push_back(done("d" + std::to_string(i), now - (i < 2 ? 0 : i * 1000)));
    // All 300 share one key, so this also shows that the board doesn't merge tickets by key.
    for (int i = 0; i < 300; ++i) tickets.push_back(ticket("a", i, "1", {item(KitchenStatus::new_)}));
    const auto b = kitchen::board(tickets, now);
    EXPECT_EQ(b.active.size(), 300u);
    ASSERT_EQ(b.done.size(), 20u);
    EXPECT_EQ(b.done[0].key, "d0");
    EXPECT_EQ(b.done[1].key, "d1");
    // From d2 on, each ticket is 1000 older than the one before, so the twenty latest end at d19,
    // and d20 to d24 are cut.
    EXPECT_EQ(b.done[19].key, "d19");
}

TEST(KitchenTicket, WritesEveryKey) {
    Ticket t = ticket("o:-:5", 5, "7", {item(KitchenStatus::preparing)});
    t.items[0].modifiers = {"Grande"};
    t.items[0].ingredients = {order::QuotedIngredient{"ing", "Cebolla", recipe::Change::remove, 0}};
    // Optionals without a value are written as null and not left out, so a ticket has the same
    // keys whatever is set.
    EXPECT_EQ(json::write_json(t),
              R"({"key":"o:-:5","orderId":"o","number":"7","type":"dine_in","tableName":null,"customerName":null,)"
              R"("covers":null,"orderNotes":null,"stationId":null,"stationName":null,"sentAt":5,"added":false,)"
              R"("items":[{"id":"i","name":"Taco","quantity":1,"modifiers":["Grande"],"ingredients":[{"ingredientId":)"
              R"("ing","name":"Cebolla","change":"remove","priceCents":0}],"notes":null,"status":"preparing",)"
              R"("voided":false}],"doneAt":null})");
    EXPECT_EQ(json::write_json(kitchen::KitchenBoard{}), R"({"active":[],"done":[]})");
    EXPECT_EQ(json::to_value(KitchenStatus::new_), "new");
}

TEST(ItemStatus, ReadsAndValidates) {
    auto in = json::read_json<ItemStatusInput>(R"({"itemIds":["b","a","b","b"],"status":"ready","x":0})");
    ASSERT_TRUE(in.has_value()) << in.error().to_string();
    // Validation sorts the ids and drops repeats: b, a, b, b becomes a, b.
    EXPECT_EQ(ItemStatusInput::validate(*in), (ItemStatusInput{{"a", "b"}, KitchenStatus::ready}));
    EXPECT_EQ(json::read_json<ItemStatusInput>(R"([["a"],"new"])")->status, KitchenStatus::new_);

    struct Case {
        const char* text;
        const char* message;
    };
    // These fail while reading, before validate has a say. The size of the id list is a matter for
    // validate, tested further down.
    const Case refused[] = {
        {R"({"itemIds":["a"],"status":"Ready"})", "unknown variant `Ready`, expected one of `new`, `preparing`, `ready`"},
        {R"({"itemIds":["a"],"status":"done"})", "unknown variant `done`, expected one of `new`, `preparing`, `ready`"},
        {R"({"itemIds":["a"]})", "missing field `status`"},
        {R"({"status":"new"})", "missing field `itemIds`"},
        {R"({"itemIds":[],"itemIds":[],"status":"new"})", "duplicate field `itemIds`"},
        {R"([["a"]])", "invalid length 1, expected struct ItemStatusInput with 2 elements"},
    };
    for (const auto& c : refused) {
        auto r = json::read_json<ItemStatusInput>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }

    // Gives `copies` rounds of the same `distinct` ids, so the number of ids sent and the number
    // of different ones can be set apart.
    auto ids = [](std::size_t distinct, std::size_t copies) {
        std::vector<std::string> out;
        for (std::size_t c = 0; c < copies; ++c)
            for (std::size_t i = 0; i < distinct; ++i) out.push_back("id-" + std::to_string(i));
        return ItemStatusInput{out, KitchenStatus::ready};
    };
    EXPECT_EQ(ItemStatusInput::validate({}).error().errors(), (std::vector<FieldError>{{"itemIds", "required"}}));
    EXPECT_TRUE(ItemStatusInput::validate(ids(200, 1)).has_value());
    // The limit of 200 applies after repeats are dropped: 400 ids with 200 different ones pass,
    // while 201 different ones are too long.
    EXPECT_EQ(ItemStatusInput::validate(ids(200, 2))->item_ids.size(), 200u);
    EXPECT_EQ(ItemStatusInput::validate(ids(201, 1)).error().errors(), (std::vector<FieldError>{{"itemIds", "too_long"}}));
    EXPECT_EQ(ItemStatusInput::validate(ids(1, 3))->item_ids, std::vector<std::string>{"id-0"});
}

TEST(KitchenSchemas, Components) {
    json::SchemaRegistry reg;
    json::register_schema<kitchen::KitchenBoard>(reg);
    json::register_schema<ItemStatusInput>(reg);
    // Two roots are registered; the other names get there through the references inside them.
    for (const char* name : {"KitchenBoard", "Ticket", "OrderType", "KitchenItem", "QuotedIngredient", "Change",
                             "KitchenStatus", "ItemStatusInput"}) {
        EXPECT_TRUE(reg.contains(name)) << name;
    }
    EXPECT_EQ(reg.find("KitchenItem")->dump(),
              R"({"properties":{"id":{"type":"string"},"ingredients":{"description":"Sin / Extra changes.","items":)"
              R"({"$ref":"#/components/schemas/QuotedIngredient"},"type":"array"},"modifiers":{"description":)"
              R"("Chosen modifier names, e.g. \"Término medio\".","items":{"type":"string"},"type":"array"},)"
              R"("name":{"type":"string"},"notes":{"type":["string","null"]},"quantity":{"format":"int64",)"
              R"("type":"integer"},"status":{"$ref":"#/components/schemas/KitchenStatus"},"voided":{"description":)"
              R"("Cancelled after it was sent: shown struck through until bumped.","type":"boolean"}},"required":)"
              R"(["id","name","quantity","modifiers","ingredients","status","voided"],"type":"object"})");
    // `t` refers into the registry, so reg must outlive it. On a const value nlohmann's
    // `operator[]` can't add a key and requires it to exist, so the keys read below must be in the
    // schema.
    const auto& t = *reg.find("Ticket");
    EXPECT_EQ(t["description"], "One send of one order to one station.");
    EXPECT_EQ(t["required"].dump(), R"(["key","orderId","number","type","sentAt","added","items"])");
    EXPECT_EQ(t["properties"]["added"]["description"], "Not the order's first send (\"Agregado\").");
    EXPECT_EQ(t["properties"]["doneAt"].dump(),
              R"({"description":"When the last item was marked ready, for tickets that are done.","format":"int64",)"
              R"("type":["integer","null"]})");
    EXPECT_EQ(reg.find("KitchenBoard")->dump(),
              R"({"properties":{"active":{"description":"Oldest first.","items":{"$ref":"#/components/schemas/Ticket"},)"
              R"("type":"array"},"done":{"description":"Bumped in the last 30 minutes, newest first, for recall.",)"
              R"("items":{"$ref":"#/components/schemas/Ticket"},"type":"array"}},"required":["active","done"],)"
              R"("type":"object"})");
    // The lower bound is published as minItems, but the limit of 200 isn't in the schema, so a
    // client meets it first as a too_long error.
    EXPECT_EQ(reg.find("ItemStatusInput")->dump(),
              R"({"description":"`POST /kitchen/items`.","properties":{"itemIds":{"items":{"type":"string"},"minItems)"
              R"(":1,"type":"array"},"status":{"$ref":"#/components/schemas/KitchenStatus"}},"required":["itemIds","s)"
              R"(tatus"],"type":"object"})");
}
