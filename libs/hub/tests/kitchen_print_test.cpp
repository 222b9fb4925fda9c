// Kitchen tickets against printers that misbehave as real ones do: a ticket
// counts as printed only when its printer says it is ready, one that did not
// print can be printed again from the order's lines, and a printer that is
// unplugged holds no send once it is known down.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "loopback_printer.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/devices/text.hpp"
#include "tavlo/hub/printing.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::LoopbackPrinter;
using testing::Reply;
using Mode = LoopbackPrinter::Mode;
using namespace std::chrono_literals;

// Fixture for driving the hub as its clients do: each printing test registers a LoopbackPrinter by
// its address, makes an order and sends it, then compares the reply with what that printer
// received. The helpers use fixed sessions, the cashier's for orders and the owner's for test
// pages, so a test of another role has to post by itself.
class KitchenPrint : public testing::RestaurantTest {
protected:
    void SetUp() override {
        RestaurantTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check soup_and_tea would run on a half-built restaurant.
        if (HasFatalFailure()) return;
        soup_and_tea();
    }
    // Returns a value, so it has to use EXPECT: gtest's ASSERT macros return from the function and
    // compile only where it returns void.
    std::string order_of(int teas) {
        auto r = post("/orders",
                      json{{"type", "takeout"}, {"lines", json::array({{{"productId", "tea"}, {"quantity", teas}}})}}
                          .dump(),
                      cashier.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json()["id"];
    }
    // The reply is handed back unchecked because a 200 does not mean paper came out: a send whose
    // ticket failed still succeeds and lists the failure in printErrors.
    Reply send(const std::string& id) { return post("/orders/" + id + "/send", "{}", cashier.session()); }
    // The items go out exactly as given, so a test can also pass an empty list or ids that do not
    // exist.
    Reply reprint(const std::string& id, const std::string& printer, const json& items) {
        return post("/orders/" + id + "/reprint", json{{"printerId", printer}, {"itemIds", items}}.dump(),
                    cashier.session());
    }
    Reply test_page(const std::string& printer) { return post("/printers/" + printer + "/test", "", owner.session()); }
};

TEST_F(KitchenPrint, ATicketCountsAsPrintedOnlyWhenThePrinterSaysItIsReady) {
    LoopbackPrinter kitchen_printer;
    add_printer("pk", "Cocina", kitchen_printer.address(), false, false, fallback_station_id);
    // code and kept are separate because they can disagree: a silent printer takes the ticket but
    // confirms nothing, so the hub reports no_answer for a ticket the printer has.
    struct Case {
        Mode mode;
        const char* code;  // "" when printed
        bool kept;         // the printer has the ticket
    };
    for (const Case& c : {Case{Mode::print, "", true}, Case{Mode::stall, "no_answer", false},
                          Case{Mode::paper_out, "paper_out", false}, Case{Mode::cover_open, "cover_open", false},
                          Case{Mode::silent, "no_answer", true}, Case{Mode::refuse, "unreachable", false}}) {
        SCOPED_TRACE(c.code);
        kitchen_printer.set(c.mode);
        // One printer serves all the cases and keeps its documents, so each case measures from its
        // own start. The total is 1 after print, stays 1 through stall, paper_out and cover_open,
        // becomes 2 with silent and stays 2 with refuse.
        const auto before = kitchen_printer.count();
        const auto id = order_of(1);
        auto r = send(id);
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto res = r.json();
        if (*c.code == '\0') {
            EXPECT_EQ(res["printErrors"], json::array());
        } else {
            // Fatal, because the lines below index element 0 and an empty list has none.
            ASSERT_EQ(res["printErrors"].size(), 1u) << r.body;
            const auto& f = res["printErrors"][0];
            EXPECT_EQ(f["printerId"], "pk");
            EXPECT_EQ(f["code"], c.code);
            // The ticket's lines come with the failure, to print it again.
            EXPECT_EQ(f["itemIds"], res["sentItemIds"]);
        }
        if (c.kept) EXPECT_EQ(kitchen_printer.documents(before + 1).size(), before + 1);
        else EXPECT_EQ(kitchen_printer.count(), before);
    }
}

TEST_F(KitchenPrint, AFailedTicketPrintsAgainOnThatPrinterOrAnother) {
    LoopbackPrinter kitchen_printer(Mode::paper_out), bar;
    add_printer("pk", "Cocina", kitchen_printer.address(), false, false, fallback_station_id);
    add_printer("pb", "Barra", bar.address());
    const auto id = order_of(2);
    auto sent = send(id).json();
    ASSERT_EQ(sent["printErrors"].size(), 1u) << sent.dump();
    // These ids come from the failure itself, not from the order, which shows that a client can
    // reprint with nothing more than the send's reply.
    const json items = sent["printErrors"][0]["itemIds"];

    // Still out of paper: the same failure, with the same lines.
    auto again = reprint(id, "pk", items);
    // A reprint has nothing to do but print, so here the failure fails the request: 503, with
    // printErrors under error.details. A send answers 200 with the same list at the top level.
    ASSERT_EQ(again.status, 503u) << again.body;
    EXPECT_EQ(again.json()["error"]["code"], "printer_error");
    EXPECT_EQ(again.json()["error"]["details"]["printErrors"][0]["code"], "paper_out");
    EXPECT_EQ(again.json()["error"]["details"]["printErrors"][0]["itemIds"], items);

    kitchen_printer.set(Mode::print);
    auto printed = reprint(id, "pk", items);
    EXPECT_EQ(printed.status, 204u) << printed.body;
    // A total of exactly one also shows that the send and the first reprint, both made while the
    // paper was out, left nothing behind to come out later.
    auto docs = kitchen_printer.documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("Tea"), std::string::npos);
    // Under the work area's heading, as the first ticket had it.
    const auto area = *scalar("SELECT name FROM station WHERE id = '" + fallback_station_id + "'");
    const auto under_area = [&](const std::string& doc) {
        // The heading may be printed as stored or in capitals, and either one counts.
        return doc.find(area) != std::string::npos || doc.find(devices::text::upper(area)) != std::string::npos;
    };
    EXPECT_TRUE(under_area(docs[0])) << docs[0];

