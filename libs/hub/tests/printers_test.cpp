// Printers and their flags, receipt settings, receipts and test pages
// printed to a loopback listener, the status probes and the Bluetooth scan.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <nlohmann/json.hpp>

#include "loopback_printer.hpp"
#include "restaurant_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/receipt.hpp"
#include "tavlo/devices/test_page.hpp"
#include "tavlo/devices/testing/ble_fake.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/routes/printers.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/printers.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
using testing::Reply;
namespace ble = devices::bluetooth;

// The helpers work through the HTTP routes, not the tables, so setup passes the same permission
// and validation checks as the calls under test. Writes default to the owner, because a manager's
// session is refused with 403 for lack of manage_settings; printers() reads as the waiter, who
// needs no such permission.
class Printers : public testing::RestaurantTest {
protected:
    // A null who means the owner. The reply comes back unchecked, so a caller can look at the
    // exact body.
    Reply add(const json& body, const testing::Member* who = nullptr) {
        return post("/printers", body.dump(), (who ? *who : owner).session());
    }
    // Returns the new id, or an empty string if the reply has none. The status check is an EXPECT
    // because gtest's ASSERT macros can't be used in a function that returns a value; a failed
    // creation is reported but the test goes on.
    std::string add_printer(const std::string& name, const std::string& address, int paper = 80,
                            bool receipt = false, const std::string& kind = "network") {
        auto r = add({{"name", name}, {"kind", kind}, {"address", address}, {"paperMm", paper}, {"isReceipt", receipt}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("id", "");
    }
    json printers() { return get("/printers", waiter.session()).json(); }
    // Counts the events after seq and, on the way, expects every one of them to be about this
    // printer. Take seq right before the one change under test: an event of some other change in
    // between fails the checks in the loop, not just the count.
    std::int64_t printer_events(std::int64_t seq, const std::string& id) {
        std::int64_t n = 0;
        for (const auto& e : events_since(seq)) {
            EXPECT_EQ(e.type, "printer.updated");
            EXPECT_EQ(e.payload, (json{{"id", id}}));
            EXPECT_EQ(e.staff_id, owner.id);
            EXPECT_EQ(e.device_id, std::nullopt);
            ++n;
        }
        return n;
    }
    // A takeout order of two sodas (300 each, IVA 16 % on top) taken by the waiter.
    json soda_order() {
        // Adds the product under the fixed id "soda", so call this once per test. Two at 300 make
        // a subtotal of 600, the tax adds 96, and the order totals 696.
        add_product("soda", "Soda", 300);
        auto r = post("/orders",
                      json{{"type", "takeout"}, {"lines", json::array({{{"productId", "soda"}, {"quantity", 2}}})}}.dump(),
                      waiter.session());
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json();
    }
};

TEST_F(Printers, FlagsMoveAndEachChangeIsOneEvent) {
    auto seq = last_seq();
    // Sent with isReceipt false, yet the list further down shows it as the receipt printer: the
    // first printer gets the flag whatever the body says. Other tests lean on this when they add a
    // single printer and print a bill.
    const std::string first = add_printer("Kitchen", "10.0.0.9");
    EXPECT_EQ(printer_events(seq, first), 1);
    seq = last_seq();
    // Leaves out paperMm, pads the name with spaces and names the station "x". The reply shows the
    // default of 80, the trimmed name and an empty station list, so that station id is dropped
    // rather than refused.
    auto second = add({{"name", "  Bar  "}, {"kind", "network"}, {"address", "10.0.0.8"}, {"opensDrawer", true},
                       {"stationIds", json::array({"x"})}});
    ASSERT_EQ(second.status, 201u);
    const std::string bar = second.json()["id"];
    // Compared as text, not as parsed JSON, so the order of the fields is checked along with their
    // values.
    EXPECT_EQ(second.body, R"({"id":")" + bar +
                               R"(","name":"Bar","kind":"network","address":"10.0.0.8","paperMm":80,"isReceipt":false,"opensDrawer":true,"stationIds":[],"answersStatus":false})");
    EXPECT_EQ(printer_events(seq, bar), 1);
    auto list = printers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], first);  // the receipt printer first, by itself
    EXPECT_EQ(list[0]["isReceipt"], true);
    EXPECT_EQ(list[0]["opensDrawer"], false);

    // A third one takes the receipt flag; the old holder keeps its updated_at.
    const auto kitchen_updated = scalar("SELECT updated_at FROM printer WHERE id = '" + first + "'");
    seq = last_seq();
    const std::string front = add_printer("bar", "10.0.0.7", 58, true);
    // Two printers changed, the new holder and the one that lost the flag, but there is one event,
    // for the new holder. An event about Kitchen would fail inside printer_events.
    EXPECT_EQ(printer_events(seq, front), 1);
    list = printers();
    // The receipt printer leads whatever its name; the others follow by name, Bar before Kitchen.
    EXPECT_EQ(list[0]["name"], "bar");
    EXPECT_EQ(list[1]["name"], "Bar");
    EXPECT_EQ(list[2]["name"], "Kitchen");
    EXPECT_EQ(list[2]["isReceipt"], false);
    EXPECT_EQ(scalar("SELECT updated_at FROM printer WHERE id = '" + first + "'"), kitchen_updated);

    // A replacement takes the defaults of what it leaves out: no printer is the receipt printer after it.
    seq = last_seq();
    auto put = call(Method::put, "/printers/" + front, R"({"name":"Front","kind":"network","address":"10.0.0.6"})",
                    owner.session());
    ASSERT_EQ(put.status, 200u) << put.body;
    // It was created with 58, so 80 shows that the default was applied and the old value was not
    // kept.
    EXPECT_EQ(put.json()["paperMm"], 80);
    EXPECT_EQ(put.json()["isReceipt"], false);
    EXPECT_EQ(printer_events(seq, front), 1);
    for (const auto& p : printers()) EXPECT_EQ(p["isReceipt"], false);

    // The drawer moves with a replacement; archiving drops it and the printer.
    ASSERT_EQ(call(Method::put, "/printers/" + first,
                   R"({"name":"Kitchen","kind":"network","address":"10.0.0.9","opensDrawer":true,"isReceipt":true})",
                   owner.session())
                  .status,
              200u);
    // Bar was created as the drawer's printer, so a count of one shows that the flag was taken
    // from it, not merely added to Kitchen.
    EXPECT_EQ(count("printer", "opens_drawer = 1"), 1);
    seq = last_seq();
    EXPECT_EQ(call(Method::delete_, "/printers/" + first, std::nullopt, owner.session()).status, 204u);
    EXPECT_EQ(printer_events(seq, first), 1);
    EXPECT_EQ(printers().size(), 2u);
    // Neither flag passes to Front or Bar when its holder is archived. The count covers the whole
    // table, so an archived row that still held a flag would show up too.
    EXPECT_EQ(count("printer", "is_receipt = 1 OR opens_drawer = 1"), 0);
    // After archiving, the id counts as unknown: a second delete and a replacement both answer
    // 404.
    EXPECT_EQ(call(Method::delete_, "/printers/" + first, std::nullopt, owner.session()).body,
              R"({"error":{"code":"not_found","message":"No such printer"}})");
    EXPECT_EQ(call(Method::put, "/printers/" + first, R"({"name":"K","kind":"network","address":"x"})", owner.session())
                  .status,
              404u);
}

