// The realtime feed's pieces on their own: client messages, the catch-up
// rule, the frames, topics, the broadcast channel and the presence table.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <limits>
#include <nlohmann/json.hpp>

#include "tavlo/core/notify.hpp"
#include "tavlo/hub/realtime.hpp"

namespace tavlo::hub::realtime {
namespace {

using Kind = CatchUp::Kind;
// The ends of the signed 64-bit range. The tables below use them where a number might be rounded
// or wrapped while it is read, and where head minus since does not fit: 0 - kMin is one more than
// kMax.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Each case compares the whole optional, so a readable message must match in kind and in every
// member, and nullopt stands for text that is refused.
TEST(RealtimeClientMsg, ReadsHellosAndPings) {
    struct Case {
        const char* text;
        std::optional<ClientMsg> want;
    };
    // A null since equals a missing one, but null topics are refused. A repeated type or token
    // makes the message unreadable, while a repeat nested inside an unknown member does no harm.
    // The integers one past either end of the 64-bit range are refused, not clamped to kMax or
    // kMin.
    const Case cases[] = {
        {R"({"type":"ping"})", Ping{}},
        {R"({"type":"ping","token":5,"x":[1]})", Ping{}},  // a ping's other members are ignored
        {R"({"type":"hello","token":"t"})", Hello{"t", std::nullopt, {}}},
        {R"({"type":"hello","token":"t","since":null})", Hello{"t", std::nullopt, {}}},
        {R"({"type":"hello","token":"t","since":42,"topics":["orders","x"]})", Hello{"t", 42, {"orders", "x"}}},
        {R"({"type":"hello","token":"","since":-7,"topics":[]})", Hello{"", -7, {}}},
        {R"({"type":"hello","token":"t","since":9223372036854775807})", Hello{"t", kMax, {}}},
        {R"({"type":"hello","token":"t","since":-9223372036854775808})", Hello{"t", kMin, {}}},
        {R"({"type":"hello","token":"t","extra":{"a":1,"a":2}})", Hello{"t", std::nullopt, {}}},
        // Unreadable.
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"(["hello"])", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"type":"welcome"})", std::nullopt},
        {R"({"type":"Ping"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"type":"hello"})", std::nullopt},
        {R"({"type":"hello","token":null})", std::nullopt},
        {R"({"type":"hello","token":7})", std::nullopt},
        {R"({"type":"hello","token":"t","since":"1"})", std::nullopt},
        {R"({"type":"hello","token":"t","since":1.5})", std::nullopt},
        {R"({"type":"hello","token":"t","since":9223372036854775808})", std::nullopt},
        {R"({"type":"hello","token":"t","since":-9223372036854775809})", std::nullopt},
        {R"({"type":"hello","token":"t","topics":null})", std::nullopt},
        {R"({"type":"hello","token":"t","topics":"orders"})", std::nullopt},
        {R"({"type":"hello","token":"t","topics":["orders",1]})", std::nullopt},
        {R"({"type":"hello","token":"a","token":"b"})", std::nullopt},
        {R"({"type":"ping","type":"ping"})", std::nullopt},
        {R"({"type":"hello","token":"t"} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_client_msg(c.text), c.want);
    }
}

// The distance head - since decides: 0 gives none, 1 to 1000 a replay, and more than that or a
// negative distance a resync. A negative since follows the same rule: with head 50, -950 is
// exactly 1000 behind and is replayed, -951 is 1001 behind and is not.
TEST(RealtimeCatchUp, ReplaysAtMostAThousandAndResyncsBeyond) {
    struct Case {
        std::optional<std::int64_t> since;
        std::int64_t head;
        CatchUp want;
    };
    // The number in the wanted value is the position to go on from: since itself for a replay,
    // head for none and resync. The kMin and kMax rows must be decided without a wrapped
    // subtraction, since kMax - kMin would wrap to -1.
    const Case cases[] = {
        {std::nullopt, 0, {Kind::none, 0}},
        {std::nullopt, 50, {Kind::none, 50}},
        {50, 50, {Kind::none, 50}},
        {0, 0, {Kind::none, 0}},
        {49, 50, {Kind::replay, 49}},
        {1000, 2000, {Kind::replay, 1000}},  // exactly 1000 behind
        {999, 2000, {Kind::resync, 2000}},   // 1001 behind
        {51, 50, {Kind::resync, 50}},        // ahead of the log (an older backup restored)
        {kMax, 50, {Kind::resync, 50}},
        {-3, 50, {Kind::replay, -3}},        // slightly negative: from the start of the log
        {-950, 50, {Kind::replay, -950}},
        {-951, 50, {Kind::resync, 50}},
        {kMin, 0, {Kind::resync, 0}},
        {kMin, kMax, {Kind::resync, kMax}},
        {kMin + 1000, 0, {Kind::resync, 0}},
        {kMax - 1000, kMax, {Kind::replay, kMax - 1000}},
        {kMax - 1001, kMax, {Kind::resync, kMax}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since ? std::to_string(*c.since) : "none");
        SCOPED_TRACE(c.head);
        EXPECT_EQ(plan_catch_up(c.since, c.head), c.want);
    }
}

TEST(RealtimeFrames, AreCompactWithMembersInByteOrder) {
    EXPECT_EQ(welcome_text("hub-1", 0), R"({"hubId":"hub-1","seq":0,"type":"welcome"})");
    // This seq is 2^53 + 1, which a double cannot hold: a detour through floating point would
    // print a number ending in 992.
    EXPECT_EQ(welcome_text("h", 9007199254740993), R"({"hubId":"h","seq":9007199254740993,"type":"welcome"})");
    EXPECT_EQ(error_text("revoked"), R"({"code":"revoked","type":"error"})");
    EXPECT_EQ(resync_text("lagged"), R"({"reason":"lagged","type":"resync"})");
    EXPECT_EQ(pong_text(), R"({"type":"pong"})");
}

TEST(RealtimeTopics, FollowTheEntityExactly) {
    // The match is exact and case-sensitive: "order" maps to orders, while "Order", the plural
    // "orders" and the empty name all fall to system.
    const std::pair<const char*, const char*> cases[] = {
        {"order", "orders"},        {"payment", "orders"},       {"online_order", "orders"},
        {"table", "tables"},        {"floor", "tables"},         {"area", "tables"},
        {"product", "menu"},        {"category", "menu"},        {"tax_rate", "menu"},
        {"recipe", "menu"},         {"station", "menu"},         {"ingredient", "inventory"},
        {"ingredient_category", "inventory"}, {"inventory", "inventory"}, {"shift", "shifts"},
        {"cash_movement", "shifts"}, {"staff", "staff"},         {"device", "devices"},
        {"service_request", "service"}, {"settings", "system"},   {"Order", "system"},
        {"orders", "system"},       {"", "system"},
    };
    for (const auto& [entity, topic] : cases) EXPECT_EQ(topic_for(entity), topic) << entity;
}

// Builds an event whose own id "ev" differs from its entity_id "e-1". The frames below carry "e-1"
// as their id, so a mix-up of the two would show.
store::events::Event event(std::int64_t seq, std::string type, std::string entity, nlohmann::json payload) {
    store::events::Event e;
    e.seq = seq;
    e.id = "ev";
    e.type = std::move(type);
    e.entity = std::move(entity);
    e.entity_id = "e-1";
    e.payload = std::move(payload);
    e.created_at = 1700000000000;
    return e;
}

TEST(RealtimeWire, MakesTheFrameOnceWithAlertAndReducedForm) {
    // The payload is given with b before a, and the frame must still list a first. Without an
    // alert the member stays in the frame as null.
    const Wire quiet = wire(event(7, "settings.updated", "settings", {{"b", 1}, {"a", "x"}}));
    EXPECT_EQ(quiet.topic, "system");
    EXPECT_EQ(*quiet.frame,
              R"({"alert":null,"data":{"a":"x","b":1},"entity":"settings","event":"settings.updated","id":"e-1",)"
              R"("seq":7,"topic":"system","type":"event"})");
    // The reduced form keeps what names the change and leaves out both alert and data, so nothing
    // of the payload gets through.
    EXPECT_EQ(reduced_frame(quiet),
              R"({"entity":"settings","event":"settings.updated","id":"e-1","seq":7,"topic":"system","type":"event"})");

    // An event that raises an alert carries it.
    const Wire call = wire(event(8, "service_request.created", "service_request",
                                 {{"kind", "call"}, {"tableId", "t1"}, {"tableName", "T1"}}));
    // The alert's "at" is the event's created_at. What the payload does not give, such as orderId,
    // is written as null, and items as an empty list, so the alert has the same members either
    // way.
    EXPECT_EQ(*call.frame,
              R"({"alert":{"at":1700000000000,"items":[],"kind":"call","orderId":null,"orderNumber":null,)"
              R"("ownerStaffId":null,"requestId":null,"tableId":"t1","tableName":"T1"},)"
              R"("data":{"kind":"call","tableId":"t1","tableName":"T1"},"entity":"service_request",)"
              R"("event":"service_request.created","id":"e-1","seq":8,"topic":"service","type":"event"})");
    EXPECT_EQ(call.topic, "service");
}

// ---------------------------------------------------------------- channel

Wire numbered(std::int64_t seq) {
    // The channel tests tell values apart by seq alone; the frame is left unset and must not be
    // read.
    Wire w;
    w.seq = seq;
    w.topic = "system";
    return w;
}

// Gives -1 for anything that is not an event (Started, Lagged, Closed), so that a mark turning up
// where a number is expected fails the comparison.
std::int64_t seq_of(const Receiver::Received& r) {
    if (auto* w = std::get_if<std::shared_ptr<const Wire>>(&r)) return (*w)->seq;
    return -1;
}

TEST(RealtimeChannel, ReceiversGetValuesInOrderFromTheirSubscription) {
    // The 4 is the number of values the channel holds for its receivers; no receiver here falls
    // that far behind.
    Realtime rt(4);
    rt.send(numbered(1));  // nobody subscribed: dropped
    auto a = rt.subscribe();
    rt.send(numbered(2));
    auto b = rt.subscribe();
    rt.send(numbered(3));
    EXPECT_EQ(seq_of(*a.try_recv()), 2);
    EXPECT_EQ(seq_of(*a.try_recv()), 3);
    EXPECT_FALSE(a.try_recv());
    EXPECT_EQ(seq_of(*b.try_recv()), 3);
    EXPECT_FALSE(b.try_recv());
    EXPECT_EQ(rt.receivers(), 2u);
}

TEST(RealtimeChannel, OnlyReceiversSubscribedBeforeTheTailStartedGetItsMark) {
    Realtime rt(4);
    auto early = rt.subscribe();
    rt.send(numbered(6));
    // start() puts its mark into the stream between 6 and 8, so a receiver learns at which point
    // of the order the tail began. The one that subscribes afterwards sees 8 first, with no mark
    // before it.
    rt.start(7);
    auto late = rt.subscribe();
    rt.send(numbered(8));
    EXPECT_EQ(seq_of(*early.try_recv()), 6);
    auto mark = early.try_recv();
    ASSERT_TRUE(mark && std::holds_alternative<Receiver::Started>(*mark));
    EXPECT_EQ(std::get<Receiver::Started>(*mark).head, 7);
    EXPECT_EQ(seq_of(*early.try_recv()), 8);
    EXPECT_EQ(seq_of(*late.try_recv()), 8);
    EXPECT_FALSE(late.try_recv());
}

TEST(RealtimeChannel, ASlowReceiverLearnsItLaggedAndGoesOnWithTheOldestHeld) {
    Realtime rt(4);
    auto slow = rt.subscribe();
    auto fast = rt.subscribe();
    // The fast receiver takes each value as it is sent and so never lags, which shows that one
    // slow receiver does not cost the others anything.
    for (int i = 1; i <= 10; ++i) {
        rt.send(numbered(i));
        EXPECT_EQ(seq_of(*fast.try_recv()), i);
    }
    auto lagged = slow.try_recv();
    ASSERT_TRUE(lagged);
    ASSERT_TRUE(std::holds_alternative<Receiver::Lagged>(*lagged));
    // Ten values went through a channel that holds four: 7 to 10 are left, and 1 to 6 make the six
    // missed. The notice comes once, before the oldest value still held.
    EXPECT_EQ(std::get<Receiver::Lagged>(*lagged).missed, 6u);
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(seq_of(*slow.try_recv()), i);
    EXPECT_FALSE(slow.try_recv());
}

// Records what a receiver gets until it is closed. The receiver and the list are held by reference
// and must outlive the coroutine; the name is taken by value because the caller's temporary string
// is gone once the coroutine has suspended.
asio::awaitable<void> take_all(Receiver& r, std::string name, std::vector<std::string>& seen) {
    while (true) {
        auto got = co_await r.recv();
        if (std::holds_alternative<Receiver::Closed>(got)) {
            seen.push_back(name + " closed");
            co_return;
        }
        seen.push_back(name + " " + std::to_string(seq_of(got)));
    }
}

// Runs every handler that is ready, and those they make ready, until the
// receivers wait again: the channel's wake-ups are posted at once.
void settle(asio::io_context& io) {
    // A context that ran out of work is stopped, and poll() on a stopped one returns at once
    // without running a handler, so it is restarted first.
    io.restart();
    io.poll();
}

TEST(RealtimeChannel, CloseAndCancelWakeAWaitingReceiver) {
    boost::asio::io_context io;
    Realtime rt;
    auto waiting = rt.subscribe();
    auto cancelled = rt.subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(io, take_all(waiting, "a", seen), asio::detached);
    asio::co_spawn(io, take_all(cancelled, "b", seen), asio::detached);
    // Nothing runs at co_spawn: this first settle takes both coroutines to their wait in recv(),
    // so the later steps wake receivers that are really waiting.
    settle(io);
    EXPECT_TRUE(seen.empty());
    rt.send(numbered(1));
    settle(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"a 1", "b 1"}));
    // Cancelling ends one receiver and leaves the channel open; close() further down ends the one
    // that remains. Both come out of recv() as Closed.
    cancelled.cancel();
    settle(io);
    EXPECT_EQ(seen.back(), "b closed");
    rt.close();
    rt.send(numbered(2));  // after close: nothing
    settle(io);
    const std::vector<std::string> want{"a 1", "b 1", "b closed", "a closed"};
    EXPECT_EQ(seen, want);
    // The context stops only when no work is outstanding, so this also shows that both coroutines
    // ran to their end.
    EXPECT_TRUE(io.stopped());  // nobody waits any more
}