    // On another printer, still under the work area's heading.
    EXPECT_EQ(reprint(id, "pb", items).status, 204u);
    docs = bar.documents(1);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_NE(docs[0].find("Tea"), std::string::npos);
    EXPECT_TRUE(under_area(docs[0])) << docs[0];

    // Refusals print nothing.
    const auto unsent_order = post("/orders", json{{"type", "takeout"}, {"lines", json::array({{{"productId", "soup"}, {"quantity", 1}}})}}.dump(),
                                   cashier.session())
                                  .json();
    struct Refusal {
        std::string order;
        std::string printer;
        json items;
        unsigned status;
    };
    // Each row breaks one thing. Lines that cannot be reprinted, or none at all, give 422; a
    // printer or order that does not exist gives 404, with otherwise good items so that the
    // missing id is what decides.
    for (const auto& r : {Refusal{id, "pk", json::array({"nope"}), 422u},
                          Refusal{unsent_order["id"], "pk", json::array({unsent_order["items"][0]["id"]}), 422u},
                          Refusal{id, "pk", json::array(), 422u}, Refusal{id, "gone", items, 404u},
                          Refusal{"no-order", "pk", items, 404u}}) {
        SCOPED_TRACE(r.items.dump() + " " + r.printer + " " + r.order);
        EXPECT_EQ(reprint(r.order, r.printer, r.items).status, r.status);
    }
    // One document each, from the two reprints that succeeded; the five refusals added none.
    EXPECT_EQ(kitchen_printer.count(), 1u);
    EXPECT_EQ(bar.count(), 1u);
    // A waiter may print again; a kitchen screen's staff may not take orders.
    EXPECT_EQ(post("/orders/" + id + "/reprint", json{{"printerId", "pk"}, {"itemIds", items}}.dump(), kitchen.session()).status,
              403u);
}

