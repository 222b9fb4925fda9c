/*
 * Checks how orders and shift reports turn into print jobs, and what comes back when the jobs run.
 * The job builders read the location, the settings and the printers from the store, and give a job
 * that holds its target and its finished bytes, or nothing if no printer fits. Running a batch
 * returns only the failures. Most expected documents are filled in by hand and passed to the
 * device renderers, so these tests check what goes into a document rather than its layout. Network
 * jobs go over real loopback sockets, and Bluetooth jobs over a fake central in virtual time.
 */
#include "tavlo/hub/printing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/kitchen_ticket.hpp"
#include "tavlo/devices/receipt.hpp"
#include "tavlo/devices/report.hpp"
#include "tavlo/devices/testing/ble_fake.hpp"
#include "tavlo/devices/text.hpp"
#include "tavlo/store/printers.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::printing {
namespace {

namespace asio = boost::asio;
namespace ble = devices::bluetooth;
using asio::ip::tcp;
using core::order::Order;
using core::order::OrderItem;
using core::printer::Printer;
using core::printer::PrinterKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// 07/03/2025 21:40, 19:05 and 09:00 in Mexico City (UTC-6).
constexpr std::int64_t kClosedAt = 1'741'405'200'000;
// In UTC this is 01:05 on 8 March, and the closing time above is 03:40 on the same day. Leaving
// out the time zone would therefore change the printed date as well as the hour.
constexpr std::int64_t kNow = 1'741'395'900'000;
constexpr std::int64_t kOpenedAt = 1'741'359'600'000;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The document holds text in the printer's encoding, so the text to look for is encoded the same
// way first. Searching for the UTF-8 form of an accented word could miss it.
bool contains(const Bytes& haystack, std::string_view printed) {
    return text_of(haystack).find(devices::text::encode(printed)) != std::string::npos;
}
// The text ends a printed line.
bool ends_line(const Bytes& haystack, std::string_view printed) {
    return text_of(haystack).find(devices::text::encode(printed) + "\n") != std::string::npos;
}

// A network printer on loopback: answers each status request (DLE EOT n) "ready" and keeps what
// each connection sent, without the requests, before it half-closed.
class LoopbackPrinter {
public:
    // Port 0 lets the system pick a free one, which address() reads back. The socket listens from
    // here on, but nothing is served until the context runs. The number of connections must match
    // what the test causes: with fewer, the pending accept keeps io_.run() from returning.
    LoopbackPrinter(asio::io_context& io, int connections)
        : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io, serve(connections), asio::detached);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    const std::vector<std::string>& received() const { return received_; }

private:
    // Each connection is read by a coroutine of its own, so a slow one doesn't hold up the next
    // accept. Documents are stored in the order the connections end, which need not be the order
    // they began.
    asio::awaitable<void> serve(int connections) {
        for (int i = 0; i < connections; ++i) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(acceptor_.get_executor(), read_all(std::move(socket)), asio::detached);
        }
    }
    // The received list has no lock, which holds as long as a single thread runs the context.
    asio::awaitable<void> read_all(tcp::socket socket) {
        using asio::experimental::as_tuple;
        std::string bytes;
        char chunk[4096];
        for (;;) {
            // The error comes back as a value, so the end of the stream doesn't throw and the
            // bytes read before it are kept.
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
            bytes.append(chunk, n);
            // The requests come last, as the transport sends them.
            while (bytes.size() >= 3 && bytes[bytes.size() - 3] == '\x10' && bytes[bytes.size() - 2] == '\x04') {
                // Cuts one three-byte request off the end and answers it; the loop then looks
                // again, so two requests that arrive together get two answers. The third byte is
                // not looked at. A request split over two reads stays in the buffer until its last
                // byte arrives.
                bytes.resize(bytes.size() - 3);
                const char ready = 0x12;
                co_await asio::async_write(socket, asio::buffer(&ready, 1), as_tuple(asio::use_awaitable));
            }
            // Only a stream that ended in the normal way counts as a document; a connection that
            // broke off leaves nothing behind.
            if (ec == asio::error::eof) received_.push_back(std::move(bytes));
            if (ec) co_return;
        }
    }

    tcp::acceptor acceptor_;
    std::vector<std::string> received_;
};

