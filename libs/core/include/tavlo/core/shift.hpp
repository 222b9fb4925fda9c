#pragma once

// Cash-drawer shifts: the shift and cash-movement records, the bodies that
// open, move cash in and close a shift, and the X and Z report builder.
//
// Money is in minor units of the location's currency; instants (`_at`) are
// Unix milliseconds.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::shift {

using validation::ValidationErrors;

// ---------------------------------------------------------------- records

// The direction of a cash movement.
enum class CashKind { in, out };
constexpr auto describe(json::Tag<CashKind>) { return json::enumeration<CashKind>("CashKind", "in", "out"); }

// "in" or "out" exactly; nullopt for any other text.
constexpr std::optional<CashKind> parse_cash_kind(std::string_view text) { return json::enum_parse<CashKind>(text); }

// A cash-drawer shift as served.
struct Shift {
    std::string id;
    std::int64_t number = 0;
    std::optional<std::string> opened_by;
    std::optional<std::string> opened_by_name;
    std::optional<std::string> closed_by;
    std::optional<std::string> closed_by_name;
    Money opening_float_cents = 0;
    std::optional<Money> expected_cash_cents;
    std::optional<Money> counted_cash_cents;
    std::optional<std::string> notes;
    std::int64_t opened_at = 0;
    std::optional<std::int64_t> closed_at;
    bool operator==(const Shift&) const = default;
};
constexpr auto describe(json::Tag<Shift>) {
    return json::record<Shift>(
        "Shift", json::field("id", &Shift::id),
        json::field("number", &Shift::number).description("Counts up from 1 per restaurant."),
        json::field("openedBy", &Shift::opened_by), json::field("openedByName", &Shift::opened_by_name),
        json::field("closedBy", &Shift::closed_by), json::field("closedByName", &Shift::closed_by_name),
        json::field("openingFloatCents", &Shift::opening_float_cents),
        json::field("expectedCashCents", &Shift::expected_cash_cents).description("Set at close (Z)."),
        json::field("countedCashCents", &Shift::counted_cash_cents), json::field("notes", &Shift::notes),
        json::field("openedAt", &Shift::opened_at), json::field("closedAt", &Shift::closed_at));
}

// Cash put into or taken out of the drawer during a shift.
struct CashMovement {
    std::string id;
    CashKind kind = CashKind::in;
    Money amount_cents = 0;  // always positive; the direction is `kind`
    std::string reason;
    std::optional<std::string> staff_name;
    std::int64_t created_at = 0;
    bool operator==(const CashMovement&) const = default;
};
constexpr auto describe(json::Tag<CashMovement>) {
    return json::record<CashMovement>(
        "CashMovement", json::field("id", &CashMovement::id), json::field("kind", &CashMovement::kind),
        json::field("amountCents", &CashMovement::amount_cents), json::field("reason", &CashMovement::reason),
        json::field("staffName", &CashMovement::staff_name), json::field("createdAt", &CashMovement::created_at));
}

// ---------------------------------------------------------------- inputs

// The largest float, movement or counted amount a body may carry.
inline constexpr Money kMaxDrawerCents = 100'000'000;

// Opening a shift.
struct OpenShiftInput {
    Money opening_float_cents = 0;
    bool operator==(const OpenShiftInput&) const = default;

    std::expected<OpenShiftInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<OpenShiftInput>) {
    return json::record<OpenShiftInput>("OpenShiftInput",
                                        json::field("openingFloatCents", &OpenShiftInput::opening_float_cents)
                                            .range(0, kMaxDrawerCents)
                                            .description("Cash in the drawer to make change."));
}

// Recording cash put in or taken out.
struct CashMovementInput {
    CashKind kind = CashKind::in;
    Money amount_cents = 0;
    std::string reason;
    bool operator==(const CashMovementInput&) const = default;

    std::expected<CashMovementInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<CashMovementInput>) {
    return json::record<CashMovementInput>("CashMovementInput", json::field("kind", &CashMovementInput::kind),
                                           json::field("amountCents", &CashMovementInput::amount_cents)
                                               .range(1, kMaxDrawerCents),
                                           json::field("reason", &CashMovementInput::reason).text(120));
}

// Closing a shift, with an optional quick count of ingredients. The counts go
// on to the stock count, so they are checked as its lines are.
struct CloseShiftInput {
    Money counted_cash_cents = 0;
    std::optional<std::string> notes;
    std::vector<inventory::CountLine> ingredient_counts;
    bool operator==(const CloseShiftInput&) const = default;