TEST_F(Printers, RefusalsWriteNothing) {
    const std::string id = add_printer("Kitchen", "10.0.0.9");
    // Taken after the printer is added and compared once, after all the cases. A write by any
    // refused request therefore fails the test, though the comparison alone doesn't say which case
    // did it.
    const auto before = snapshot();
    const std::string good = R"({"name":"P","kind":"network","address":"10.0.0.1"})";
    // A null who sends no session and an empty body sends none. The part is a piece of text that
    // the reply must contain, so a case can check an error code, a permission or a whole list of
    // field errors.
    struct Case {
        const char* what;
        Method method;
        std::string path;
        std::optional<std::string> body;
        const testing::Member* who;
        unsigned status;
        std::string part;
    };
    // Several cases fix the order of the checks. Malformed JSON from a waiter gets 400, so parsing
    // comes before the permission; the id "nope" gets 401 or 403, so session and permission come
    // before the lookup. Field errors are gathered, not cut off at the first: a name of blanks is
    // "required", 201 characters are too long for an address, and 72 is no accepted paper width.
    const std::vector<Case> cases{
        {"no session", Method::post, "/printers", good, nullptr, 401, "staff_session_required"},
        {"manager", Method::post, "/printers", good, &manager, 403, R"("details":{"permission":"manage_settings"})"},
        {"malformed beats 403", Method::post, "/printers", std::string("{\"name\":"), &waiter, 400, "invalid_json"},
        {"no name", Method::put, "/printers/" + id, std::string(R"({"kind":"network","address":"a"})"), &owner, 422,
         "invalid_body"},
        {"bad kind", Method::post, "/printers", std::string(R"({"name":"P","kind":"usb","address":"a"})"), &owner, 422,
         "invalid_body"},
        {"all field errors", Method::post, "/printers",
         std::string(R"({"name":"   ","kind":"network","address":")" + std::string(201, 'a') + R"(","paperMm":72})"),
         &owner, 422,
         R"([{"code":"required","field":"name"},{"code":"too_long","field":"address"},{"code":"invalid","field":"paperMm"}])"},
        {"device outside /dev", Method::post, "/printers",
         std::string(R"({"name":"P","kind":"device","address":"/etc/passwd"})"), &owner, 422,
         R"({"code":"invalid","field":"address"})"},
        {"waiter archives", Method::delete_, "/printers/" + id, std::nullopt, &waiter, 403, "manage_settings"},
        {"receipt put by a manager", Method::put, "/settings/receipt", std::string("{}"), &manager, 403,
         "manage_settings"},
        {"header too long", Method::put, "/settings/receipt",
         std::string(R"({"header":")" + std::string(401, 'h') + R"(","footer":")" + std::string(401, 'f') + "\"}"),
         &owner, 422, R"([{"code":"too_long","field":"header"},{"code":"too_long","field":"footer"}])"},
        {"header a number", Method::put, "/settings/receipt", std::string(R"({"header":5})"), &owner, 422,
         "invalid_body"},
        {"test page by a manager", Method::post, "/printers/" + id + "/test", std::nullopt, &manager, 403,
         "manage_settings"},
        {"test page without session", Method::post, "/printers/nope/test", std::nullopt, nullptr, 401,
         "staff_session_required"},
        {"scan by a waiter", Method::get, "/printers/bluetooth", std::nullopt, &waiter, 403, "manage_settings"},
        {"receipt by the kitchen", Method::post, "/orders/nope/receipt", std::nullopt, &kitchen, 403, "take_orders"},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, c.body, c.who ? c.who->session() : testing::Headers{});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.part), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(get("/printers").status, 401u);
}