// Each test gets a store of its own in a temporary directory. The helpers throw when something
// fails, which gtest reports as a failure of the test and which also works in functions that
// return a value.
class PrintingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a string that it can write to.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-printing-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        auto s = store::Store::open(dir_ / "tavlo.db");
        if (!s) throw std::runtime_error(s.error().to_string());
        store_.emplace(std::move(*s));
    }
    void TearDown() override {
        // Closes the database before its directory is deleted.
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    store::Db db() { return store::Db(*store_); }
    void sql(const std::string& text) {
        auto done = db().with([&](store::Connection& c) { return c.execute(text); });
        if (!done) throw std::runtime_error(done.error().to_string());
    }
    // Stands for a finished setup; tests that skip it see the defaults used before one. The zone
    // is fixed to Mexico City, while currency and locale vary. The id is fixed too, so call it
    // once per test.
    void locate(const std::string& currency, int digits, const std::string& locale) {
        auto done = db().with([&](store::Connection& c) {
            return c.execute(
                "INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at) "
                "VALUES ('loc', 'La Esquina', ?, ?, 'America/Mexico_City', ?, 0, 0)",
                currency, digits, locale);
        });
        if (!done) throw std::runtime_error(done.error().to_string());
    }
    // Commits before it returns, so the printer is visible to later reads outside this
    // transaction. The empty list at the end leaves it without stations.
    Printer add_printer(const std::string& name, PrinterKind kind, const std::string& address,
                        std::int64_t paper_mm = 80, bool receipt = false, bool drawer = false) {
        auto tx = store_->begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto p = store::printers::create(store::Tx(*tx), {name, kind, address, paper_mm, receipt, drawer}, {});
        if (!p) throw std::runtime_error(p.error().to_string());
        if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().to_string());
        return *p;
    }
    // Runs the batch on the test's own thread, together with the loopback printers. An exception
    // from the run is thrown again in the handler and leaves through io_.run() into the test.
    std::vector<PrintFailure> print(std::vector<Job> jobs) {
        std::optional<std::vector<PrintFailure>> out;
        asio::co_spawn(io_, run(std::move(jobs)), [&](std::exception_ptr e, std::vector<PrintFailure> f) {
            if (e) std::rethrow_exception(e);
            out = std::move(f);
        });
        // A context that has run out of work stays stopped, and a later run() would return at once
        // without this.
        io_.restart();
        io_.run();  // the loopback printers end when every connection has ended
        // Throws if the context ran dry before the batch had finished.
        return std::move(out.value());
    }

    std::filesystem::path dir_;
    std::optional<store::Store> store_;
    asio::io_context io_;
};

// A paid dine-in order: a discounted line with choices, a line sent earlier
// and a voided one; paid in cash with a tip.
Order sample_order() {
    Order o;
    o.id = "o-1";
    o.number = "12";
    o.type = core::order::OrderType::dine_in;
    o.status = core::order::OrderStatus::paid;
    o.table_name = "5";
    o.covers = 4;
    o.customer.name = "Ana";
    o.customer.phone = "555 1234";
    o.customer.address = "Calle 2";
    o.notes = "Sin prisa";
    o.staff_name = "Caja 1";

    OrderItem tacos;
    tacos.id = "i-1";
    tacos.name = "Tacos al pastor";
    tacos.quantity = 2;
    tacos.subtotal_cents = 5000;
    tacos.modifiers = {{"m-1", "Salsa verde", 0}};
    // The mixed case is there to be changed: the receipt prints "SIN cebolla" and "EXTRA queso
    // añejo", with the name in lower case, the ñ included.
    tacos.ingredients = {{"g-1", "Cebolla", core::recipe::Change::remove, 0},
                         {"g-2", "QUESO Añejo", core::recipe::Change::extra, 1000}};
    tacos.notes = "Bien dorados";
    tacos.sent_at = kNow;
    // 1000 hundredths of a percent is 10 %, so 500 off the 5000 of this line.
    tacos.discount = core::discount::Discount{core::discount::Kind::percent, 1000, "Promo"};

    OrderItem water;
    water.id = "i-2";
    water.name = "Agua";
    water.quantity = 1;
    water.subtotal_cents = 2000;
    // Sent at opening time, ten hours before the tacos. A ticket for the tacos is therefore an
    // addition to an order already in the kitchen.
    water.sent_at = kOpenedAt;

    OrderItem flan;
    flan.id = "i-3";
    flan.name = "Flan";
    flan.quantity = 1;
    flan.subtotal_cents = 900;
    // Voided, so its 900 counts in none of the totals and it must not appear on the receipt.
    flan.voided_at = kOpenedAt;

    o.items = {tacos, water, flan};
    o.subtotal_cents = 7000;
    o.discount = core::discount::Discount{core::discount::Kind::fixed, 300, "Cliente frecuente"};
    o.discount_cents = 800;  // 500 of the line, 300 of the order
    // The tax is 16 % of what is left after both discounts: 7000 - 800 = 6200, which gives 992.
    // With the tax on top, the total is 6200 + 992 = 7192.
    o.taxes = {{"t-1", "IVA", 1600, 992}};
    o.total_cents = 7192;
    o.tax_inclusive = false;
    core::payment::Payment cash;
    cash.method = core::payment::Method::cash;
    cash.amount_cents = 7192;
    cash.tip_cents = 500;
    cash.tendered_cents = 8000;
    // The tip comes out of the cash as well: 8000 - 7192 - 500 = 308.
    cash.change_cents = 308;
    o.payments = {cash};
    o.balance_cents = 0;
    o.closed_at = kClosedAt;
    return o;
}

// ---------------------------------------------------------------- documents on a loopback printer