    std::expected<CloseShiftInput, ValidationErrors> validate() const;
};
constexpr auto describe(json::Tag<CloseShiftInput>) {
    return json::record<CloseShiftInput>(
               "CloseShiftInput",
               json::field("countedCashCents", &CloseShiftInput::counted_cash_cents).range(0, kMaxDrawerCents),
               json::field("notes", &CloseShiftInput::notes).max_length(300),
               json::field("ingredientCounts", &CloseShiftInput::ingredient_counts)
                   .defaulted()
                   .description("Optional end-of-day quick count of key ingredients."))
        .description("Closing the shift (Z): what was counted in the drawer.");
}

// ---------------------------------------------------------------- report input (in memory only)

// One order line as sold.
struct SoldItem {
    std::string product_id;
    std::string name;      // the line's name snapshot
    std::string category;  // empty: no category
    std::int64_t quantity = 0;
    Money net_cents = 0;  // line subtotal minus line discount
    Money tax_cents = 0;
};

// One paid order.
struct SoldOrder {
    std::string staff;  // empty: no staff member
    std::string day;    // local date, "2026-10-10"
    std::uint8_t hour = 0;
    std::vector<SoldItem> items;
    Money subtotal_cents = 0;
    Money discount_cents = 0;
    Money tax_cents = 0;
    Money total_cents = 0;
    bool tax_inclusive = false;
};

// One payment.
struct Tender {
    payment::Method method = payment::Method::cash;
    Money amount_cents = 0;
    Money tip_cents = 0;
};

// One refund, by the method of the refunded payment.
struct RefundRow {
    payment::Method method = payment::Method::cash;
    Money amount_cents = 0;
};

// ---------------------------------------------------------------- report body

// The void counts of a shift or period, as the store counted them.
struct Voids {
    std::int64_t items = 0;
    Money items_cents = 0;
    std::int64_t orders = 0;
    bool operator==(const Voids&) const = default;
};
constexpr auto describe(json::Tag<Voids>) {
    return json::record<Voids>("Voids", json::field("items", &Voids::items),
                               json::field("itemsCents", &Voids::items_cents), json::field("orders", &Voids::orders));
}

// Everything one report is built from.
struct ReportInput {
    std::optional<Money> counted_cash_cents;
    std::vector<SoldOrder> orders;
    std::vector<Tender> tenders;
    std::vector<RefundRow> refunds;
    std::vector<CashMovement> movements;
    Money opening_float_cents = 0;
    Voids voids;
};

struct SalesSummary {
    std::int64_t orders = 0;
    Money gross_cents = 0;
    Money discount_cents = 0;
    Money net_cents = 0;
    Money tax_cents = 0;
    Money total_cents = 0;
    Money average_ticket_cents = 0;
    bool operator==(const SalesSummary&) const = default;
};
constexpr auto describe(json::Tag<SalesSummary>) {
    return json::record<SalesSummary>(
        "SalesSummary", json::field("orders", &SalesSummary::orders),
        json::field("grossCents", &SalesSummary::gross_cents).description("Before discounts."),
        json::field("discountCents", &SalesSummary::discount_cents),
        json::field("netCents", &SalesSummary::net_cents)
            .description("After discounts, before added tax (= category/product/staff/hour totals)."),
        json::field("taxCents", &SalesSummary::tax_cents),
        json::field("totalCents", &SalesSummary::total_cents).description("What customers were charged for paid orders."),
        json::field("averageTicketCents", &SalesSummary::average_ticket_cents));
}

// The payments of one method.
struct MethodLine {
    payment::Method method = payment::Method::cash;
    std::int64_t count = 0;
    Money amount_cents = 0;
    Money tip_cents = 0;
    Money refunded_cents = 0;
    Money kept_cents = 0;  // amount_cents less refunded_cents
    bool operator==(const MethodLine&) const = default;
};
constexpr auto describe(json::Tag<MethodLine>) {
    return json::record<MethodLine>("MethodLine", json::field("method", &MethodLine::method),
                                    json::field("count", &MethodLine::count),
                                    json::field("amountCents", &MethodLine::amount_cents),
                                    json::field("tipCents", &MethodLine::tip_cents),
                                    json::field("refundedCents", &MethodLine::refunded_cents),
                                    json::field("keptCents", &MethodLine::kept_cents)
                                        .description("`amountCents` less `refundedCents`: what the method kept."));
}

// The cash-drawer reconciliation.
struct Drawer {
    Money opening_float_cents = 0;
    Money cash_sales_cents = 0;
    Money cash_tips_cents = 0;
    Money cash_refunds_cents = 0;
    Money cash_in_cents = 0;
    Money cash_out_cents = 0;
    Money expected_cents = 0;
    std::optional<Money> counted_cents;
    std::optional<Money> over_short_cents;
    bool operator==(const Drawer&) const = default;
};
constexpr auto describe(json::Tag<Drawer>) {
    return json::record<Drawer>(
        "Drawer", json::field("openingFloatCents", &Drawer::opening_float_cents),
        json::field("cashSalesCents", &Drawer::cash_sales_cents), json::field("cashTipsCents", &Drawer::cash_tips_cents),
        json::field("cashRefundsCents", &Drawer::cash_refunds_cents), json::field("cashInCents", &Drawer::cash_in_cents),
        json::field("cashOutCents", &Drawer::cash_out_cents),
        json::field("expectedCents", &Drawer::expected_cents)
            .description("float + sales + tips \xe2\x88\x92 refunds + in \xe2\x88\x92 out."),
        json::field("countedCents", &Drawer::counted_cents),
        json::field("overShortCents", &Drawer::over_short_cents)
            .description("counted \xe2\x88\x92 expected: positive = over, negative = short."));
}