TEST_F(KitchenPrint, APrintedAgainTicketHasTheHeadingItWasFirstSentWith) {
    LoopbackPrinter kitchen_printer(Mode::paper_out);
    add_printer("pk", "Cocina", kitchen_printer.address(), false, false, fallback_station_id);
    auto made = post("/orders",
                     json{{"type", "takeout"},
                          {"lines", json::array({{{"productId", "soup"}, {"quantity", 1}},
                                                 {{"productId", "tea"}, {"quantity", 1}}})}}
                         .dump(),
                     cashier.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string id = made.json()["id"];
    // Taken by position: the reply is expected to list the items in the order the lines were
    // posted, soup then tea.
    const std::string soup = made.json()["items"][0]["id"], tea = made.json()["items"][1]["id"];
    auto sent = send(id).json();
    ASSERT_EQ(sent["printErrors"].size(), 1u) << sent.dump();
    kitchen_printer.set(Mode::print);
    // The heading depends on the ticket's language, so both wordings are looked for.
    const auto add_on = [](const std::string& doc) {
        return doc.find("ADD-ON") != std::string::npos || doc.find("ADICIONAL") != std::string::npos;
    };
    struct Case {
        const char* what;
        json items;
        bool marked;
    };
    const std::vector<Case> cases{
        {"the whole first round", json::array({soup, tea}), false},
        {"part of the first round", json::array({tea}), false},
    };
    // Running total of documents, raised before each wait: 1 and 2 in the loop, 3 after it. The
    // newest ticket is then the last one.
    std::size_t printed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(reprint(id, "pk", c.items).status, 204u);
        const auto docs = kitchen_printer.documents(++printed);
        ASSERT_EQ(docs.size(), printed);
        EXPECT_EQ(add_on(docs.back()), c.marked) << docs.back();
    }
    // Once the soup counts as sent in an earlier round, the tea's ticket was an addition.
    exec("UPDATE order_item SET sent_at = sent_at - 60000 WHERE id = '" + soup + "'");
    ASSERT_EQ(reprint(id, "pk", json::array({tea})).status, 204u);
    const auto docs = kitchen_printer.documents(++printed);
    ASSERT_EQ(docs.size(), printed);
    EXPECT_TRUE(add_on(docs.back())) << docs.back();
}