TEST_F(PrintingTest, ReceiptTicketsAndDrawerKickReachLoopbackPrinters) {
    locate("MXN", 2, "es-MX");
    LoopbackPrinter front(io_, 2);    // the receipt, then the drawer kick
    LoopbackPrinter kitchen(io_, 2);  // two tickets
    const auto caja = add_printer("Caja", PrinterKind::network, front.address(), 80, true, true);
    const auto cocina = add_printer("Cocina", PrinterKind::network, kitchen.address(), 58);
    // Fixes the time that the tickets print, 19:05 in the restaurant's zone.
    core::id::ScopedTestClock clock(kNow);
    {
        auto tx = store_->begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(store::printers::save_receipt_settings(store::Tx(*tx),
                                                           {"Calle 1\r\n\n  \nRFC ABC\n", "¡Gracias!", true}, {}));
        ASSERT_TRUE(tx->commit());
    }
    const Order order = sample_order();
    // Only the tacos are sent now. The second route also lists the water, and its ticket prints
    // it: the route decides which lines a ticket has, while this list decides whether the ticket
    // is an addition.
    const std::vector<std::string> sent{"i-1"};
    const std::vector<store::printers::KitchenRoute> routes{{cocina, "Cocina caliente", {"i-1"}},
                                                            {cocina, "Barra", {"i-1", "i-2"}}};

    // Built inside the transaction, run after it has ended.
    std::vector<Job> jobs;
    {
        // The transaction ends with this block, so the jobs must own everything they need. No
        // connection to a printer is made while it is open.
        auto tx = store_->begin();
        ASSERT_TRUE(tx);
        auto context = ctx(*tx);
        ASSERT_TRUE(context);
        auto receipt = receipt_job(*tx, order, false, true);
        // Two separate checks: the outer result tells whether the store could be read, the inner
        // one whether there is a printer for the document.
        ASSERT_TRUE(receipt && *receipt);
        jobs.push_back(std::move(**receipt));
        auto tickets = kitchen_jobs(*tx, order, routes, sent, *context);
        ASSERT_TRUE(tickets);
        ASSERT_EQ(tickets->size(), 2u);
        for (auto& t : *tickets) jobs.push_back(std::move(t));
        auto drawer = drawer_job(*tx);
        ASSERT_TRUE(drawer && *drawer);
        jobs.push_back(std::move(**drawer));
    }
    EXPECT_EQ(jobs[0].printer_id, caja.id);
    EXPECT_EQ(jobs[0].printer_name, "Caja");

    devices::receipt::Receipt receipt;
    receipt.money = devices::text::MoneyFormat::for_currency("MXN", 2);
    receipt.title = "La Esquina";
    // The blank lines and carriage returns saved above are dropped, which leaves two lines.
    receipt.header = {"Calle 1", "RFC ABC"};
    receipt.footer = {"¡Gracias!"};
    receipt.number = "12";
    // A closed order prints its closing time, not the 19:05 at which the clock stands.
    receipt.time = "07/03/2025 21:40";
    receipt.service = "Mesa 5 · 4 personas";
    receipt.customer = {"Ana · 555 1234", "Calle 2"};
    receipt.served_by = "Caja 1";
    // The line keeps its full 5000 with its own discount of 500 beside it. Choices and changed
    // ingredients share one list, in that order.
    receipt.lines = {{"Tacos al pastor", {"Salsa verde", "SIN cebolla", "EXTRA queso añejo"}, 2, 5000, 500},
                     {"Agua", {}, 1, 2000, 0}};
    receipt.discount_reason = "Cliente frecuente";
    receipt.subtotal_cents = 7000;
    // Just the discount on the order. The 500 of the line is shown at the line, so the 800 stored
    // on the order must not be printed here.
    receipt.discount_cents = 300;
    receipt.taxes = {{"IVA", 1600, 992}};
    receipt.total_cents = 7192;
    receipt.payments = {{true, 7192, 500, 8000, 308, 0}};
    receipt.due_cents = 0;
    receipt.cols = 48;
    receipt.lang = Lang::Es;
    receipt.open_drawer = true;  // asked for, and Caja opens the drawer

    devices::kitchen::Ticket first;
    first.station = "Cocina caliente";
    first.number = "12";
    first.service = "Mesa 5 · 4 personas · Ana";
    first.time = "19:05";
    first.staff = "Caja 1";
    // Unlike the receipt, a ticket keeps choices, removed and extra ingredients apart, and carries
    // the note for the cook.
    first.lines = {{"Tacos al pastor", 2, {"Salsa verde"}, {"cebolla"}, {"queso añejo"}, "Bien dorados"}};
    first.notes = "Sin prisa";
    first.cols = 32;
    first.lang = Lang::Es;
    first.added = true;  // Agua went to the kitchen before
    // The second ticket differs only in its station and the extra line of water; it is marked as
    // an addition too.
    auto second = first;
    second.station = "Barra";
    second.lines.push_back({"Agua", 1, {}, {}, {}, std::nullopt});

    EXPECT_THAT(print(std::move(jobs)), IsEmpty());
    // The two connections may end in either order. The kick is built with its length given because
    // it contains a zero byte, at which a plain C string would stop after two bytes.
    EXPECT_THAT(front.received(),
                UnorderedElementsAre(devices::receipt::render(receipt), std::string("\x1b\x70\x00\x19\xfa", 5)));
    EXPECT_THAT(kitchen.received(),
                UnorderedElementsAre(devices::kitchen::render(first), devices::kitchen::render(second)));
}

