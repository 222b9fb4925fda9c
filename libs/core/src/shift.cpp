/*
 * Validates the inputs for opening a shift, moving cash and closing, and builds the closing report
 * from the shift's orders, tenders, refunds and movements. The report is computed in one pass per
 * input list: orders feed the sales totals and breakdown tallies, while tenders and refunds feed
 * the method lines. The drawer is worked out from the finished cash line, so that order of steps
 * matters.
 */
#include "tavlo/core/shift.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavlo::core::shift {
namespace {

// The first use of a key creates a zeroed entry, so no setup is needed per label.
void add(Tally& tally, const std::string& key, std::int64_t quantity, Money net) {
    auto& [q, n] = tally[key];
    q += quantity;
    n += net;
}

}  // namespace

std::expected<OpenShiftInput, ValidationErrors> OpenShiftInput::validate() const {
    ValidationErrors errors;
    errors.range("openingFloatCents", opening_float_cents, json::range_of<&OpenShiftInput::opening_float_cents>);
    return std::move(errors).finish(*this);
}

std::expected<CashMovementInput, ValidationErrors> CashMovementInput::validate() const {
    ValidationErrors errors;
    // The method is const, so the cleaned reason goes into a copy, and that copy is what the
    // caller gets back.
    CashMovementInput out = *this;
    errors.range("amountCents", amount_cents, json::range_of<&CashMovementInput::amount_cents>);
    out.reason = errors.text("reason", reason, json::max_length_of<&CashMovementInput::reason>);
    return std::move(errors).finish(std::move(out));
}

std::expected<CloseShiftInput, ValidationErrors> CloseShiftInput::validate() const {
    ValidationErrors errors;
    CloseShiftInput out = *this;
    errors.range("countedCashCents", counted_cash_cents, json::range_of<&CloseShiftInput::counted_cash_cents>);
    out.notes = errors.optional_text("notes", notes, json::max_length_of<&CloseShiftInput::notes>);
    // One error for the whole quick count. Lines may repeat an ingredient (the
    // later line wins); the upper bound keeps the stock difference in range.
    const bool bad_count =
        std::any_of(ingredient_counts.begin(), ingredient_counts.end(), [](const inventory::CountLine& l) {
            // A single count outside the range rejects the whole list.
            return !json::range_of<&inventory::CountLine::counted_milli>.holds(l.counted_milli);
        });
    if (bad_count) errors.add("ingredientCounts", "out_of_range");
    return std::move(errors).finish(std::move(out));
}

// Takes the tally by value, so the caller can move it in.
std::vector<BreakdownLine> sorted_by_net(Tally tally) {
    std::vector<BreakdownLine> lines;
    lines.reserve(tally.size());
    for (auto& [label, qn] : tally) lines.push_back(BreakdownLine{label, qn.first, qn.second});
    // The map gave label order; a stable sort keeps it among equal nets.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const BreakdownLine& a, const BreakdownLine& b) { return a.net_cents > b.net_cents; });
    return lines;
}

// Does no validation of its own and expects amounts that are already consistent.
ReportBody build_report(const ReportInput& input) {
    ReportBody body;
    SalesSummary& s = body.sales;
    Tally by_staff, by_day, by_category, by_product;
    std::map<std::uint8_t, std::pair<std::int64_t, Money>> by_hour;

    // A subtotal of 1210 with 210 tax and no discount nets 1000 when prices include tax, and 1210
    // when they do not.
    for (const SoldOrder& o : input.orders) {
        // With tax-inclusive prices the tax sits inside the subtotal.
        const Money net = o.subtotal_cents - (o.discount_cents + (o.tax_inclusive ? o.tax_cents : 0));
        s.orders += 1;
        s.gross_cents += o.subtotal_cents;
        s.discount_cents += o.discount_cents;
        s.net_cents += net;
        s.tax_cents += o.tax_cents;
        s.total_cents += o.total_cents;
        add(by_staff, o.staff, 1, net);
        add(by_day, o.day, 1, net);
        auto& hour = by_hour[o.hour];
        hour.first += 1;
        hour.second += net;
        for (const SoldItem& item : o.items) {
            // Follows the same tax rule as the order's net, so item and order breakdowns are
            // comparable.
            const Money item_net = item.net_cents - (o.tax_inclusive ? item.tax_cents : 0);
            add(by_category, item.category, item.quantity, item_net);
            add(by_product, item.name, item.quantity, item_net);
        }
    }
    // Integer division drops the fraction: 1000 over 3 orders gives 333. The test avoids dividing
    // by zero for a shift without orders.
    if (s.orders > 0) s.average_ticket_cents = s.total_cents / s.orders;

    MethodLine cash{payment::Method::cash};
    MethodLine card{payment::Method::card};
    // Anything other than card counts as cash.
    auto line_of = [&](payment::Method m) -> MethodLine& { return m == payment::Method::card ? card : cash; };
    for (const Tender& t : input.tenders) {
        MethodLine& line = line_of(t.method);
        line.count += 1;
        line.amount_cents += t.amount_cents;
        line.tip_cents += t.tip_cents;
        body.tips_cents += t.tip_cents;
    }
    for (const RefundRow& r : input.refunds) line_of(r.method).refunded_cents += r.amount_cents;
    // Needs the refunds from the loop above. Tips stay out of the kept amount, and the subtraction
    // runs in 128 bits before money::checked narrows it.
    for (MethodLine* line : {&cash, &card}) line->kept_cents = money::checked(static_cast<i128>(line->amount_cents) - line->refunded_cents);

    Drawer& d = body.drawer;
    for (const CashMovement& m : input.movements) {
        (m.kind == CashKind::in ? d.cash_in_cents : d.cash_out_cents) += m.amount_cents;
    }
    d.opening_float_cents = input.opening_float_cents;
    d.cash_sales_cents = cash.amount_cents;
    d.cash_tips_cents = cash.tip_cents;
    d.cash_refunds_cents = cash.refunded_cents;
    // With a float of 10000, sales 50000, tips 2000, cash in 1000, cash out 3000 and refunds 4000,
    // the drawer should hold 56000.
    d.expected_cents = d.opening_float_cents + d.cash_sales_cents + d.cash_tips_cents + d.cash_in_cents -
                       d.cash_out_cents - d.cash_refunds_cents;
    d.counted_cents = input.counted_cash_cents;
    // Negative means short: 55900 counted against 56000 gives -100. Without a count there is no
    // difference to report.
    if (d.counted_cents) d.over_short_cents = *d.counted_cents - d.expected_cents;
    // Copies both lines, so it has to follow the last change to them. Both appear even when
    // unused.
    body.methods = {cash, card};

    // The tallies are moved from and must not be read after this.
    body.by_category = sorted_by_net(std::move(by_category));
    body.by_product = sorted_by_net(std::move(by_product));
    body.by_staff = sorted_by_net(std::move(by_staff));
    // Keyed by the hour itself, so the map's order is hour order and label order.
    for (const auto& [hour, qn] : by_hour) {
        // Pads to two digits, so hour 9 becomes "09" and sorts before "10" as text too.
        body.by_hour.push_back(BreakdownLine{fmt::format("{:02}", hour), qn.first, qn.second});
    }
    // Days stay in label order instead of being ranked by net.
    for (const auto& [day, qn] : by_day) body.by_day.push_back(BreakdownLine{day, qn.first, qn.second});

    body.voids = input.voids;
    return body;
}

}  // namespace tavlo::core::shift
