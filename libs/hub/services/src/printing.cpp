/*
 * Builds print jobs for receipts, kitchen tickets, the cash drawer and shift reports, then
 * delivers them side by side and returns the failures. A builder reads the store, lays out a
 * document, renders it to bytes and wraps these in a Job with the printer's parsed target. run_all
 * merges the Bluetooth jobs, starts one deliver task per job and gathers the outcomes through a
 * channel. Two process-wide tables, each behind its own mutex, steer delivery: DownList lets jobs
 * for a printer known down fail at once, and StatusBook decides whether a status answer is worth
 * waiting for.
 */
#include "tavlo/hub/printing.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <utility>

#include "tavlo/core/discount.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/drawer.hpp"
#include "tavlo/devices/kitchen_ticket.hpp"
#include "tavlo/devices/receipt.hpp"
#include "tavlo/devices/report.hpp"
#include "tavlo/devices/text.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::printing {

namespace {

using core::order::Order;
using core::order::OrderItem;
using core::printer::Printer;

Bytes to_bytes(std::string_view document) { return Bytes(document.begin(), document.end()); }

// The lines of a receipt header or footer that hold something: CR LF or LF
// breaks, blank lines dropped, the others as written.
std::vector<std::string> text_lines(std::string_view text) {
    // Walks from break to break: "A\r\n\r\n  B" gives "A" and "  B". The last piece has no '\n'
    // after it and is handled before the loop ends, so text without a final break loses nothing,
    // and empty text gives an empty list.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The trimmed copy only decides whether the line is blank; the line itself goes out
        // untrimmed, so spaces used to indent or centre it survive.
        if (!core::text::trim(line).empty()) out.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool removed(const core::order::QuotedIngredient& ingredient) {
    return ingredient.change == core::recipe::Change::remove;
}

// The report prints discounts and refunds as negative amounts.
std::int64_t minus(std::int64_t amount) {
    // Negating the smallest 64-bit value overflows, which is undefined for signed integers, so
    // that one input becomes the largest value instead.
    return amount == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -amount;
}

// Lays one order out as a receipt. Totals, taxes and payments are copied from the order as it
// stands; only the split of the discount between lines and order is worked out here.
devices::receipt::Receipt make_receipt(const Order& order, const Ctx& ctx, const Printer& printer,
                                       const core::printer::ReceiptSettings& settings, std::string time, bool copy,
                                       bool open_drawer) {
    namespace r = devices::receipt;
    r::Receipt receipt;
    receipt.money = ctx.money;
    receipt.title = ctx.name;
    receipt.header = text_lines(settings.header);
    receipt.footer = text_lines(settings.footer);
    receipt.number = order.number;
    receipt.time = std::move(time);
    receipt.service = service(ctx.lang, order);
    const auto& customer = order.customer;
    // Name and phone share one line with a middle dot between them; if just one is present it
    // stands alone, and with neither no line is added.
    if (customer.name && customer.phone) {
        receipt.customer.push_back(fmt::format("{} \xc2\xb7 {}", *customer.name, *customer.phone));
    } else if (customer.name || customer.phone) {
        receipt.customer.push_back(customer.name ? *customer.name : *customer.phone);
    }
    if (customer.address) receipt.customer.push_back(*customer.address);
    receipt.served_by = order.staff_name;

    core::Money line_discounts = 0;
    for (const OrderItem& item : order.items) {
        // A voided line is left out altogether, so its discount does not enter line_discounts
        // either.
        if (item.voided_at) continue;
        r::Line line;
        line.name = item.name;
        for (const auto& m : item.modifiers) line.mods.push_back(m.name);
        for (const auto& i : item.ingredients) {
            // An ingredient change prints as the language's word for removed or added, then the
            // name in lower case, in the same list as the modifiers.
            line.mods.push_back(fmt::format("{} {}", ctx.lang.change(removed(i)), devices::text::lower(i.name)));
        }
        line.quantity = item.quantity;
        line.total_cents = item.subtotal_cents;
        // The line keeps its full subtotal as its total and carries the discount beside it,
        // computed from that same subtotal.
        line.discount_cents = item.discount ? core::discount::amount(*item.discount, item.subtotal_cents) : 0;
        line_discounts += line.discount_cents;
        receipt.lines.push_back(std::move(line));
    }
    if (order.discount) receipt.discount_reason = order.discount->reason;
    receipt.subtotal_cents = order.subtotal_cents;
    // The order's discount figure includes the line discounts, which are already shown at their
    // lines, so they are taken out here. With 500 in all and 200 on the lines, 300 remains as the
    // discount on the order itself.
    receipt.discount_cents = order.discount_cents - line_discounts;
    for (const auto& tax : order.taxes) receipt.taxes.push_back(r::Tax{tax.name, tax.rate_bp, tax.tax_cents});
    receipt.total_cents = order.total_cents;
    for (const auto& p : order.payments) {
        receipt.payments.push_back(r::Payment{p.method == core::payment::Method::cash, p.amount_cents, p.tip_cents,
                                              p.tendered_cents, p.change_cents, p.refunded_cents});
    }
    // Only an open order can owe anything on paper; in any other status the balance is printed as
    // 0.
    receipt.due_cents = order.status == core::order::OrderStatus::open ? order.balance_cents : 0;
    receipt.cols = columns(printer);
    receipt.lang = ctx.lang;
    receipt.tax_inclusive = order.tax_inclusive;
    receipt.copy = copy;
    // The drawer opens only if the caller asked for it and this printer is set to open one.
    receipt.open_drawer = open_drawer && printer.opens_drawer;
    return receipt;
}

// The kitchen's view of an item: no prices, but the notes, and ingredient changes split into two
// lists.
devices::kitchen::Line kitchen_line(const OrderItem& item) {
    devices::kitchen::Line line;
    line.name = item.name;
    line.quantity = item.quantity;
    for (const auto& m : item.modifiers) line.options.push_back(m.name);
    // Any change other than a removal counts as extra here.
    for (const auto& i : item.ingredients) {
        (removed(i) ? line.removed : line.extra).push_back(devices::text::lower(i.name));
    }
    line.notes = item.notes;
    return line;
}

// ---------------------------------------------------------------- the shift report

struct ReportWords {
    // The fields are plain pointers to string literals, which live as long as the program. Both
    // tables below must fill each field: one left out of a designated initializer becomes null
    // without an error, and formatting it or making a string from it would then fail at run time.
    const char* x_report;
    const char* z_report;
    const char* opened_by;
    const char* closed_by;
    const char* sales;
    const char* orders;
    const char* gross;
    const char* discounts;
    const char* net;
    const char* tax;
    const char* average;
    const char* tips;
    const char* methods;
    const char* cash;
    const char* card;
    const char* refunds;
    const char* drawer;
    const char* opening_float;
    const char* cash_sales;
    const char* cash_tips;
    const char* cash_in;
    const char* cash_out;
    const char* expected;
    const char* counted;
    const char* by_category;
    const char* by_product;
    const char* by_staff;
    const char* by_hour;
    const char* voids;
    const char* items;
    const char* over_short;
};

constexpr ReportWords kSpanish{
    .x_report = "CORTE X",
    .z_report = "CORTE Z",
    .opened_by = "Abri\xc3\xb3",
    .closed_by = "Cerr\xc3\xb3",
    .sales = "Ventas",
    .orders = "\xc3\x93rdenes",
    .gross = "Venta bruta",
    .discounts = "Descuentos",
    .net = "Venta neta",
    .tax = "Impuestos",
    .average = "Ticket promedio",
    .tips = "Propinas",
    .methods = "Formas de pago",
    .cash = "Efectivo",
    .card = "Tarjeta",
    .refunds = "Reembolsos",
    .drawer = "Caja",
    .opening_float = "Fondo inicial",
    .cash_sales = "Ventas en efectivo",
    .cash_tips = "Propinas en efectivo",
    .cash_in = "Entradas",
    .cash_out = "Salidas",
    .expected = "Esperado en caja",
    .counted = "Contado",
    .by_category = "Por categor\u00eda",
    .by_product = "Por producto",
    .by_staff = "Por mesero/cajero",
    .by_hour = "Por hora",
    .voids = "Anulaciones",
    .items = "Platillos",
    .over_short = "Sobrante / faltante",
};

// Fields must stay in the order of their declaration, as C++ demands of designated initializers.
constexpr ReportWords kEnglish{
    .x_report = "X REPORT",
    .z_report = "Z REPORT",
    .opened_by = "Opened by",
    .closed_by = "Closed by",
    .sales = "Sales",
    .orders = "Orders",
    .gross = "Gross sales",
    .discounts = "Discounts",
    .net = "Net sales",
    .tax = "Tax",
    .average = "Average ticket",
    .tips = "Tips",
    .methods = "Payment methods",
    .cash = "Cash",
    .card = "Card",
    .refunds = "Refunds",
    .drawer = "Drawer",
    .opening_float = "Opening float",
    .cash_sales = "Cash sales",
    .cash_tips = "Cash tips",
    .cash_in = "Cash in",
    .cash_out = "Cash out",
    .expected = "Expected in drawer",
    .counted = "Counted",
    .by_category = "By category",
    .by_product = "By product",
    .by_staff = "By staff",
    .by_hour = "By hour",
    .voids = "Voids",
    .items = "Items",
    .over_short = "Over / short",
};

// One row per line, such as "3 × Tacos" with the net amount beside it. An empty list still gives a
// section with its title and no rows.
devices::report::Section breakdown(const char* title, const std::vector<core::shift::BreakdownLine>& lines,
                                   const MoneyFormat& money) {
    devices::report::Section section{title, {}};
    for (const auto& l : lines) {
        section.rows.push_back({fmt::format("{} \xc3\x97 {}", l.quantity, l.label), money.fmt(l.net_cents)});
    }
    return section;
}

// Arranges a shift report as a title, header lines, titled sections of label and amount, and
// closing totals. The figures come ready from the report and nothing is added up here; only signs
// are turned. The two times arrive already formatted.
devices::report::Report make_report(const core::shift::ShiftReport& report, const Ctx& ctx, unsigned cols,
                                    std::string opened, std::string until) {
    // Any language other than Spanish gets the English words.
    const ReportWords& w = ctx.lang == Lang::Es ? kSpanish : kEnglish;
    const MoneyFormat& money = ctx.money;
    const auto& body = report.body;
    const auto& shift = report.shift;

    devices::report::Report out;
    out.cols = cols;
    out.title =
        fmt::format("{} #{}", report.kind == core::shift::ReportKind::X ? w.x_report : w.z_report, shift.number);
    out.header.push_back(ctx.name);
    out.header.push_back(fmt::format("{} - {}", opened, until));
    // The names are optional, and a line is printed only for those present; a shift still open
    // would typically have no closing name.
    if (shift.opened_by_name) out.header.push_back(fmt::format("{}: {}", w.opened_by, *shift.opened_by_name));
    if (shift.closed_by_name) out.header.push_back(fmt::format("{}: {}", w.closed_by, *shift.closed_by_name));

    const auto& s = body.sales;
    out.sections.push_back({w.sales,
                            {{w.orders, std::to_string(s.orders)},
                             {w.gross, money.fmt(s.gross_cents)},
                             {w.discounts, money.fmt(minus(s.discount_cents))},
                             {w.net, money.fmt(s.net_cents)},
                             {w.tax, money.fmt(s.tax_cents)},
                             {"Total", money.fmt(s.total_cents)},
                             {w.average, money.fmt(s.average_ticket_cents)},
                             {w.tips, money.fmt(body.tips_cents)}}});

    devices::report::Section methods{w.methods, {}};
    for (const auto& m : body.methods) {
        const char* name = m.method == core::payment::Method::cash ? w.cash : w.card;
        methods.rows.push_back({fmt::format("{} ({})", name, m.count), money.fmt(m.amount_cents)});
        // Tips and refunds are indented beneath their payment method and left out when zero,
        // unlike the rows of the sales section, which are printed even at zero.
        if (m.tip_cents > 0) methods.rows.push_back({fmt::format("  {}", w.tips), money.fmt(m.tip_cents)});
        if (m.refunded_cents > 0) {
            methods.rows.push_back({fmt::format("  {}", w.refunds), money.fmt(minus(m.refunded_cents))});
        }
    }
    out.sections.push_back(std::move(methods));

    // Refunds and cash paid out are turned negative, so the rows read as a sum that leads to the
    // expected amount; the expected amount itself is taken from the report.
    const auto& d = body.drawer;
    devices::report::Section drawer{w.drawer,
                                    {{w.opening_float, money.fmt(d.opening_float_cents)},
                                     {w.cash_sales, money.fmt(d.cash_sales_cents)},
                                     {w.cash_tips, money.fmt(d.cash_tips_cents)},
                                     {w.refunds, money.fmt(minus(d.cash_refunds_cents))},
                                     {w.cash_in, money.fmt(d.cash_in_cents)},
                                     {w.cash_out, money.fmt(minus(d.cash_out_cents))},
                                     {w.expected, money.fmt(d.expected_cents)}}};
    // A count that was never made is absent, which differs from a count of zero: zero is printed.
    if (d.counted_cents) drawer.rows.push_back({w.counted, money.fmt(*d.counted_cents)});
    out.sections.push_back(std::move(drawer));

    out.sections.push_back(breakdown(w.by_category, body.by_category, money));
    out.sections.push_back(breakdown(w.by_product, body.by_product, money));
    out.sections.push_back(breakdown(w.by_staff, body.by_staff, money));
    devices::report::Section hours{w.by_hour, {}};
    for (const auto& l : body.by_hour) {
        // The label is the hour alone, so "14" with a quantity of 6 prints as "14:00 (6)".
        hours.rows.push_back({fmt::format("{}:00 ({})", l.label, l.quantity), money.fmt(l.net_cents)});
    }
    out.sections.push_back(std::move(hours));

    const auto& v = body.voids;
    // The whole section is dropped when nothing was voided.
    if (v.items > 0 || v.orders > 0) {
        out.sections.push_back({w.voids,
                                {{w.items, fmt::format("{} \xc2\xb7 {}", v.items, money.fmt(v.items_cents))},
                                 {w.orders, std::to_string(v.orders)}}});
    }

    // Tests that a difference exists, not that it differs from zero, so a drawer that matches
    // exactly still prints its zero.
    if (d.over_short_cents) out.totals.push_back({w.over_short, money.fmt(*d.over_short_cents)});
    return out;
}

// ---------------------------------------------------------------- dispatch

using Outcome = std::optional<PrintFailure>;
using Results = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
using devices::transport::PrintError;

// Moves the printer's id and name and the item ids out of the job, so the job must not be read
// afterwards. A job without item ids yields no list at all, not an empty one.
PrintFailure failure_of(Job& job, std::string code, std::string message) {
    std::optional<std::vector<std::string>> items;
    if (!job.item_ids.empty()) items = std::move(job.item_ids);
    return PrintFailure{std::move(job.printer_id), std::move(job.printer_name), std::move(code), std::move(message),
                        std::move(items), std::nullopt};
}

// ---------------------------------------------------------------- printers known down

// A printer that did not take the connection within the limit (unplugged, switched off, off the
// network) would hold every send for the whole limit. Such a printer is noted here and checked
// again in the background; while that check goes on, its jobs fail at once. Keyed by network
// target: two printer rows at one address are one printer.
class DownList {
public:
    static DownList& shared() {
        static auto* list = new DownList;  // never destroyed: a check may still unwind at exit
        return *list;
    }

    // Set when the target is known down and a check is running: when it was last reached.
    std::optional<std::optional<std::int64_t>> known_down(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        // Both flags are needed. Down without a running check means nobody would ever find the
        // printer again, so a send is let through to try it. Checking without down means the
        // printer was reached by other means while the check was still pausing.
        if (it == entries_.end() || !it->second.down || !it->second.checking) return std::nullopt;
        return it->second.last_reached;
    }
    void reached(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& e = entries_[key];
        // The checking flag is left alone, because a background check may still be running; only
        // that check clears it when it ends. Otherwise the next failure would start a second check
        // beside the first.
        e.down = false;
        e.last_reached = core::id::now_ms();
    }
    // Notes the target down; true when the caller is to start its check.
    bool went_down(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& e = entries_[key];
        e.down = true;
        // One check per target: if one is still running it carries on, and the caller starts none.
        // Two jobs failing together for the same printer therefore lead to a single check.
        if (e.checking) return false;
        e.checking = true;
        return true;
    }
    // The check ended: it found the printer, or its runtime stopped (then the next failure starts another).
    void check_ended(const std::string& key) {
        std::lock_guard lock(mutex_);
        entries_[key].checking = false;
    }

private:
    struct Entry {
        bool down = false;
        bool checking = false;
        std::optional<std::int64_t> last_reached;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// Gives the host and port as the key for a network target and nothing for any other kind. Targets
// without a key are never noted down and always get a real send.
std::optional<std::string> down_key(const Target& target) {
    const auto* net = std::get_if<Target::Network>(&target.value);
    if (!net) return std::nullopt;
    return fmt::format("{}:{}", net->host, net->port);
}

// A Bluetooth printer is one peripheral of one Bluetooth state.
std::string down_key(const devices::bluetooth::Bluetooth& radio, const Target::Bluetooth& bt) {
    // The radio's address in memory is part of the key, so two Bluetooth states keep separate
    // records. The id is lower-cased, so spellings that differ only in case share one entry.
    return fmt::format("bt:{}:{}", static_cast<const void*>(&radio), core::text::ascii_lower(bt.id));
}

// Failures that mean the printer did not take the connection at all. A refused connection fails
// at once anyway; a stalled printer is found reachable by the first check. A Bluetooth printer
// that no search heard is away or switched off.
bool means_down(const Target& target, const PrintError& e) {
    // For Bluetooth only "not in range" counts; a timeout there does not mark the printer down.
    if (target.bluetooth()) return e.kind() == PrintError::Kind::not_in_range;
    if (e.kind() == PrintError::Kind::timeout) return true;
    if (e.kind() != PrintError::Kind::unreachable) return false;
    // Among unreachable errors the system code decides: no route to the host or network, or the
    // system's own timeout, count as down, and other codes do not.
    const auto& os = e.os_error();
    return os == std::errc::host_unreachable || os == std::errc::network_unreachable || os == std::errc::timed_out;
}

// The printer took the connection and said (or would not say) how it is.
bool answered(const PrintError& e) {
    using K = PrintError::Kind;
    // No answer belongs here too, since the connection was made; deliver separates it from the
    // real answers when it updates the StatusBook.
    return e.kind() == K::no_answer || e.kind() == K::paper_out || e.kind() == K::cover_open ||
           e.kind() == K::printer_fault;
}

// ---------------------------------------------------------------- what printers say of themselves

// Whether each printer has answered a status request in this run, or left one unanswered without
// ever having answered. Keyed by printer and network target: another address is another printer.
class StatusBook {
public:
    static StatusBook& shared() {
        static auto* book = new StatusBook;  // never destroyed, as the down list
        return *book;
    }
    // True the first time the printer answers in this run.
    bool answered(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& e = entries_[key];
        e.silent = false;
        // The exchange sets the flag and returns its old value, so of several tasks hearing the
        // same printer just one gets true and goes on to store it.
        return !std::exchange(e.answered, true);
    }
    void silent(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& e = entries_[key];
        // Silence is noted only for a printer that has not answered in this run. One that has is
        // taken to be stalled, and its silence stays a failure.
        if (!e.answered) e.silent = true;
    }
    bool has_answered(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        return it != entries_.end() && it->second.answered;
    }
    bool known_silent(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        return it != entries_.end() && it->second.silent;
    }
    // Keeps the store for later writes. Until this is called store() returns nothing, and first
    // answers are remembered for this run only.
    void remember_in(store::Store store) {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
    }
    std::optional<store::Store> store() {
        std::lock_guard lock(mutex_);
        return store_;
    }

private:
    // The two flags are never true together: an answer clears silent, and silent is set only while
    // answered is false.
    struct Entry {
        bool answered = false;
        bool silent = false;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::optional<store::Store> store_;
};

// Unlike the key of the down list this includes the printer's id, so two printer rows at one
// address keep separate records here while sharing their down state.
std::optional<std::string> status_key(const std::string& printer_id, const Target& target) {
    const auto* net = std::get_if<Target::Network>(&target.value);
    if (!net) return std::nullopt;  // only network printers are asked
    return fmt::format("{}|{}:{}", printer_id, net->host, net->port);
}

// A rare write (once in a printer's life), away from the network threads.
void store_first_answer(std::string printer_id) {
    auto store = StatusBook::shared().store();
    // Without a store the answer is dropped, and it is not tried again in this run for the same
    // key, because StatusBook::answered returns true only once.
    if (!store) return;
    // A single thread made at first use and never destroyed. The writes run one after another and
    // the coroutine that heard the answer does not wait on the database. A failed write is only
    // reported.
    static auto* pool = new boost::asio::thread_pool(1);
    // The lambda owns its store and id, since the caller will usually have returned before it
    // runs.
    boost::asio::post(*pool, [store = std::move(*store), id = std::move(printer_id)] {
        auto written = store::transact(store, [&](store::Tx tx) { return store::printers::set_answers_status(tx, id, true); });
        if (!written) error::report("printer " + id + " answered its status: ", written.error().to_string());
    });
}

// Probes a network printer until it takes a connection, the first time at once and then after a
// pause each time. Started only by the caller to whom went_down returned true.
Task<void> recheck(std::string key, Target target) {
    // Clears the checking flag in a destructor, so this happens on return, on an exception and
    // when the coroutine is destroyed with its runtime. If the flag stayed set, jobs for that
    // printer would go on failing at once with no check left to end it.
    struct Ended {
        std::string key;
        ~Ended() { DownList::shared().check_ended(key); }
    } ended{key};
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        auto probing = devices::transport::probe(target, kRecheckLimit);
        if (co_await std::move(probing)) {
            DownList::shared().reached(key);
            co_return;
        }
        boost::asio::steady_timer pause(executor, kRecheckEvery);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

// Listens for a Bluetooth printer that was not found, until a scan made since hears it.
Task<void> recheck_bluetooth(std::string key, std::shared_ptr<devices::bluetooth::Bluetooth> radio, std::string id) {
    struct Ended {
        std::string key;
        ~Ended() { DownList::shared().check_ended(key); }
    } ended{key};
    // Taken before the first scan and on the radio's own clock, the one the sightings are compared
    // with. A sighting from before the failure therefore doesn't count as finding the printer.
    const auto since = radio->clock().now();
    for (;;) {
        // The outcome of the scan is ignored; only whether the printer was heard since the start
        // decides.
        auto looking = radio->look_around(devices::bluetooth::kBackgroundScanLength);
        (void)co_await std::move(looking);
        if (auto seen = radio->last_seen(id); seen && *seen >= since) {
            DownList::shared().reached(key);
            co_return;
        }
        auto pause = radio->clock().sleep_for(kBluetoothRecheckEvery);
        co_await std::move(pause);
    }
}

// One job's task: nothing when the bytes were delivered.
Task<Outcome> deliver(devices::bluetooth::Bluetooth* ble, Job job) {
    // An address that could not be parsed was kept in the job when it was built; it surfaces here
    // as an ordinary failure, before anything is sent.
    if (!job.target) {
        auto refusal = std::move(job.target.error());
        co_return failure_of(job, std::move(refusal.code), std::move(refusal.message));
    }
    const auto* bt = job.target->bluetooth();
    // The radio is needed for Bluetooth targets only: the one passed in, or the shared one if none
    // was. For other targets it stays null.
    devices::bluetooth::Bluetooth* radio = bt ? (ble ? ble : &devices::bluetooth::Bluetooth::shared()) : nullptr;
    const auto key = bt ? std::optional(down_key(*radio, *bt)) : down_key(*job.target);
    if (key) {
        if (auto last = DownList::shared().known_down(*key)) {
            // The job fails without a connection attempt, with the time the printer was last
            // reached, and keeps its item ids so the caller can tell which lines did not print.
            auto down = printer_down(job.printer_id, job.printer_name, *last);
            if (!job.item_ids.empty()) down.item_ids = std::move(job.item_ids);
            co_return down;
        }
    }
    // The send below moves the target out of the job, after which bt must no longer be used. This
    // copy serves the steps after the send; the status key is likewise made before it.
    std::optional<Target> kept;
    if (key) kept = *job.target;
    const auto book = status_key(job.printer_id, *job.target);
    auto& status = StatusBook::shared();
    // Known not to answer, and never did: not asked, not waited for.
    if (book && !job.always_ask && !job.answered_before && status.known_silent(*book)) {
        job.confirm = devices::transport::Confirm::none;
    }
    // Read after confirm may have been set to none, so a printer that was not asked isn't recorded
    // as answering or silent.
    const bool asked = book && job.confirm == devices::transport::Confirm::status;
    // Made as a named local, never as a temporary inside the co_await.
    auto sending = ble ? devices::transport::send(*ble, std::move(*job.target), std::move(job.bytes), kJobLimit,
                                                  job.confirm)
                       : devices::transport::send(std::move(*job.target), std::move(job.bytes), kJobLimit, job.confirm);
    auto sent = co_await std::move(sending);
    if (asked) {
        // A delivered job counts as an answer, and so does a reported fault such as paper out: the
        // printer spoke, even if the news was bad.
        if (sent || (answered(sent.error()) && sent.error().kind() != PrintError::Kind::no_answer)) {
            // The order of the two tests matters: the book is updated even when the stored flag
            // was already set, and only the write to the store is skipped.
            if (status.answered(*book) && !job.answered_before) store_first_answer(job.printer_id);
        } else if (sent.error().kind() == PrintError::Kind::no_answer && !job.answered_before &&
                   !status.has_answered(*book)) {
            // It took the bytes and has never said how it is: a model that does not answer, not a
            // stalled printer. Sent, not confirmed.
            status.silent(*book);
            // Turns the missing answer into success, so the steps below treat the printer as
            // reached and report no failure. With always_ask the error stands.
            if (!job.always_ask) sent = {};
        }
    }
    if (key) {
        if (sent || answered(sent.error())) {
            // went_down is called only for errors that mean down, and it both notes the state and
            // says whether a check must be started.
            DownList::shared().reached(*key);
        } else if (means_down(*kept, sent.error()) && DownList::shared().went_down(*key)) {
            const auto executor = co_await boost::asio::this_coro::executor;
            if (const auto* away = kept->bluetooth()) {
                // The detached check outlives this task, so it holds a shared pointer to the radio
                // rather than the raw one.
                boost::asio::co_spawn(executor, recheck_bluetooth(*key, radio->shared_from_this(), away->id),
                                      boost::asio::detached);
            } else {
                boost::asio::co_spawn(executor, recheck(*key, std::move(*kept)), boost::asio::detached);
            }
        }
    }
    if (sent) co_return std::nullopt;
    // Logged before failure_of moves the printer's name out of the job. The returned failure
    // carries just the code and message.
    if (const auto& stack = sent.error().stack_text(); !stack.empty())
        spdlog::warn("printer {}: {} ({})", job.printer_name, sent.error().message(), stack);
    co_return failure_of(job, std::string(sent.error().code()), sent.error().message());
}

Task<std::vector<PrintFailure>> run_all(devices::bluetooth::Bluetooth* ble, std::vector<Job> jobs) {
    // Merging comes first because the channel's size and the number of outcomes to wait for are
    // taken from the merged list.
    jobs = merge_bluetooth(std::move(jobs));
    std::vector<PrintFailure> failures;
    if (jobs.empty()) co_return failures;

    // Each task reports into the channel as it ends, so the failures arrive in the order of ending.
    const auto executor = co_await boost::asio::this_coro::executor;
    // Room for one outcome per job, and each task sends exactly one, so try_send never finds the
    // channel full. The handlers share ownership, so the channel survives even if this coroutine
    // is dropped while tasks are still running.
    auto results = std::make_shared<Results>(executor, jobs.size());
    const std::size_t count = jobs.size();
    for (auto& job : jobs) {
        auto task = deliver(ble, std::move(job));
        auto report = [results](std::exception_ptr failed, Outcome outcome) {
            // An outcome is sent even in this case; without it the receiving loop below would wait
            // forever for the missing one.
            if (failed) outcome.reset();  // a task that broke reports nothing
            results->try_send(boost::system::error_code{}, std::move(outcome));
        };
        // The tasks run on the caller's executor at the same time, so a slow printer does not
        // delay the others, though the result waits for the last of them.
        boost::asio::co_spawn(executor, std::move(task), std::move(report));
    }
    for (std::size_t ended = 0; ended < count; ++ended) {
        auto outcome = co_await results->async_receive(boost::asio::use_awaitable);
        if (outcome) failures.push_back(std::move(*outcome));
    }
    // Sorting by name makes the result independent of which printer finished first; failures with
    // equal names stay in the order of ending.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const PrintFailure& a, const PrintFailure& b) { return a.printer_name < b.printer_name; });
    co_return failures;
}

}  // namespace

// Characters per line by paper width: 80 mm gives 48, and 58 mm gives 32.
unsigned columns(const Printer& printer) { return printer.paper_mm >= 59 ? 48 : 32; }

// Collects the money format, name and language that the documents need.
std::expected<Ctx, store::Error> ctx(store::Db db) {
    auto location = store::setup::location(db);
    if (!location) return std::unexpected(location.error());
    // The outer value carries a store error, the inner one may simply be empty. With no location
    // set up yet, documents still print, in dollars and English and without a name.
    if (!*location) return Ctx{MoneyFormat::for_currency("USD", 2), "", Lang::En};
    const auto& l = **location;
    return Ctx{MoneyFormat::for_currency(l.currency, l.currency_digits), l.name, Lang::from_locale(l.locale)};
}

std::string service(Lang lang, const Order& order) {
    return lang.service(core::json::enum_text(order.type), order.table_name, order.covers);
}

namespace {

// Turns a parse error into a Refusal kept inside the Job, so a bad address doesn't stop a job from
// being built; deliver reports it.
std::expected<Target, Refusal> target_of(const Printer& printer) {
    auto parsed = Target::parse(core::json::enum_text(printer.kind), printer.address);
    if (!parsed) return std::unexpected(Refusal{std::string(parsed.error().code()), parsed.error().message()});
    return std::move(*parsed);
}

}  // namespace

// answered_before is a snapshot of the stored flag at the time of building. deliver goes by it, so
// a printer known from an earlier run to answer is asked again and its silence counts as a
// failure.
Job::Job(const Printer& printer, Bytes document)
    : printer_id(printer.id),
      printer_name(printer.name),
      target(target_of(printer)),
      bytes(std::move(document)),
      answered_before(printer.answers_status) {}

// Records an answer for the given printer and target, and writes it to the store only if it is the
// first in this run and the caller says it isn't stored yet. Targets that are not on the network
// are ignored.
void answered_status(const std::string& printer_id, const Target& target, bool stored) {
    const auto book = status_key(printer_id, target);
    if (book && StatusBook::shared().answered(*book) && !stored) store_first_answer(printer_id);
}

void remember_answers_in(store::Store store) { StatusBook::shared().remember_in(std::move(store)); }

// Leaves the item ids empty; deliver fills them in for jobs that have some.
PrintFailure printer_down(std::string printer_id, std::string printer_name,
                          std::optional<std::int64_t> last_reachable_at) {
    return PrintFailure{std::move(printer_id), std::move(printer_name), "printer_down",
                        "the printer wasn't reachable at the last try; it's being checked again in the background",
                        std::nullopt, last_reachable_at};
}

// Clears the down mark, so the next job is sent instead of failing at once. This has an effect for
// network targets only, since the key used here is empty for other kinds.
void reached(const Target& target) {
    if (auto key = down_key(target)) DownList::shared().reached(*key);
}

Job::Job(const Printer& printer, std::string_view document) : Job(printer, to_bytes(document)) {}

std::expected<Job, store::Error> receipt_job(store::Db db, const Order& order, const Ctx& ctx, const Printer& printer,
                                             bool copy, bool open_drawer) {
    auto settings = store::printers::receipt_settings(db);
    if (!settings) return std::unexpected(settings.error());
    // A closed order prints the time it was closed, so a later copy shows the same time as the
    // first receipt; an order without a closing time gets the present one.
    auto time = store::printers::local_time(db, order.closed_at ? *order.closed_at : core::id::now_ms(), true);
    if (!time) return std::unexpected(time.error());
    const auto receipt = make_receipt(order, ctx, printer, *settings, std::move(*time), copy, open_drawer);
    return Job(printer, devices::receipt::render(receipt));
}

std::expected<std::optional<Job>, store::Error> receipt_job(store::Db db, const Order& order, bool copy,
                                                            bool open_drawer) {
    auto printers = store::printers::list(db);
    if (!printers) return std::unexpected(printers.error());
    // Points into the list read above, which must stay alive until the job is built.
    const Printer* printer = store::printers::receipt_of(*printers);
    // No receipt printer is not an error: the caller gets an empty optional and must tell it apart
    // from a store failure.
    if (!printer) return std::optional<Job>{};
    auto context = ctx(db);
    if (!context) return std::unexpected(context.error());
    auto job = receipt_job(db, order, *context, *printer, copy, open_drawer);
    if (!job) return std::unexpected(job.error());
    return std::optional<Job>{std::move(*job)};
}

// Makes one job per route, each with the lines that route lists. sent_ids names the lines of this
// round and is used only to decide whether the tickets are marked as an addition.
std::expected<std::vector<Job>, store::Error> kitchen_jobs(store::Db db, const Order& order,
                                                           const std::vector<store::printers::KitchenRoute>& routes,
                                                           const std::vector<std::string>& sent_ids, const Ctx& ctx) {
    std::vector<Job> jobs;
    if (routes.empty()) return jobs;
    const auto sent_now = [&](const std::string& id) {
        return std::find(sent_ids.begin(), sent_ids.end(), id) != sent_ids.end();
    };
    // An addition when the order had lines in the kitchen before these were sent: a reprint of the
    // first round is no addition, whatever was sent with it or after it.
    std::optional<std::int64_t> round;
    // Finds the earliest time at which any of the lines now being printed was sent.
    for (const OrderItem& item : order.items) {
        if (item.sent_at && sent_now(item.id) && (!round || *item.sent_at < *round)) round = item.sent_at;
    }
    // With A sent at 100 and B at 200, printing B gives round 200, and A came before it, so the
    // ticket is an addition. Reprinting A gives round 100, and B came later, so it is not. Voided
    // lines don't count. If none of the printed lines has a sent time, any other sent line makes
    // it an addition.
    const bool added = std::any_of(order.items.begin(), order.items.end(), [&](const OrderItem& item) {
        return item.sent_at && !item.voided_at && !sent_now(item.id) && (!round || *item.sent_at < *round);
    });
    // Read once, so all tickets of this call carry the same time.
    auto time = store::printers::local_time(db, core::id::now_ms(), false);
    if (!time) return std::unexpected(time.error());
    std::string label = service(ctx.lang, order);
    if (order.customer.name) label += fmt::format(" \xc2\xb7 {}", *order.customer.name);

    for (const auto& route : routes) {
        devices::kitchen::Ticket ticket;
        ticket.station = route.station;
        ticket.number = order.number;
        ticket.service = label;
        ticket.time = *time;
        ticket.staff = order.staff_name;
        // Going through the order rather than the route keeps the lines in the order's own
        // sequence on each ticket.
        for (const OrderItem& item : order.items) {
            if (std::find(route.item_ids.begin(), route.item_ids.end(), item.id) != route.item_ids.end()) {
                ticket.lines.push_back(kitchen_line(item));
            }
        }
        ticket.notes = order.notes;
        ticket.cols = columns(route.printer);
        ticket.lang = ctx.lang;
        ticket.added = added;
        jobs.emplace_back(route.printer, devices::kitchen::render(ticket));
        // Lets a failure name the lines that did not reach this station.
        jobs.back().item_ids = route.item_ids;
    }
    return jobs;
}

std::expected<std::vector<Job>, store::Error> kitchen_jobs(store::Db db, const Order& order,
                                                           const std::vector<std::string>& sent_ids) {
    // With nothing sent, or nothing routed to a printer, the result is an empty list, and the
    // context is not read.
    if (sent_ids.empty()) return std::vector<Job>{};
    auto routes = store::printers::kitchen_routes(db, sent_ids);
    if (!routes) return std::unexpected(routes.error());
    if (routes->empty()) return std::vector<Job>{};
    auto context = ctx(db);
    if (!context) return std::unexpected(context.error());
    return kitchen_jobs(db, order, *routes, sent_ids, *context);
}

std::expected<std::optional<Job>, store::Error> drawer_job(store::Db db) {
    auto printer = store::printers::drawer_printer(db);
    if (!printer) return std::unexpected(printer.error());
    // An empty optional means that no printer is there to open a drawer; a store error is returned
    // separately above.
    if (!*printer) return std::optional<Job>{};
    return std::optional<Job>{Job(**printer, devices::drawer_kick())};
}

std::expected<std::optional<Job>, store::Error> shift_report_job(store::Db db, const core::shift::ShiftReport& report) {
    auto printers = store::printers::list(db);
    if (!printers) return std::unexpected(printers.error());
    const Printer* printer = store::printers::receipt_of(*printers);
    if (!printer) return std::optional<Job>{};
    auto context = ctx(db);
    if (!context) return std::unexpected(context.error());
    auto opened = store::printers::local_time(db, report.shift.opened_at, true);
    if (!opened) return std::unexpected(opened.error());
    // A closed shift runs until its closing time; for one still open the report covers the time up
    // to when it was generated.
    auto until = store::printers::local_time(db, report.shift.closed_at.value_or(report.generated_at), true);
    if (!until) return std::unexpected(until.error());
    const auto layout = make_report(report, *context, columns(*printer), std::move(*opened), std::move(*until));
    return std::optional<Job>{Job(*printer, devices::report::render(layout))};
}

ApiError no_receipt_printer() {
    return ApiError(Status::conflict, "no_receipt_printer", "Set up a receipt printer first");
}

// Joins Bluetooth jobs for the same printer into the earliest of them, since run_all starts its
// jobs together and they would otherwise reach for one peripheral at the same time. Jobs for P, a
// network printer and P again become two, the first holding both documents of P in order. Other
// jobs pass through unchanged.
std::vector<Job> merge_bluetooth(std::vector<Job> jobs) {
    std::vector<Job> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
        if (job.target && job.target->bluetooth()) {
            auto same = std::find_if(out.begin(), out.end(), [&](const Job& earlier) {
                return earlier.target && earlier.target->bluetooth() && earlier.printer_id == job.printer_id;
            });
            if (same != out.end()) {
                // Only the bytes and item ids of the later job are carried over; settings such as
                // confirm stay those of the first. The joined job succeeds or fails as one, and a
                // failure lists the items of both.
                same->bytes.insert(same->bytes.end(), job.bytes.begin(), job.bytes.end());
                same->item_ids.insert(same->item_ids.end(), job.item_ids.begin(), job.item_ids.end());
                continue;
            }
        }
        out.push_back(std::move(job));
    }
    return out;
}

// With no radio given, Bluetooth targets use the shared one.
Task<std::vector<PrintFailure>> run(std::vector<Job> jobs) { return run_all(nullptr, std::move(jobs)); }

// The radio is held by plain pointer while the jobs run, so it must outlive the returned task. It
// must also be owned by a shared_ptr, because a check for a missing printer takes a share of it.
Task<std::vector<PrintFailure>> run(devices::bluetooth::Bluetooth& ble, std::vector<Job> jobs) {
    return run_all(&ble, std::move(jobs));
}

// A null pointer is allowed here and means the shared radio.
Task<std::vector<PrintFailure>> run(devices::bluetooth::Bluetooth* ble, std::vector<Job> jobs) {
    return run_all(ble, std::move(jobs));
}

}  // namespace tavlo::hub::printing