TEST_F(PrintingTest, ReceiptPrinterAndRoutesComeFromTheStore) {
    locate("MXN", 2, "es-MX");
    core::id::ScopedTestClock clock(kNow);
    Order order = sample_order();
    // Turns the paid sample into an open order with 1500 still due, so that the same data has to
    // print as a bill.
    order.status = core::order::OrderStatus::open;
    order.closed_at.reset();
    order.balance_cents = 1500;

    // No printer at all: nothing to build, and no failure either.
    EXPECT_EQ(*receipt_job(db(), order, false, true), std::nullopt);
    EXPECT_THAT(*kitchen_jobs(db(), order, {"i-1"}), IsEmpty());
    EXPECT_EQ(*drawer_job(db()), std::nullopt);

    const auto front = add_printer("Front", PrinterKind::network, "10.0.0.9", 58, true, false);
    add_printer("Bar", PrinterKind::network, "10.0.0.8", 80, false, false);

    // An open order prints as a bill with its balance, at 32 columns; the drawer
    // stays shut because Front does not open it.
    auto bill = receipt_job(db(), order, true, true);
    ASSERT_TRUE(bill && *bill);
    EXPECT_EQ((*bill)->printer_id, front.id);
    // An address without a port gets 9100.
    EXPECT_EQ((*bill)->target, (Target{Target::Network{"10.0.0.9", 9100}}));
    const auto& b = (*bill)->bytes;
    // The call asks for a copy as well, but an open order prints as a bill and not as a copy.
    EXPECT_TRUE(ends_line(b, "CUENTA"));
    EXPECT_FALSE(contains(b, "COPIA"));
    EXPECT_TRUE(ends_line(b, "07/03/2025 19:05"));  // not closed: the time of printing
    EXPECT_TRUE(ends_line(b, "$15.00"));
    // The drawer was asked for, but the kick is missing from the end because this printer isn't
    // marked to open it. Both conditions have to hold.
    EXPECT_FALSE(text_of(b).ends_with(std::string("\x1b\x70\x00\x19\xfa", 5)));
    // In ESC/POS these bytes reset the printer and then select its character table. They come
    // first so that no state left by an earlier document affects this one.
    EXPECT_TRUE(text_of(b).starts_with("\x1b\x40\x1b\x74\x10"));

    // Lines of items that no known work area takes go to the receipt printer
    // under its own name; nothing opens the drawer.
    auto tickets = kitchen_jobs(db(), order, {"i-1", "i-2"});
    ASSERT_TRUE(tickets);
    ASSERT_EQ(tickets->size(), 1u);
    EXPECT_EQ((*tickets)[0].printer_name, "Front");
    // With no station to name, the ticket is headed with the printer's name in upper case.
    EXPECT_TRUE(ends_line((*tickets)[0].bytes, "FRONT"));
    EXPECT_FALSE(contains((*tickets)[0].bytes, "ADICIONAL"));  // both lines are sent now
    EXPECT_EQ(*drawer_job(db()), std::nullopt);
    // An empty list of lines gives no ticket at all, rather than an empty one.
    EXPECT_THAT(*kitchen_jobs(db(), order, {}), IsEmpty());
}

TEST_F(PrintingTest, BeforeSetupDocumentsAreInDollarsAndEnglish) {
    // The store has no location row yet. The context is still built, from defaults, so documents
    // can be printed before setup.
    const auto c = ctx(db());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->money, devices::text::MoneyFormat::for_currency("USD", 2));
    EXPECT_EQ(c->name, "");
    EXPECT_EQ(c->lang, Lang::En);

    add_printer("Front", PrinterKind::network, "10.0.0.9", 80, true, false);
    auto job = receipt_job(db(), sample_order(), true, false);
    // The order is paid and a copy is asked for, so this one does print the mark, unlike the open
    // bill.
    ASSERT_TRUE(job && *job);
    const auto& b = (*job)->bytes;
    EXPECT_TRUE(contains(b, "Order #12"));
    EXPECT_TRUE(contains(b, "Table 5 · 4 guests"));
    EXPECT_TRUE(ends_line(b, "COPY"));
    EXPECT_TRUE(ends_line(b, "NO cebolla"));
    EXPECT_TRUE(ends_line(b, "$71.92"));
    EXPECT_TRUE(ends_line(b, "08/03/2025 03:40"));  // no zone before setup: UTC
}