TEST_F(Printers, ReceiptSettingsAreCleanedAndStored) {
    // No settings have been saved in this test, so these are the defaults, with automatic printing
    // on.
    EXPECT_EQ(get("/settings/receipt", waiter.session()).body, R"({"header":"","footer":"","autoPrint":true})");
    const auto seq = last_seq();
    auto r = call(Method::put, "/settings/receipt",
                  json{{"header", "  Casa  \r\n  Tavlo  \n\n"}, {"color", "red"}}.dump(), owner.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // Trailing blanks, the carriage return and the empty lines at the end are gone, and so are the
    // blanks before "Casa". The indent before "Tavlo" stays, since only the text as a whole is
    // trimmed at the front. The unknown key "color" is ignored.
    EXPECT_EQ(r.body, R"({"header":"Casa\n  Tavlo","footer":"","autoPrint":true})");
    // The stored text has its keys in alphabetical order, unlike the reply, so the two can't be
    // compared as strings.
    EXPECT_EQ(scalar("SELECT value FROM setting WHERE key = 'receipt'"),
              R"({"autoPrint":true,"footer":"","header":"Casa\n  Tavlo"})");
    auto events = events_since(seq);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "settings.updated");
    EXPECT_EQ(events[0].entity_id, "receipt");
    EXPECT_EQ(events[0].staff_id, owner.id);
    // The event carries the whole saved value, not just an id as the printer events do.
    EXPECT_EQ(events[0].payload, json::parse(*scalar("SELECT value FROM setting WHERE key = 'receipt'")));

    // A replacement, not a merge: the header saved above is empty afterwards because this body
    // leaves it out.
    ASSERT_EQ(call(Method::put, "/settings/receipt", R"({"autoPrint":false})", owner.session()).status, 200u);
    EXPECT_EQ(get("/settings/receipt", cashier.session()).body, R"({"header":"","footer":"","autoPrint":false})");
    // Valid JSON but no settings object. Reading it gives the defaults, so a damaged row can't
    // stop the settings from loading.
    exec("UPDATE setting SET value = '5' WHERE key = 'receipt'");
    EXPECT_EQ(get("/settings/receipt", cashier.session()).body, R"({"header":"","footer":"","autoPrint":true})");
}