// One line of a breakdown; what label and quantity hold depends on the breakdown.
struct BreakdownLine {
    std::string label;
    std::int64_t quantity = 0;
    Money net_cents = 0;
    bool operator==(const BreakdownLine&) const = default;
};
constexpr auto describe(json::Tag<BreakdownLine>) {
    return json::record<BreakdownLine>("BreakdownLine", json::field("label", &BreakdownLine::label),
                                       json::field("quantity", &BreakdownLine::quantity),
                                       json::field("netCents", &BreakdownLine::net_cents));
}

// The body shared by the X and Z reports, the sales report and the dashboard.
struct ReportBody {
    SalesSummary sales;
    std::vector<MethodLine> methods;  // cash, then card
    Drawer drawer;
    std::vector<BreakdownLine> by_category;
    std::vector<BreakdownLine> by_product;
    std::vector<BreakdownLine> by_staff;
    std::vector<BreakdownLine> by_hour;
    std::vector<BreakdownLine> by_day;
    Voids voids;
    Money tips_cents = 0;
    bool operator==(const ReportBody&) const = default;
};
constexpr auto describe(json::Tag<ReportBody>) {
    return json::record<ReportBody>(
        "ReportBody", json::field("sales", &ReportBody::sales), json::field("methods", &ReportBody::methods),
        json::field("drawer", &ReportBody::drawer),
        json::field("byCategory", &ReportBody::by_category).description("Net sales by category, biggest first."),
        json::field("byProduct", &ReportBody::by_product),
        json::field("byStaff", &ReportBody::by_staff).description("Orders (as quantity) and net sales by who took them."),
        json::field("byHour", &ReportBody::by_hour).description("Label is the local hour (\"13\"); in hour order."),
        json::field("byDay", &ReportBody::by_day)
            .description("Label is the local date (\"2026-10-10\"); in date order."),
        json::field("voids", &ReportBody::voids), json::field("tipsCents", &ReportBody::tips_cents));
}

// "X": interim report of an open shift; "Z": closing report of a closed one.
enum class ReportKind { X, Z };
constexpr auto describe(json::Tag<ReportKind>) { return json::enumeration<ReportKind>("ReportKind", "X", "Z"); }

// The X or Z report of one shift; the body's keys stand beside the others.
struct ShiftReport {
    ReportKind kind = ReportKind::X;
    Shift shift;
    std::vector<CashMovement> movements;
    std::int64_t generated_at = 0;
    ReportBody body;
    bool operator==(const ShiftReport&) const = default;
};
constexpr auto describe(json::Tag<ShiftReport>) {
    return json::record<ShiftReport>("ShiftReport", json::field("kind", &ShiftReport::kind),
                                     json::field("shift", &ShiftReport::shift),
                                     json::field("movements", &ShiftReport::movements),
                                     json::field("generatedAt", &ShiftReport::generated_at),
                                     json::flattened(&ShiftReport::body));
}

// Quantity and net cents per label, labels in byte order.
using Tally = std::map<std::string, std::pair<std::int64_t, Money>>;

// The tally as lines, biggest net first, equal nets in label byte order.
std::vector<BreakdownLine> sorted_by_net(Tally tally);

// The report body of a shift or period. Pure; every input gives a body.
ReportBody build_report(const ReportInput& input);

}  // namespace tavlo::core::shift

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_SHIFT_RECORDS(X) \
    X(tavlo::core::shift::CashKind) \
    X(tavlo::core::shift::Shift) \
    X(tavlo::core::shift::CashMovement) \
    X(tavlo::core::shift::OpenShiftInput) \
    X(tavlo::core::shift::CashMovementInput) \
    X(tavlo::core::shift::CloseShiftInput) \
    X(tavlo::core::shift::Voids) \
    X(tavlo::core::shift::SalesSummary) \
    X(tavlo::core::shift::MethodLine) \
    X(tavlo::core::shift::Drawer) \
    X(tavlo::core::shift::BreakdownLine) \
    X(tavlo::core::shift::ReportBody) \
    X(tavlo::core::shift::ReportKind) \
    X(tavlo::core::shift::ShiftReport)
TAVLO_CORE_SHIFT_RECORDS(TAVLO_JSON_EXTERN)