TEST_F(PrintingTest, ContextFollowsTheLocation) {
    locate("CLP", 0, "es-CL");
    const auto c = ctx(db());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "La Esquina");
    EXPECT_EQ(c->lang, Lang::Es);
    // With 0 digits the amount is in whole pesos: 1234567 is not divided by 100, and the dots only
    // group thousands.
    EXPECT_EQ(c->money.fmt(1'234'567), "$1.234.567");  // no decimal mark
    Order o;
    o.type = core::order::OrderType::takeout;
    o.table_name = "5";
    o.covers = 2;
    // A takeout order leaves out the table and the number of guests, even when both are filled in.
    EXPECT_EQ(service(c->lang, o), "Para llevar");
    EXPECT_EQ(service(Lang::En, o), "Takeout");
}

// ---------------------------------------------------------------- jobs and their dispatch

TEST(Job, UnparsableAddressesFailBeforeAnythingIsSent) {
    // A bare IPv6 address is not accepted. The job is still built and holds the refusal in place
    // of a target, so the problem surfaces as a failure when the batch runs, not as an exception
    // here.
    Printer p{"p-1", "Cocina", PrinterKind::network, "fe80::1", 80, false, false, {}};
    const Job job(p, std::string_view("x"));
    EXPECT_EQ(job.target, (std::unexpected(Refusal{"invalid_address", "invalid printer address"})));
    p.kind = PrinterKind::bluetooth;
    // The blanks around a Bluetooth address are trimmed off.
    p.address = " AA:BB:CC:DD:EE:FF ";
    const Job bt(p, Bytes{});
    EXPECT_EQ(bt.target, (Target{Target::Bluetooth{"AA:BB:CC:DD:EE:FF"}}));
}

// Builds a job without a store: 80 mm paper, neither flag set and no stations.
Job job_for(std::string id, std::string name, PrinterKind kind, std::string address, std::string_view doc) {
    return Job(Printer{std::move(id), std::move(name), kind, std::move(address), 80, false, false, {}}, doc);
}

TEST(MergeBluetooth, JoinsEachBluetoothPrintersJobsIntoItsFirst) {
    std::vector<Job> jobs;
    // The first job of this printer keeps its place in the batch and takes the bytes of the later
    // ones, in order: "one", then "three", then "seven". The two later jobs disappear.
    jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "AA:01", "one"));
    jobs.push_back(job_for("net", "Cocina", PrinterKind::network, "10.0.0.1", "two"));
    jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "AA:01", "three"));
    jobs.push_back(job_for("net", "Cocina", PrinterKind::network, "10.0.0.1", "four"));
    jobs.push_back(job_for("bad", "Caja", PrinterKind::bluetooth, "zz", "five"));
    jobs.push_back(job_for("bad", "Caja", PrinterKind::bluetooth, "zz", "six"));
    jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "AA:01", "seven"));
    std::vector<std::string> out;
    for (const auto& j : merge_bluetooth(std::move(jobs))) out.push_back(j.printer_id + ":" + text_of(j.bytes));
    // Network jobs for one printer stay two jobs; unparsable ones are left alone.
    EXPECT_THAT(out, ElementsAre("bt:onethreeseven", "net:two", "net:four", "bad:five", "bad:six"));
}

constexpr const char* kPrinterService = "000018f0-0000-1000-8000-00805f9b34fb";
constexpr const char* kPrinterCharacteristic = "00002af1-0000-1000-8000-00805f9b34fb";
constexpr const char* kGapService = "00001800-0000-1000-8000-00805f9b34fb";

// The name and generic characteristic are there in both cases, so a device that takes no data
// still connects and has something to discover. Without the printer's characteristic, a job for it
// ends as not_a_printer.
ble::testing::FakePeripheral fake_printer(std::string identifier, bool takes_data = true) {
    ble::testing::FakePeripheral p;
    p.identifier = std::move(identifier);
    p.address = "66:55:44:33:22:11";
    p.local_name = "MTP-II";
    p.characteristics = {{kGapService, "00002a00-0000-1000-8000-00805f9b34fb", 0x0a}};
    if (takes_data)
        p.characteristics.push_back({kPrinterService, kPrinterCharacteristic, ble::kPropWriteWithoutResponse});
    return p;
}

// Runs in virtual time over the fake Bluetooth central.
class BluetoothRun : public ::testing::Test {
protected:
    // An hour of virtual time lets pending waits finish while the central, the clock and the
    // Bluetooth object still exist. Members are destroyed in reverse order, so the context, which
    // holds the waiting coroutines, goes last.
    void TearDown() override { ble::testing::run_for(io, *clock, 1h); }  // idle checks end

    // Moves the virtual clock on until the batch is done, since no real time passes for the fakes.
    // It returns an empty list if that doesn't happen, which by itself looks like success; the
    // EXPECT is what fails the test then.
    std::vector<PrintFailure> print(std::vector<Job> jobs) {
        std::optional<std::vector<PrintFailure>> out;
        asio::co_spawn(io, run(*bt, std::move(jobs)), [&](std::exception_ptr e, std::vector<PrintFailure> f) {
            if (e) std::rethrow_exception(e);
            out = std::move(f);
        });
        EXPECT_TRUE(ble::testing::run_until(io, *clock, [&] { return out.has_value(); }));
        return out.value_or(std::vector<PrintFailure>{});
    }

