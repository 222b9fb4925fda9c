#pragma once

// Management reports (stock, usage, food cost, sales, dashboard), the value of
// stock in money, and the one CSV format of every export.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/shift.hpp"

namespace tavlo::core::reports {

using inventory::Unit;
using shift::BreakdownLine;
using shift::MethodLine;
using shift::ReportBody;
using shift::SalesSummary;
using shift::Voids;

// ---------------------------------------------------------------- stock value

// Value in cents of stock on hand at a unit cost: on hand (never below zero)
// times cost / 10^9, halves up; saturates to INT64_MAX instead of failing.
Money stock_value_cents(std::int64_t on_hand_milli, std::int64_t cost_microcents);

// Value in cents of a signed quantity at a unit cost, halves away from zero.
// Throws InternalError "money amount out of range" beyond 64 bits.
Money signed_value_cents(std::int64_t qty_milli, std::int64_t cost_microcents);

// Whether stock is at or below its low-stock level; never without a level.
constexpr bool is_low(std::int64_t on_hand_milli, std::optional<std::int64_t> low_stock_milli) {
    return low_stock_milli.has_value() && on_hand_milli <= *low_stock_milli;
}

// ---------------------------------------------------------------- records

// One ingredient in the stock report.
struct StockLine {
    std::string ingredient_id;
    std::string name;
    std::optional<std::string> category;
    Unit base_unit = Unit::pc;
    std::int64_t on_hand_milli = 0;
    Money value_cents = 0;
    bool is_low = false;
    bool operator==(const StockLine&) const = default;
};
constexpr auto describe(json::Tag<StockLine>) {
    return json::record<StockLine>(
        "StockLine", json::field("ingredientId", &StockLine::ingredient_id), json::field("name", &StockLine::name),
        json::field("category", &StockLine::category), json::field("baseUnit", &StockLine::base_unit),
        json::field("onHandMilli", &StockLine::on_hand_milli).schema_ref("i64"),
        json::field("valueCents", &StockLine::value_cents)
            .description("On hand (never below zero) \xc3\x97 current cost."),
        json::field("isLow", &StockLine::is_low));
}

struct StockReport {
    std::vector<StockLine> lines;
    Money total_value_cents = 0;
    bool operator==(const StockReport&) const = default;
};
constexpr auto describe(json::Tag<StockReport>) {
    return json::record<StockReport>("StockReport", json::field("lines", &StockReport::lines),
                                     json::field("totalValueCents", &StockReport::total_value_cents));
}

// An ingredient at or below its low-stock level, on the dashboard.
struct LowStockLine {
    std::string ingredient_id;
    std::string name;
    Unit base_unit = Unit::pc;
    std::int64_t on_hand_milli = 0;
    std::optional<std::int64_t> low_stock_milli;
    bool operator==(const LowStockLine&) const = default;
};
constexpr auto describe(json::Tag<LowStockLine>) {
    return json::record<LowStockLine>(
        "LowStockLine", json::field("ingredientId", &LowStockLine::ingredient_id),
        json::field("name", &LowStockLine::name), json::field("baseUnit", &LowStockLine::base_unit),
        json::field("onHandMilli", &LowStockLine::on_hand_milli).schema_ref("i64"),
        json::field("lowStockMilli", &LowStockLine::low_stock_milli).schema_ref("i64"));
}

// Where one ingredient's stock went in a period.
struct UsageLine {
    std::string ingredient_id;
    std::string name;
    Unit base_unit = Unit::pc;
    std::int64_t opening_milli = 0;
    std::int64_t purchased_milli = 0;
    std::int64_t sold_milli = 0;
    std::int64_t void_returned_milli = 0;
    std::int64_t waste_milli = 0;
    std::int64_t variance_milli = 0;
    std::int64_t closing_milli = 0;
    Money variance_cents = 0;
    bool operator==(const UsageLine&) const = default;
};
constexpr auto describe(json::Tag<UsageLine>) {
    return json::record<UsageLine>(
               "UsageLine", json::field("ingredientId", &UsageLine::ingredient_id), json::field("name", &UsageLine::name),
               json::field("baseUnit", &UsageLine::base_unit),
               json::field("openingMilli", &UsageLine::opening_milli).schema_ref("i64"),
               json::field("purchasedMilli", &UsageLine::purchased_milli).schema_ref("i64"),
               json::field("soldMilli", &UsageLine::sold_milli)
                   .schema_ref("i64")
                   .description("Theoretical usage: what recipes say sales consumed (negative)."),
               json::field("voidReturnedMilli", &UsageLine::void_returned_milli).schema_ref("i64"),
               json::field("wasteMilli", &UsageLine::waste_milli).schema_ref("i64").description("Recorded waste (negative)."),
               json::field("varianceMilli", &UsageLine::variance_milli)
                   .schema_ref("i64")
                   .description("Count corrections and manual adjustments: negative = missing stock\n"
                                "nobody recorded (theft, over-portioning, unrecorded waste)."),
               json::field("closingMilli", &UsageLine::closing_milli).schema_ref("i64"),
               json::field("varianceCents", &UsageLine::variance_cents).description("`variance_milli` at current cost."))
        .description("Where each ingredient's stock went in a period. Opening + every column\n"
                     "= closing, so the report always reconciles.");
}

// Opening plus every movement column of the line.
constexpr std::int64_t closing_of(const UsageLine& l) {
    return l.opening_milli + l.purchased_milli + l.sold_milli + l.void_returned_milli + l.waste_milli + l.variance_milli;
}

struct UsageReport {
    std::int64_t from = 0;  // inclusive
    std::int64_t to = 0;    // exclusive
    std::vector<UsageLine> lines;
    Money total_variance_cents = 0;
    bool operator==(const UsageReport&) const = default;
};
constexpr auto describe(json::Tag<UsageReport>) {
    return json::record<UsageReport>("UsageReport", json::field("from", &UsageReport::from),
                                     json::field("to", &UsageReport::to), json::field("lines", &UsageReport::lines),
                                     json::field("totalVarianceCents", &UsageReport::total_variance_cents));
}

// Food cost and margin of one product size.
struct FoodCostLine {
    std::string product_id;
    std::string name;
    std::optional<std::string> size_name;
    std::string category_name;
    Money price_cents = 0;
    Money net_price_cents = 0;
    Money cost_cents = 0;
    std::optional<std::int64_t> food_cost_bp;
    Money margin_cents = 0;
    bool tracks_inventory = false;
    bool operator==(const FoodCostLine&) const = default;
};
constexpr auto describe(json::Tag<FoodCostLine>) {
    return json::record<FoodCostLine>(
        "FoodCostLine", json::field("productId", &FoodCostLine::product_id), json::field("name", &FoodCostLine::name),
        json::field("sizeName", &FoodCostLine::size_name)
            .description("The size, when the product's recipe has more than one."),
        json::field("categoryName", &FoodCostLine::category_name), json::field("priceCents", &FoodCostLine::price_cents),
        json::field("netPriceCents", &FoodCostLine::net_price_cents), json::field("costCents", &FoodCostLine::cost_cents),
        json::field("foodCostBp", &FoodCostLine::food_cost_bp), json::field("marginCents", &FoodCostLine::margin_cents),
        json::field("tracksInventory", &FoodCostLine::tracks_inventory)
            .description("Something in its recipe is an inventory item; without it the cost is\n"
                         "meaningless (docs/design/product-page.md)."));
}

// The sales report of a period; the body's keys stand beside `from` and `to`.
struct SalesReport {
    std::int64_t from = 0;
    std::int64_t to = 0;
    ReportBody body;
    bool operator==(const SalesReport&) const = default;
};
constexpr auto describe(json::Tag<SalesReport>) {
    return json::record<SalesReport>("SalesReport", json::field("from", &SalesReport::from),
                                     json::field("to", &SalesReport::to), json::flattened(&SalesReport::body))
        .description("Sales in a date range: the same numbers as a shift's X/Z report, plus\n"
                     "a breakdown by day (the drawer section is empty: it belongs to shifts).");
}

// Today at a glance.
struct Dashboard {
    std::int64_t day_start = 0;
    SalesSummary today;
    Money tips_cents = 0;
    std::vector<BreakdownLine> top_products;
    std::vector<BreakdownLine> by_hour;
    std::int64_t open_orders = 0;
    Money open_orders_cents = 0;
    std::vector<LowStockLine> low_stock;
    std::optional<core::shift::Shift> shift;
    SalesSummary previous;
    std::vector<BreakdownLine> previous_by_hour;
    std::vector<BreakdownLine> by_category;
    std::vector<BreakdownLine> by_staff;
    std::vector<MethodLine> methods;
    std::vector<BreakdownLine> last_days;
    Voids voids;
    std::int64_t tables_busy = 0;
    std::int64_t tables_total = 0;
    std::int64_t pending_requests = 0;
    bool operator==(const Dashboard&) const = default;
};
constexpr auto describe(json::Tag<Dashboard>) {
    return json::record<Dashboard>(
               "Dashboard", json::field("dayStart", &Dashboard::day_start).description("Local midnight today, Unix ms."),
               json::field("today", &Dashboard::today), json::field("tipsCents", &Dashboard::tips_cents),
               json::field("topProducts", &Dashboard::top_products)
                   .description("Best sellers today by net sales (up to 5)."),
               json::field("byHour", &Dashboard::by_hour), json::field("openOrders", &Dashboard::open_orders),
               json::field("openOrdersCents", &Dashboard::open_orders_cents),
               json::field("lowStock", &Dashboard::low_stock), json::field("shift", &Dashboard::shift),
               json::field("previous", &Dashboard::previous)
                   .description("The same weekday last week, up to this time of day: for \"vs. last\n"
                                "Saturday\" deltas."),
               json::field("previousByHour", &Dashboard::previous_by_hour)
                   .description("That whole day last week by hour (label = local hour), for a ghost\n"
                                "series behind today's."),
               json::field("byCategory", &Dashboard::by_category)
                   .description("Today's net sales by category, biggest first."),
               json::field("byStaff", &Dashboard::by_staff)
                   .description("Today's orders (quantity) and net sales by who took them."),
               json::field("methods", &Dashboard::methods)
                   .description("Today's payments by method (cash, card), with tips."),
               json::field("lastDays", &Dashboard::last_days)
                   .description("The last 7 days including today, oldest first, one line per day\n"
                                "(label = local date \"2026-10-10\"; days without sales are zero)."),
               json::field("voids", &Dashboard::voids),
               json::field("tablesBusy", &Dashboard::tables_busy)
                   .description("Tables with an open order, out of all tables."),
               json::field("tablesTotal", &Dashboard::tables_total),
               json::field("pendingRequests", &Dashboard::pending_requests)
                   .description("Guest requests from table tablets still waiting for staff."))
        .description("Today at a glance.");
}

// ---------------------------------------------------------------- CSV

// A whole document: UTF-8 byte-order mark, then the header and each row,
// fields through csv_field joined by ",", every line ending in CR LF. Rows
// keep their own number of fields.
std::string csv(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

// One field as it goes into a line: quoted (inner quotes doubled) exactly when
// it holds a comma, a double quote, CR or LF; otherwise unchanged.
std::string csv_field(std::string_view field);

// A scaled integer as plain decimal text: 123456 with 2 digits is "1234.56",
// -5 is "-0.05". No rounding, no grouping; "." whatever the locale. Meant for
// 0 to 18 digits; more just pads the fraction.
std::string decimal(std::int64_t value, std::uint8_t digits);

}  // namespace tavlo::core::reports

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_REPORTS_RECORDS(X) \
    X(tavlo::core::reports::StockLine) \
    X(tavlo::core::reports::StockReport) \
    X(tavlo::core::reports::LowStockLine) \
    X(tavlo::core::reports::UsageLine) \
    X(tavlo::core::reports::UsageReport) \
    X(tavlo::core::reports::FoodCostLine) \
    X(tavlo::core::reports::SalesReport) \
    X(tavlo::core::reports::Dashboard)
TAVLO_CORE_REPORTS_RECORDS(TAVLO_JSON_EXTERN)