// The receipt of the soda order, field by field, as it must print.
devices::receipt::Receipt expected_bill(const json& order, unsigned cols, std::string time) {
    // Only the number is read from the order. Names and amounts are written out by hand, so a
    // wrong amount in the order shows up as a difference in the printed bytes.
    devices::receipt::Receipt r;
    r.money = devices::text::MoneyFormat::for_currency("USD", 2);
    r.title = "Casa Tavlo";
    // The setting saved by the test is "Welcome\n \nCome again"; the blank line in the middle is
    // not printed.
    r.header = {"Welcome", "Come again"};
    r.footer = {"Thanks"};
    r.number = order["number"];
    r.time = std::move(time);
    r.service = "Takeout";
    r.served_by = "Walter Waiter";
    // The 600 is the amount of the whole line, 2 × 300, not the price of one soda. The last 0 is
    // its discount.
    r.lines = {devices::receipt::Line{"Soda", {}, 2, 600, 0}};
    r.subtotal_cents = 600;
    // The rate is in hundredths of a percent: 1600 is 16 %, and 16 % of 600 is 96. Nothing has
    // been paid, so the amount due equals the total of 696.
    r.taxes = {devices::receipt::Tax{"IVA", 1600, 96}};
    r.total_cents = 696;
    r.due_cents = 696;
    r.cols = cols;
    r.lang = devices::text::Lang::En;
    return r;
}

TEST_F(Printers, BillPrintsToTheReceiptPrinterAndMarksTheOrder) {
    testing::LoopbackPrinter printer;
    ASSERT_EQ(call(Method::put, "/settings/receipt", json{{"header", "Welcome\n \nCome again"}, {"footer", "Thanks"}}.dump(),
                   owner.session())
                  .status,
              200u);
    const auto order = soda_order();
    const std::string id = order["id"];
    // No printer at all, then two of which none is the receipt printer.
    EXPECT_EQ(post("/orders/" + id + "/receipt", "", waiter.session()).body,
              R"({"error":{"code":"no_receipt_printer","message":"Set up a receipt printer first"}})");
    // There is still no printer at this point, so the answer also shows that the order is looked
    // up before the receipt printer.
    EXPECT_EQ(post("/orders/nope/receipt", "", waiter.session()).body,
              R"({"error":{"code":"not_found","message":"No such order"}})");

    for (const int paper : {58, 80}) {
        // Starts each round from the same state. With no printers left, the next one added is
        // again the first and takes the receipt flag; with the mark cleared, the check at the end
        // of the loop speaks for this round's print alone.
        exec("DELETE FROM station_printer; DELETE FROM printer; UPDATE orders SET bill_printed_at = NULL");
        add_printer("Caja", printer.address(), paper);
        // The listener serves both rounds and keeps the earlier document, so the new one is found
        // by counting on from here and taking the last.
        const auto seen = printer.count();
        // The bill prints the time to the minute, and the minute may turn while the request runs.
        // The local time is therefore read before and after it, and a bill with either one passes.
        const auto t0 = store::printers::local_time(store::Db(store()), core::id::now_ms(), true);
        auto r = post("/orders/" + id + "/receipt", "", waiter.session());
        const auto t1 = store::printers::local_time(store::Db(store()), core::id::now_ms(), true);
        ASSERT_EQ(r.status, 204u) << r.body;
        auto docs = printer.documents(seen + 1);
        ASSERT_EQ(docs.size(), seen + 1);
        // Paper of 58 mm takes 32 characters a line and 80 mm takes 48.
        const unsigned cols = paper == 58 ? 32 : 48;
        const auto got = docs.back();
        EXPECT_TRUE(got == devices::receipt::render(expected_bill(order, cols, *t0)) ||
                    got == devices::receipt::render(expected_bill(order, cols, *t1)))
            << paper;
        // Looked up in the raw bytes, apart from the renderer that also built the expected
        // document.
        EXPECT_NE(got.find("BILL"), std::string::npos);
        EXPECT_EQ(count("orders", "id = '" + id + "' AND bill_printed_at IS NOT NULL"), 1);
    }
}