// ---------------------------------------------------------------- presence and revocation

TEST(RealtimePresence, CountsSessionsPerDevice) {
    Realtime rt;
    EXPECT_FALSE(rt.is_online("d1"));
    // Were this counted as -1, the two connects below would bring the device to 1 and the next
    // disconnect to 0, and it would wrongly show as offline while a session is open.
    rt.disconnected("d1");  // no entry: left alone
    rt.connected("d1");
    rt.connected("d1");
    rt.connected("d2");
    rt.disconnected("d1");
    EXPECT_TRUE(rt.is_online("d1"));
    rt.disconnected("d1");
    EXPECT_FALSE(rt.is_online("d1"));
    EXPECT_TRUE(rt.is_online("d2"));
    rt.connected("d1");
    EXPECT_TRUE(rt.is_online("d1"));
}

// Stands in for a session and counts how often it is told to end.
struct Counted : Revocable {
    int revoked = 0;
    void revoke() override { ++revoked; }
};

TEST(RealtimeRevocation, ReachesAttachedSessionsAndOnesSigningIn) {
    Realtime rt;
    auto a = std::make_shared<Counted>();
    auto b = std::make_shared<Counted>();
    auto other = std::make_shared<Counted>();
    EXPECT_TRUE(rt.attach("d1", a, rt.revocation_epoch()));
    EXPECT_TRUE(rt.attach("d2", other, rt.revocation_epoch()));
    // attach() compares the epoch taken at the start of a sign-in with the device's revocations
    // since. This one is taken before revoke("d1"), so b's first attach fails; a fresh epoch lets
    // the second one through.
    const auto before = rt.revocation_epoch();  // b starts signing in
    rt.revoke("d1");
    EXPECT_EQ(a->revoked, 1);
    EXPECT_EQ(other->revoked, 0);
    EXPECT_FALSE(rt.attach("d1", b, before));           // revoked while it signed in
    EXPECT_TRUE(rt.attach("d1", b, rt.revocation_epoch()));  // a later sign-in (the device re-paired) is fine
    // Detaching names the session as well as the device. After both have gone the second revoke
    // reaches nobody: a stays at the 1 it had, and b, whose refused attach did not call revoke()
    // on it, stays at 0.
    rt.detach("d1", a.get());
    rt.detach("d1", b.get());
    rt.revoke("d1");
    EXPECT_EQ(a->revoked, 1);
    EXPECT_EQ(b->revoked, 0);
}

}  // namespace
}  // namespace tavlo::hub::realtime