TEST_F(KitchenPrint, AnUnpluggedPrinterIsKnownDownUntilItAnswersAgain) {
    LoopbackPrinter kitchen_printer(Mode::unplugged);
    add_printer("pk", "Cocina", kitchen_printer.address(), false, false, fallback_station_id);

    auto started = std::chrono::steady_clock::now();
    auto first = send(order_of(1)).json();
    // Nothing is known about the printer yet, so the first send has to use up the whole job limit
    // before it gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - started, printing::kJobLimit);
    ASSERT_EQ(first["printErrors"].size(), 1u);
    EXPECT_EQ(first["printErrors"][0]["code"], "timeout");

    // Known down: said at once, and never reached since the hub started.
    started = std::chrono::steady_clock::now();
    auto second = send(order_of(1)).json();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_EQ(second["printErrors"].size(), 1u);
    EXPECT_EQ(second["printErrors"][0]["code"], "printer_down");
    // The field may be absent or null. contains comes first because indexing a missing key of a
    // non-const json object would add it as null.
    EXPECT_FALSE(second["printErrors"][0].contains("lastReachableAt") &&
                 !second["printErrors"][0]["lastReachableAt"].is_null());
    EXPECT_EQ(second["printErrors"][0]["itemIds"], second["sentItemIds"]);

    // Plugged in again: the background check finds it, and the next ticket prints as usual.
    kitchen_printer.set(Mode::print);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    json third;
    // Each try is a new order, since the background check may not have run yet and a send before
    // it fails. The deadline turns a printer that is not found again into a failed expectation
    // instead of an endless loop.
    do {
        std::this_thread::sleep_for(200ms);
        third = send(order_of(1)).json();
    } while (!third["printErrors"].empty() && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(third["printErrors"], json::array());
    EXPECT_GE(kitchen_printer.documents(1).size(), 1u);

    // Down again after it was reached: the failure says since when.
    kitchen_printer.set(Mode::unplugged);
    // This reply is ignored: the send is there to let the hub find the printer gone, so that the
    // next one meets it as known down.
    send(order_of(1));
    auto later = send(order_of(1)).json();
    ASSERT_EQ(later["printErrors"].size(), 1u);
    EXPECT_EQ(later["printErrors"][0]["code"], "printer_down");
    EXPECT_TRUE(later["printErrors"][0]["lastReachableAt"].is_number());
}

TEST_F(KitchenPrint, APrinterThatNeverAnsweredStatusHasItsTicketsSentAndIsNotWaitedFor) {
    LoopbackPrinter kitchen_printer(Mode::silent);
    add_printer("pk", "Cocina", kitchen_printer.address(), false, false, fallback_station_id);
    // With the flag at 0, silence is no failure. In the first test, the same mode after a ticket
    // was confirmed gives no_answer.
    exec("UPDATE printer SET answers_status = 0 WHERE id = 'pk'");  // as a printer just added

    // Its first ticket waits for an answer that never comes: sent, not failed.
    auto first = send(order_of(1)).json();
    EXPECT_EQ(first["printErrors"], json::array()) << first.dump();
    EXPECT_EQ(kitchen_printer.documents(1).size(), 1u);
    // Known not to answer: the next ones are not waited for.
    const auto started = std::chrono::steady_clock::now();
    auto second = send(order_of(1)).json();
    // The limit covers making the order as well as sending it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(second["printErrors"], json::array());
    EXPECT_EQ(kitchen_printer.documents(2).size(), 2u);
    EXPECT_EQ(get("/printers", owner.session()).json()[0]["answersStatus"], false);
    // For a printer known not to answer, being reachable is enough to be online, and the missing
    // answer is not reported as a problem.
    EXPECT_EQ(get("/printers/status", owner.session()).json(),
              json::parse(R"([{"id":"pk","online":true,"problem":null}])"));
    // A test page says the same.
    auto page = test_page("pk");
    EXPECT_EQ(page.status, 200u) << page.body;
    EXPECT_EQ(page.json()["answersStatus"], false);

    // Once it has answered (here the status check's request), it is a printer that answers ...
    kitchen_printer.set(Mode::print);
    EXPECT_EQ(get("/printers/status", owner.session()).json()[0]["online"], true);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    // The flag may be stored after the status reply has gone out, so it is polled for up to two
    // seconds instead of being read once.
    while (scalar("SELECT answers_status FROM printer WHERE id = 'pk'") != "1" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(get("/printers", owner.session()).json()[0]["answersStatus"], true);
    // ... and one that then leaves a ticket unanswered is stalled: that ticket did not print.
    kitchen_printer.set(Mode::silent);
    // The same mode as at the start of the test with the opposite result: what changed is the
    // stored flag, now 1. The test page follows it too, from 200 to 503.
    auto stalled = send(order_of(1)).json();
    ASSERT_EQ(stalled["printErrors"].size(), 1u) << stalled.dump();
    EXPECT_EQ(stalled["printErrors"][0]["code"], "no_answer");
    auto page_again = test_page("pk");
    EXPECT_EQ(page_again.status, 503u) << page_again.body;
}

TEST_F(KitchenPrint, StatusSaysWhyAReachablePrinterIsNotReady) {
    LoopbackPrinter ready, empty(Mode::paper_out), stalled(Mode::stall);
    add_printer("a", "A", ready.address());
    add_printer("b", "B", empty.address());
    add_printer("c", "C", stalled.address());
    auto r = get("/printers/status", owner.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compares the whole array, so the order of the printers and the exact fields count too.
    // online means ready to print, not merely connected: the printer without paper is reachable
    // and still false.
    EXPECT_EQ(r.json(), json::parse(R"([{"id":"a","online":true,"problem":null},
                                        {"id":"b","online":false,"problem":"paper_out"},
                                        {"id":"c","online":false,"problem":"no_answer"}])"));
}

TEST_F(KitchenPrint, ACategoryTakesItsWorkAreaOnCreate) {
    auto made = post("/categories", json{{"name", "Bebidas"}, {"stationId", fallback_station_id}}.dump(), owner.session());
    ASSERT_EQ(made.status, 201u) << made.body;
    EXPECT_EQ(made.json()["stationId"], fallback_station_id);
    // Read back from the table, so a reply that merely echoed the request would not pass.
    EXPECT_EQ(scalar("SELECT station_id FROM category WHERE name = 'Bebidas'"), fallback_station_id);
    auto unknown = post("/categories", json{{"name", "Postres"}, {"stationId", "nope"}}.dump(), owner.session());
    EXPECT_EQ(unknown.status, 422u) << unknown.body;
    // The refusal must leave no category behind, not even one without a work area.
    EXPECT_EQ(count("category", "name = 'Postres'"), 0);
    // An explicit null is a valid choice meaning no work area, unlike an id that matches no
    // station.
    auto none = post("/categories", json{{"name", "Otros"}, {"stationId", nullptr}}.dump(), owner.session());
    ASSERT_EQ(none.status, 201u) << none.body;
    EXPECT_TRUE(none.json()["stationId"].is_null());
}

}  // namespace
}  // namespace tavlo::hub