TEST_F(Printers, AFailedBillIsNotMarkedPrinted) {
    const auto order = soda_order();
    const std::string id = order["id"];
    // Nothing listens at this address, so connecting fails. As the first printer, it takes the
    // receipt flag without asking for it.
    const std::string caja = add_printer("Caja", testing::closed_port());
    const auto seq = last_seq();
    auto r = post("/orders/" + id + "/receipt", "", waiter.session());
    ASSERT_EQ(r.status, 503u) << r.body;
    auto e = r.json()["error"];
    EXPECT_EQ(e["code"], "printer_error");
    // Finding the text at position 0 means the message starts with it. What follows is the reason
    // for the failed connection, which can differ between systems and is left unchecked.
    EXPECT_EQ(e["message"].get<std::string>().rfind("Caja didn't print: couldn't reach the printer: ", 0), 0u)
        << e["message"];
    ASSERT_EQ(e["details"]["printErrors"].size(), 1u);
    EXPECT_EQ(e["details"]["printErrors"][0]["printerId"], caja);
    EXPECT_EQ(e["details"]["printErrors"][0]["code"], "unreachable");
    EXPECT_EQ(count("orders", "id = '" + id + "' AND bill_printed_at IS NOT NULL"), 0);
    EXPECT_TRUE(events_since(seq).empty());

    // An address that does not parse fails at once.
    exec("UPDATE printer SET address = 'not a host' WHERE id = ?", caja);
    r = post("/orders/" + id + "/receipt", "", waiter.session());
    EXPECT_EQ(r.json()["error"]["details"]["printErrors"][0]["code"], "invalid_address");
}

TEST(PrinterError, EmptyIsNoContentElseTheFirstFailureIsNamed) {
    // With no failures the function returns a reply; with any it throws an ApiError. Callers can
    // hand it the result of a print run as it is.
    EXPECT_EQ(routes::printers::printer_error({}).status, Status::no_content);
    try {
        routes::printers::printer_error(
            {{"p1", "Caja", "timeout", "the printer didn't answer in time", std::nullopt, std::nullopt},
             {"p2", "Bar", "unreachable", "couldn't reach the printer: x", std::nullopt, std::nullopt}});
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status_code(), 503);
        EXPECT_EQ(e.code(), "printer_error");
        // The message names just the first failure, while the details list both.
        EXPECT_EQ(e.message(), "Caja didn't print: the printer didn't answer in time");
        EXPECT_EQ(e.details()->at("printErrors").size(), 2u);
    }
}