    asio::io_context io;
    // Declared before the central and the Bluetooth object because both are built from it, and
    // members are initialized in the order they are declared.
    std::shared_ptr<ble::testing::ManualClock> clock = std::make_shared<ble::testing::ManualClock>();
    std::shared_ptr<ble::testing::FakeCentral> central = std::make_shared<ble::testing::FakeCentral>(clock);
    std::shared_ptr<ble::Bluetooth> bt = ble::Bluetooth::create(central, clock);
};

TEST_F(BluetoothRun, EmptyBatchEndsAtOnce) {
    EXPECT_THAT(print({}), IsEmpty());
    // Without jobs the radio is not touched, not even for a scan.
    EXPECT_THAT(central->events(), IsEmpty());
}

TEST_F(BluetoothRun, TicketsForOnePrinterGoOverOneConnection) {
    central->add(fake_printer("AA:01"));
    std::vector<Job> jobs;
    // The jobs use the address in lower case while the device has it in upper case; they must
    // still match.
    for (const char* doc : {"first ticket|", "second ticket|", "third ticket"})
        jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "aa:01", doc));
    EXPECT_THAT(print(std::move(jobs)), IsEmpty());

    EXPECT_EQ(central->count("connect"), 1u);
    EXPECT_EQ(central->count("discover"), 1u);  // one print, not three on a kept link
    // A document may be sent in several writes, so the pieces are joined before they are compared.
    // This checks the order of the tickets, not where the data was split.
    Bytes written;
    for (const auto& w : central->of("write")) written.insert(written.end(), w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(text_of(written), "first ticket|second ticket|third ticket");
}

TEST_F(BluetoothRun, AFailedPrinterIsReportedOnceForAllItsTickets) {
    // No device is added to the central, so the search finds nothing. The three jobs are merged
    // into one first, which is why there is one failure and not three.
    std::vector<Job> jobs;
    for (int i = 0; i < 3; ++i) jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "AA:01", "ticket"));
    const auto failures = print(std::move(jobs));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              (PrintFailure{"bt", "Barra", "not_in_range", "the Bluetooth printer isn't in range or is turned off",
                            std::nullopt, std::nullopt}));
}

TEST_F(BluetoothRun, FailuresComeBackByPrinterNameWhateverTheOrderTheyEnded) {
    central->add(fake_printer("AA:02", false));  // answers, but takes no data
    central->add(fake_printer("AA:04"));
    std::vector<Job> jobs;
    jobs.push_back(job_for("c1", "Cocina", PrinterKind::network, "fe80::1", "x"));   // at once
    jobs.push_back(job_for("b", "Barra", PrinterKind::bluetooth, "AA:01", "x"));     // searches, then gives up
    jobs.push_back(job_for("c2", "Caja", PrinterKind::bluetooth, "AA:02", "x"));     // after connecting
    jobs.push_back(job_for("l", "caja", PrinterKind::network, "", "x"));             // at once
    // Port 0 is refused, just like the empty address above it.
    jobs.push_back(job_for("c3", "Caja", PrinterKind::network, "10.0.0.1:0", "x"));  // at once
    jobs.push_back(job_for("ok", "Alpha", PrinterKind::bluetooth, "AA:04", "x"));    // prints
    std::vector<std::string> got;
    // The printer that works leaves no entry, so six jobs give five failures. Barra heads the list
    // although it had to search, while the bad addresses failed at once.
    for (const auto& f : print(std::move(jobs))) got.push_back(f.printer_name + "/" + f.printer_id + "/" + f.code);
    // Byte order puts upper case first; the two Caja keep the order in which they ended.
    EXPECT_THAT(got, ElementsAre("Barra/b/not_in_range", "Caja/c3/invalid_address", "Caja/c2/not_a_printer",
                                 "Cocina/c1/invalid_address", "caja/l/invalid_address"));
}

TEST_F(BluetoothRun, APrinterNotFoundIsKnownDownUntilAScanHearsItAgain) {
    // The reference stays tied to the device in the central, so the test can switch it on again
    // further down.
    auto& away = central->add(fake_printer("AA:05"));
    away.in_range = false;
    // The failed job has to give its line ids back, so that the caller can tell which lines were
    // not printed.
    const auto one = [&](const char* doc) {
        std::vector<Job> jobs;
        jobs.push_back(job_for("bt", "Barra", PrinterKind::bluetooth, "aa:05", doc));
        jobs.back().item_ids = {"line-1"};
        return print(std::move(jobs));
    };
    auto started = clock->now();
    auto first = one("first");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].code, "not_in_range");
    EXPECT_GE(clock->now() - started, 16s);  // two searches of 8 s

    // Known down: said at once, with the ticket's lines, without touching the radio.
    central->clear_events();
    started = clock->now();
    auto second = one("second");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].code, "printer_down");
    EXPECT_EQ(second[0].item_ids, (std::vector<std::string>{"line-1"}));
    // The virtual clock has not moved, which shows that the second ticket failed without any
    // search or wait.
    EXPECT_EQ(clock->now(), started);
    EXPECT_EQ(central->count("connect"), 0u);

    // Switched on again: a scan in the background hears it, and the next ticket prints as usual.
    away.in_range = true;
    // Time has to pass here because the return is noticed by a background scan, not by the next
    // print.
    ble::testing::run_for(io, *clock, 30s);
    EXPECT_THAT(one("third"), IsEmpty());
    Bytes written;
    for (const auto& w : central->of("write")) written.insert(written.end(), w.bytes.begin(), w.bytes.end());
    // The two failed tickets are not kept and printed later; only the new one reaches the printer.
    EXPECT_EQ(text_of(written), "third");
}

