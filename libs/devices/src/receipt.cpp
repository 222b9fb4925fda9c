/*
 * Lays out a customer receipt or unpaid bill as printer bytes, from heading through items, totals
 * and payments to the footer. Amounts are printed as given: nothing is recomputed here except a
 * sum of line discounts, which decides whether a subtotal is shown. Labels come from one of two
 * word tables chosen by language, and two-column rows go through Doc::pair.
 */
#include "tavlo/devices/receipt.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavlo/core/money.hpp"
#include "tavlo/devices/drawer.hpp"
#include "tavlo/devices/escpos.hpp"

namespace tavlo::devices::receipt {

using escpos::Align;
using escpos::Size;

namespace {

// Both tables below fill this by position, so a new or moved field needs the same change in kEs
// and kEn.
struct Words {
    const char* bill;
    const char* copy;
    const char* order;
    const char* served_by;
    const char* discount;
    const char* included;
    const char* cash;
    const char* card;
    const char* tip;
    const char* tendered;
    const char* change;
    const char* refunded;
    const char* due;
};

constexpr Words kEs{"CUENTA", "COPIA", "Orden", "Atendi\xc3\xb3", "Descuento", "incluido", "Efectivo", "Tarjeta",
                    "Propina", "Recibido", "Cambio", "Reembolsado", "Por pagar"};
constexpr Words kEn{"BILL", "COPY", "Order", "Served by", "Discount", "included", "Cash", "Card",
                    "Tip", "Tendered", "Change", "Refunded", "Due"};

}  // namespace

std::string rate_text(std::int64_t rate_bp) {
    // Magnitude in unsigned arithmetic, so that no rate overflows or prints two signs.
    const std::uint64_t m = rate_bp < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(rate_bp)
                                        : static_cast<std::uint64_t>(rate_bp);
    const char* sign = rate_bp < 0 ? "-" : "";
    // Rates are in hundredths of a percent: 1900 prints as "19%", 825 as "8.25%" and -50 as
    // "-0.50%".
    if (m % 100 == 0) return fmt::format("{}{}%", sign, m / 100);
    return fmt::format("{}{}.{:02}%", sign, m / 100, m % 100);
}

std::string render(const Receipt& r) {
    const Words& w = r.lang == text::Lang::Es ? kEs : kEn;
    const auto money = [&](std::int64_t cents) { return r.money.fmt(cents); };

    escpos::Doc doc(r.cols);
    doc.align(Align::Center).bold(true).size(Size::Double).line(r.title).size(Size::Normal).bold(false);
    for (const auto& h : r.header) doc.line(h);
    // An amount still due wins over the copy mark: an unpaid reprint is headed as a bill.
    if (r.due_cents > 0) {
        doc.bold(true).line(w.bill).bold(false);
    } else if (r.copy) {
        doc.bold(true).line(w.copy).bold(false);
    }
    doc.align(Align::Left).rule('-');
    doc.pair(fmt::format("{} #{}", w.order, r.number), r.service);
    doc.line(r.time);
    if (r.served_by) doc.line(fmt::format("{}: {}", w.served_by, *r.served_by));
    for (const auto& c : r.customer) doc.line(c);
    doc.rule('-');

    // A wider type than the single amounts, so that adding up many lines has headroom.
    core::i128 line_discounts = 0;
    for (const auto& l : r.lines) {
        doc.pair(fmt::format("{} {}", l.quantity, l.name), money(l.total_cents));
        for (const auto& m : l.mods) doc.line(fmt::format("  {}", m));
        // Discounts are stored as positive amounts and negated for print. The item row above shows
        // total_cents as it was given.
        if (l.discount_cents > 0) doc.pair(fmt::format("  {}", w.discount), money(-l.discount_cents));
        line_discounts += l.discount_cents;
    }
    doc.rule('-');

    // With taxes included and no discount, the subtotal would add nothing, so it is left out. Line
    // discounts bring it back but get no row of their own here, having been printed under their
    // items.
    if (!r.tax_inclusive || r.discount_cents > 0 || line_discounts > 0) {
        doc.pair("Subtotal", money(r.subtotal_cents));
        if (r.discount_cents > 0) {
            const std::string label =
                r.discount_reason ? fmt::format("{} ({})", w.discount, *r.discount_reason) : std::string(w.discount);
            doc.pair(label, money(-r.discount_cents));
        }
        // Taxes that are added on top stand between the subtotal and the total, so that the column
        // adds up downwards. Included taxes come after the total, marked as included, since they
        // are already part of it.
        if (!r.tax_inclusive) {
            for (const auto& t : r.taxes) doc.pair(fmt::format("{} {}", t.name, rate_text(t.rate_bp)), money(t.amount_cents));
        }
    }
    doc.bold(true).size(Size::Tall).pair("TOTAL", money(r.total_cents)).size(Size::Normal).bold(false);
    if (r.tax_inclusive) {
        for (const auto& t : r.taxes) {
            doc.pair(fmt::format("{} {} {}", t.name, rate_text(t.rate_bp), w.included), money(t.amount_cents));
        }
    }

    if (!r.payments.empty()) {
        doc.rule('-');
        for (const auto& p : r.payments) {
            doc.pair(p.cash ? w.cash : w.card, money(p.amount_cents));
            if (p.tip_cents > 0) doc.pair(fmt::format("  {}", w.tip), money(p.tip_cents));
            // The tendered amount is worth showing just when cash was given back; an exact cash
            // payment prints one row.
            if (p.cash && p.change_cents > 0) {
                doc.pair(fmt::format("  {}", w.tendered), money(p.tendered_cents));
                doc.pair(fmt::format("  {}", w.change), money(p.change_cents));
            }
            if (p.refunded_cents > 0) doc.pair(fmt::format("  {}", w.refunded), money(-p.refunded_cents));
        }
    }
    // Repeats at the bottom the same condition that chose the bill heading, so the two appear
    // together.
    if (r.due_cents > 0) doc.bold(true).pair(w.due, money(r.due_cents)).bold(false);

    if (!r.footer.empty()) {
        doc.rule('-').align(Align::Center);
        for (const auto& f : r.footer) doc.line(f);
        doc.align(Align::Left);
    }
    doc.feed(4).cut();
    // Sent through raw because line would encode the control bytes as '?'. It follows the cut, so
    // it is the last thing in the stream.
    if (r.open_drawer) doc.raw(drawer_kick());
    return std::move(doc).into_bytes();
}

}  // namespace tavlo::devices::receipt