TEST_F(Printers, TestPageMatchesThePaperAndTheLanguage) {
    testing::LoopbackPrinter printer;
    const std::string narrow = add_printer("Narrow", printer.address(), 58);
    const std::string wide = add_printer("Wide", printer.address(), 80);
    // The body is not JSON, yet the page prints: this route doesn't parse what it is sent.
    ASSERT_EQ(post("/printers/" + narrow + "/test", "ignored", owner.session()).status, 204u);
    ASSERT_EQ(post("/printers/" + wide + "/test", "", owner.session()).status, 204u);
    // The next page comes out in Spanish without restarting the hub, so the language is read for
    // each print.
    exec("UPDATE location SET locale = 'es'");
    ASSERT_EQ(post("/printers/" + wide + "/test", "", owner.session()).status, 204u);
    // In upper case the locale doesn't count as Spanish, and the fourth page comes out in English.
    exec("UPDATE location SET locale = 'ES'");
    ASSERT_EQ(post("/printers/" + narrow + "/test", "", owner.session()).status, 204u);
    // Both printers share one listener. Each request has been answered before the next is sent, so
    // the documents can be matched by position.
    auto docs = printer.documents(4);
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[0], devices::test_page("Narrow", 32, devices::text::Lang::En));
    // The page has a ruler of digits as wide as the paper: 32 characters, then the end of the
    // line.
    EXPECT_NE(docs[0].find("01234567890123456789012345678901\n"), std::string::npos);
    EXPECT_EQ(docs[1], devices::test_page("Wide", 48, devices::text::Lang::En));
    EXPECT_EQ(docs[2], devices::test_page("Wide", 48, devices::text::Lang::Es));
    EXPECT_NE(docs[2].find("Impresora lista"), std::string::npos);
    EXPECT_EQ(docs[3], devices::test_page("Narrow", 32, devices::text::Lang::En));

    exec("UPDATE location SET locale = 'en'");
    EXPECT_EQ(post("/printers/nope/test", "", owner.session()).body,
              R"({"error":{"code":"not_found","message":"No such printer"}})");
    exec("UPDATE printer SET address = '" + testing::closed_port() + "' WHERE id = '" + wide + "'");
    auto failed = post("/printers/" + wide + "/test", "", owner.session());
    EXPECT_EQ(failed.status, 503u);
    EXPECT_EQ(failed.json()["error"]["details"]["printErrors"][0]["code"], "unreachable");
    ASSERT_EQ(call(Method::delete_, "/printers/" + wide, std::nullopt, owner.session()).status, 204u);
    EXPECT_EQ(post("/printers/" + wide + "/test", "", owner.session()).status, 404u);
}

TEST_F(Printers, StatusProbesEveryPrinterAtOnceInListOrder) {
    EXPECT_EQ(get("/printers/status", waiter.session()).body, "[]");
    testing::LoopbackPrinter printer;
    const std::string up = add_printer("B up", printer.address());
    // Takes the receipt flag from "B up", which had it as the first printer. The expected order is
    // therefore this one, then "A spaced", then "B up", which differs from the order of creation.
    const std::string closed = add_printer("C closed", testing::closed_port(), 80, true);
    const std::string spaced = add_printer("A spaced", "not a host");
    const std::string gone = add_printer("D gone", printer.address());
    // Its address does answer, so its absence from the reply can only come from archiving.
    ASSERT_EQ(call(Method::delete_, "/printers/" + gone, std::nullopt, owner.session()).status, 204u);
    const auto started = std::chrono::steady_clock::now();
    auto r = get("/printers/status", waiter.session());
    // The limit is for the whole request, so an unreachable printer must not hold up the reply for
    // long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    ASSERT_EQ(r.status, 200u) << r.body;
    // A refused connection and an address that can't be parsed look the same here: offline, with
    // no problem given.
    EXPECT_EQ(r.body, R"([{"id":")" + closed + R"(","online":false,"problem":null},{"id":")" + spaced +
                          R"(","online":false,"problem":null},{"id":")" + up + R"(","online":true,"problem":null}])");
    EXPECT_EQ(get("/printers/status").status, 401u);
}

// Virtual time that runs as fast as it is asked for: every wait passes at once.
class JumpClock final : public ble::Clock {
public:
    // Real time plays no part after construction; the clock moves only when something sleeps on
    // it.
    time_point now() const override { return start_ + std::chrono::nanoseconds(offset_.load()); }
    // Adds the wait to the offset and returns without suspending. Waits that would overlap in real
    // time add up here: two of 8 s move the clock by 16 s.
    boost::asio::awaitable<void> sleep_for(duration d) override {
        offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        co_return;
    }

private:
    time_point start_ = std::chrono::steady_clock::now();
    // Atomic because the hub's code may sleep on the clock from a different thread than the one
    // that reads it.
    std::atomic<std::int64_t> offset_{0};
};