// ---------------------------------------------------------------- the shift report

core::shift::ShiftReport sample_report() {
    // The figures fit together, so a mix-up shows in the output. Sales: 150000 - 5000 = 145000, 16
    // % tax is 23200, and the total of 168200 over 12 orders rounds to 14017.
    core::shift::ShiftReport r;
    r.kind = core::shift::ReportKind::Z;
    r.shift.number = 7;
    r.shift.opened_at = kOpenedAt;
    r.shift.closed_at = kClosedAt;
    r.shift.opened_by_name = "Rosa";
    r.shift.closed_by_name = "Luis";
    // A minute after closing, so a header that used this time instead of the closing time would
    // print 21:41.
    r.generated_at = kClosedAt + 60'000;
    auto& b = r.body;
    b.sales = {12, 150000, 5000, 145000, 23200, 168200, 14017};
    b.tips_cents = 3000;
    b.methods = {{core::payment::Method::cash, 8, 100000, 2000, 1500}, {core::payment::Method::card, 4, 68200, 0, 0}};
    // Expected cash is 50000 + 100000 + 2000 - 1500 + 10000 - 5000 = 155500. The count of 155000
    // leaves a difference of -500.
    b.drawer = {50000, 100000, 2000, 1500, 10000, 5000, 155500, 155000, -500};
    b.by_category = {{"Tacos", 20, 90000}};
    b.by_product = {{"Pastor", 12, 60000}, {"Agua", 5, 10000}};
    b.by_staff = {{"Rosa", 12, 145000}};
    b.by_hour = {{"13", 4, 40000}};
    b.by_day = {{"2025-03-07", 12, 145000}};  // not printed
    b.voids = {2, 3000, 1};
    return r;
}

TEST_F(PrintingTest, ShiftReportNeedsAReceiptPrinter) {
    EXPECT_EQ(*shift_report_job(db(), sample_report()), std::nullopt);
    const auto only = add_printer("Only", PrinterKind::network, "10.0.0.9", 80);
    // The first printer takes the receipt flag by itself, so it is cleared in the table to get a
    // printer without it.
    sql("UPDATE printer SET is_receipt = 0");
    auto one = shift_report_job(db(), sample_report());
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->printer_id, only.id);  // the only printer stands in, unmarked
    add_printer("Other", PrinterKind::network, "10.0.0.8", 80);
    sql("UPDATE printer SET is_receipt = 0");
    // With two unmarked printers neither one stands in, and no job is built.
    EXPECT_EQ(*shift_report_job(db(), sample_report()), std::nullopt);

    // The error for a caller that needed a printer and got no job: a conflict with the present
    // setup, not a failure to print.
    const auto refusal = no_receipt_printer();
    EXPECT_EQ(refusal.status_code(), 409);
    EXPECT_EQ(refusal.body(), R"({"error":{"code":"no_receipt_printer","message":"Set up a receipt printer first"}})");
}

TEST_F(PrintingTest, SpanishZReport) {
    locate("MXN", 2, "es-MX");
    add_printer("Caja", PrinterKind::network, "10.0.0.9", 80, true);
    auto job = shift_report_job(db(), sample_report());
    ASSERT_TRUE(job && *job);

    devices::report::Report want;
    want.cols = 48;
    want.title = "CORTE Z #7";
    want.header = {"La Esquina", "07/03/2025 09:00 - 07/03/2025 21:40", "Abrió: Rosa", "Cerró: Luis"};
    // Money that leaves the drawer or lowers the sales gets a minus sign, though it is stored as a
    // positive amount. Card payments have no lines for tips or refunds because both are 0. Voids
    // combine the number of items with their value, and the orders stand apart.
    want.sections = {
        {"Ventas",
         {{"Órdenes", "12"},
          {"Venta bruta", "$1,500.00"},
          {"Descuentos", "-$50.00"},
          {"Venta neta", "$1,450.00"},
          {"Impuestos", "$232.00"},
          {"Total", "$1,682.00"},
          {"Ticket promedio", "$140.17"},
          {"Propinas", "$30.00"}}},
        {"Formas de pago",
         {{"Efectivo (8)", "$1,000.00"},
          {"  Propinas", "$20.00"},
          {"  Reembolsos", "-$15.00"},
          {"Tarjeta (4)", "$682.00"}}},
        {"Caja",
         {{"Fondo inicial", "$500.00"},
          {"Ventas en efectivo", "$1,000.00"},
          {"Propinas en efectivo", "$20.00"},
          {"Reembolsos", "-$15.00"},
          {"Entradas", "$100.00"},
          {"Salidas", "-$50.00"},
          {"Esperado en caja", "$1,555.00"},
          {"Contado", "$1,550.00"}}},
        {"Por categoría", {{"20 × Tacos", "$900.00"}}},
        {"Por producto", {{"12 × Pastor", "$600.00"}, {"5 × Agua", "$100.00"}}},
        {"Por mesero/cajero", {{"12 × Rosa", "$1,450.00"}}},
        {"Por hora", {{"13:00 (4)", "$400.00"}}},
        {"Anulaciones", {{"Platillos", "2 · $30.00"}, {"Órdenes", "1"}}},
    };
    // The difference is printed as a total of its own and not in the drawer section. It is the
    // count less the expected cash, so a minus means money is missing.
    want.totals = {{"Sobrante / faltante", "-$5.00"}};
    EXPECT_EQ(text_of((*job)->bytes), devices::report::render(want));
}