class BluetoothScan : public Printers {
protected:
    // The base class must set up the hub before its Bluetooth can be replaced. A fatal failure
    // there ends only the base SetUp, hence the check before hub() is used. The fake central and
    // the Bluetooth object share one clock, so that they agree on the time.
    void SetUp() override {
        Printers::SetUp();
        if (HasFatalFailure()) return;
        clock_ = std::make_shared<JumpClock>();
        central_ = std::make_shared<ble::testing::FakeCentral>(clock_);
        hub().state().inner().bluetooth = ble::Bluetooth::create(central_, clock_);
    }
    // Hides Printers::add within this class, so add() here places a peripheral near the fake
    // adapter. The returned reference lets a test change it afterwards.
    ble::testing::FakePeripheral& add(std::string id, std::optional<std::string> name, std::optional<std::int16_t> rssi,
                                      std::vector<std::string> services = {}) {
        ble::testing::FakePeripheral p;
        p.identifier = std::move(id);
        p.local_name = std::move(name);
        p.rssi = rssi;
        p.services = std::move(services);
        return central_->add(std::move(p));
    }
    std::shared_ptr<JumpClock> clock_;
    std::shared_ptr<ble::testing::FakeCentral> central_;
};

TEST_F(BluetoothScan, LikelyPrintersFirstThenStrongerSignals) {
    // Its name says nothing about printing, so it counts as a likely printer through its service.
    // C has no services and counts through its name.
    add("A", "Gizmo", -70, {"000018f0-0000-1000-8000-00805f9b34fb"});
    add("B", std::nullopt, -40).advertised_name = "Phone";
    add("C", "PT-210", -50);
    add("D", std::nullopt, -40);
    // Has a printer's name but no signal strength. It is missing from both the reply and the
    // devices seen.
    add("E", "Printer E", std::nullopt);
    EXPECT_EQ(get("/printers/bluetooth", manager.session()).status, 403u);
    // The refusal has to come before the radio is used.
    EXPECT_EQ(central_->count("start_scan"), 0u);

    auto r = get("/printers/bluetooth", owner.session());
    ASSERT_EQ(r.status, 200u) << r.body;
    // The likely printers come first, -50 before -70, although both are weaker than the -40 of the
    // other two. B shows its advertised name because it has no local one, and D stays in the list
    // without any name.
    EXPECT_EQ(r.body, R"([{"id":"C","name":"PT-210","rssi":-50,"likelyPrinter":true},)"
                      R"({"id":"A","name":"Gizmo","rssi":-70,"likelyPrinter":true},)"
                      R"({"id":"B","name":"Phone","rssi":-40,"likelyPrinter":false},)"
                      R"({"id":"D","name":null,"rssi":-40,"likelyPrinter":false}])");
    auto& b = *hub().state().inner().bluetooth;
    // Devices seen are kept under the id in lower case, while the reply shows it as the device
    // gave it.
    EXPECT_TRUE(b.with_seen([](auto& s) { return s.seen.contains("c") && !s.seen.contains("e") && s.last_scan; }));
}

TEST_F(BluetoothScan, NoAdapterOrAFailingStackIs503) {
    central_->fail_scans("org.bluez.Error.NotReady");
    auto failing = get("/printers/bluetooth", owner.session());
    EXPECT_EQ(failing.status, 503u);
    EXPECT_EQ(failing.json()["error"]["code"], "bluetooth_error");
    EXPECT_EQ(failing.json()["error"]["message"].get<std::string>().rfind("Bluetooth error: ", 0), 0u);

    // A missing adapter has its own code and a fixed message, unlike a failing stack. The new
    // Bluetooth object carries nothing over from the failed scan above.
    central_->set_adapter(false);
    hub().state().inner().bluetooth = ble::Bluetooth::create(central_, clock_);
    auto none = get("/printers/bluetooth", owner.session());
    EXPECT_EQ(none.status, 503u);
    EXPECT_EQ(none.body,
              R"({"error":{"code":"no_bluetooth","message":"This computer has no Bluetooth, or it's turned off"}})");
}

}  // namespace
}  // namespace tavlo::hub