TEST_F(PrintingTest, EnglishXReportOfAnOpenShiftBeforeCounting) {
    locate("USD", 2, "en-US");
    add_printer("Front", PrinterKind::network, "10.0.0.9", 58, true);
    core::shift::ShiftReport r;
    r.kind = core::shift::ReportKind::X;
    r.shift.number = 7;
    r.shift.opened_at = kOpenedAt;
    // The shift has no closing time, so the period in the header ends at the moment the report was
    // made, 19:05. With nobody named, the lines for who opened and closed it are missing as well.
    r.generated_at = kNow;
    r.body.methods = {{core::payment::Method::card, 1, 1000, 0, 0}};
    auto job = shift_report_job(db(), r);
    ASSERT_TRUE(job && *job);

    devices::report::Report want;
    want.cols = 32;
    want.title = "X REPORT #7";
    want.header = {"La Esquina", "07/03/2025 09:00 - 07/03/2025 19:05"};
    // Sales and the drawer are printed even when all is 0, while the breakdowns and voids are left
    // out when empty. A discount of 0 has no minus sign. Nothing has been counted, so there is
    // neither a counted amount nor a difference.
    want.sections = {
        {"Sales",
         {{"Orders", "0"},
          {"Gross sales", "$0.00"},
          {"Discounts", "$0.00"},
          {"Net sales", "$0.00"},
          {"Tax", "$0.00"},
          {"Total", "$0.00"},
          {"Average ticket", "$0.00"},
          {"Tips", "$0.00"}}},
        {"Payment methods", {{"Card (1)", "$10.00"}}},
        {"Drawer",
         {{"Opening float", "$0.00"},
          {"Cash sales", "$0.00"},
          {"Cash tips", "$0.00"},
          {"Refunds", "$0.00"},
          {"Cash in", "$0.00"},
          {"Cash out", "$0.00"},
          {"Expected in drawer", "$0.00"}}},
    };
    // The renderer gives a string and the job holds a vector of bytes, so the job's side is
    // converted before comparing.
    EXPECT_EQ(text_of((*job)->bytes), devices::report::render(want));
}

// ---------------------------------------------------------------- the record

TEST(PrintFailureRecord, JsonAndSchema) {
    EXPECT_EQ(core::json::write_json(std::vector<PrintFailure>{}), "[]");
    // Optional fields without a value are written as null rather than left out, so clients find
    // the same keys in each record.
    EXPECT_EQ(core::json::write_json(std::vector<PrintFailure>{{"p-1", "Caja", "timeout", "late", std::nullopt, std::nullopt}}),
              R"([{"printerId":"p-1","printerName":"Caja","code":"timeout","message":"late","itemIds":null,)"
              R"("lastReachableAt":null}])");

    core::json::SchemaRegistry reg;
    core::json::register_schema<PrintFailure>(reg);
    ASSERT_EQ(reg.entries().size(), 1u);
    EXPECT_EQ(reg.entries()[0].first, "PrintFailure");
    const auto& s = reg.entries()[0].second;
    EXPECT_EQ(s["description"], "A job that didn't print.");
    // The two optional fields are missing from this list, although they are written as null when
    // empty.
    EXPECT_EQ(s["required"].dump(), R"(["printerId","printerName","code","message"])");
    EXPECT_EQ(s["properties"]["printerId"].dump(), R"({"type":"string"})");
    // The description keeps its line breaks, so wrapping that text differently at its source
    // changes the published schema and fails here.
    EXPECT_EQ(s["properties"]["code"]["description"],
              "`timeout`, `unreachable`, `invalid_address`, `no_bluetooth`,\n`not_in_range`, `not_a_printer`, "
              "`bluetooth_error`, `no_answer` (took the job\nbut didn't answer the status request), `paper_out`, "
              "`cover_open`,\n`printer_fault`, `printer_down` (known unreachable; not tried) (for the UI to\n"
              "translate).");
    EXPECT_EQ(s["properties"]["message"]["description"], "English, for logs and API clients.");
}

}  // namespace
}  // namespace tavlo::hub::printing
