/*
 * Serves the sales, stock, usage and food cost reports, the dashboard and a CSV export. Handlers
 * with a period go through fixed steps: identify the staff member, parse the query, require
 * view_reports, check the bounds, then query the store. A query that cannot be parsed is returned
 * as a plain-text 400, while an unfit period or kind is thrown as a validation error. The handlers
 * without a period skip the parsing and the bounds check.
 */
#include "tavlo/hub/routes/reports.hpp"

#include <optional>
#include <utility>

#include "query_reader.hpp"
#include "tavlo/core/reports.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/reports.hpp"
#include "tavlo/store/sales.hpp"

namespace tavlo::hub::routes::reports {

namespace {

namespace qr = query_reader;

std::expected<Period, std::string> period_of(const std::map<std::string, std::string, std::less<>>& values) {
    // from is read first, so when both keys are missing the reason names from. Whether to lies
    // after from is left to check, because that failure is a 422 and not a 400.
    auto from = qr::required_integer(values, "from");
    if (!from) return std::unexpected(from.error());
    auto to = qr::required_integer(values, "to");
    if (!to) return std::unexpected(to.error());
    return Period{*from, *to};
}

// 422 "to" "before_from" unless the period holds at least one millisecond.
void check(const Period& p) {
    // Equal bounds are refused too, as to is exclusive: from=1000 and to=1000 hold nothing, while
    // to=1001 holds one millisecond.
    if (p.to <= p.from) throw ApiError::validation("to", "before_from");
}

}  // namespace

std::expected<Period, std::string> parse_period(std::string_view query_string) {
    auto values = qr::values(query_string, {"from", "to"});
    if (!values) return std::unexpected(values.error());
    return period_of(*values);
}

std::expected<ExportQuery, std::string> parse_export(std::string_view query_string) {
    auto values = qr::values(query_string, {"from", "to", "kind"});
    if (!values) return std::unexpected(values.error());
    auto period = period_of(*values);
    if (!period) return std::unexpected(period.error());
    // Presence is what counts at this point: an unknown kind passes, and export_ refuses it once
    // the store has no layout for it.
    auto kind = values->find("kind");
    if (kind == values->end()) return std::unexpected("missing field `kind`");
    return ExportQuery{*period, kind->second};
}

// ---------------------------------------------------------------- sales

Task<Response> sales(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto period = parse_period(rq.query_string());
    // Returned before the permission is required, so a malformed query gets its 400 whatever the
    // staff member's rights are.
    if (!period) co_return qr::refusal(period.error());
    me.require(Permission::view_reports);
    check(*period);
    co_return co_await rq.run([p = *period](store::Db db) { return store::sales::report(db, p.from, p.to); },
                              Status::ok);
}

Task<Response> export_(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto query = parse_export(rq.query_string());
    if (!query) co_return qr::refusal(query.error());
    me.require(Permission::view_reports);
    check(query->period);
    // Names for the two parts of query, not copies; query stays in the coroutine frame until the
    // answer is built, so the lambda below may borrow them.
    const auto& [p, kind] = *query;
    // The return type is written out so that both store calls convert to one type. The outer
    // expected carries a store error; the inner optional is empty when the kind has no layout.
    auto csv = co_await rq.run([&](store::Db db) -> std::expected<std::optional<std::string>, store::Error> {
        if (kind == "orders") return store::sales::orders_csv(db, p.from, p.to);
        return store::sales::breakdown_csv(db, kind, p.from, p.to);
    });
    // The kind is refused after the store call, since the valid names are not listed here:
    // `kind=weeks` goes to breakdown_csv and comes back empty.
    if (!csv) throw ApiError::validation("kind", "invalid");
    // The kind is one of the six layouts here, safe in a header.
    auto answer = make_response(Status::ok, std::move(*csv), "text/csv; charset=utf-8");
    // The file name follows the kind, so `days` gives tavlo-days.csv. This has to stay below the
    // refusal above, which keeps arbitrary query text out of the header.
    answer.set(http::field::content_disposition, "attachment; filename=\"tavlo-" + kind + ".csv\"");
    co_return answer;
}

// ---------------------------------------------------------------- dashboard and stock

Task<Response> dashboard(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    me.require(Permission::view_reports);
    co_return co_await rq.run([](store::Db db) { return store::sales::dashboard(db); }, Status::ok);
}

Task<Response> stock(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    me.require(Permission::view_reports);
    co_return co_await rq.run([](store::Db db) { return store::reports::stock(db); }, Status::ok);
}

Task<Response> usage(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto period = parse_period(rq.query_string());
    if (!period) co_return qr::refusal(period.error());
    me.require(Permission::view_reports);
    check(*period);
    co_return co_await rq.run([p = *period](store::Db db) { return store::reports::usage(db, p.from, p.to); },
                              Status::ok);
}

Task<Response> food_cost(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    me.require(Permission::view_reports);
    co_return co_await rq.run([](store::Db db) { return store::reports::food_cost(db); }, Status::ok);
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using namespace openapi;
    const std::string tag = "reports";
    const auto int64 = inline_schema({{"type", "integer"}, {"format", "int64"}});
    // Shared by the sales, export and usage rows, so the bounds are described once. The wording
    // matches the code: check treats to as exclusive, and period_of requires both keys.
    const std::vector<Param> period = {query("from", "Start, Unix ms (inclusive).", int64, true),
                                       query("to", "End, Unix ms (exclusive).", int64, true)};

    table.add({
        .method = Method::get,
        .path = "/reports/sales",
        .handler = sales,
        .operation =
            Operation{
                .id = "salesReport",
                .tag = tag,
                .summary = "Sales in a period: totals, payment methods, and breakdowns by category,\n"
                           "product, staff, hour and day. Orders count when they were closed.",
                .params = period,
                .responses = {reply<core::reports::SalesReport>(200), openapi::error(422)},
            },
    });
    // A copy, because kind belongs to the export alone and the usage row further down still needs
    // the plain pair.
    auto export_params = period;
    export_params.push_back(query("kind",
                                  "`orders` (one row per closed order), `products`, `categories`,\n"
                                  "`staff`, `hours` or `days`.",
                                  {}, true));
    // export_params is moved into this row and is not to be used after it. The reply names
    // text/csv in place of a JSON type.
    table.add({
        .method = Method::get,
        .path = "/reports/sales/export",
        .handler = export_,
        .operation =
            Operation{
                .id = "exportSales",
                .tag = tag,
                .summary = "Sales as CSV for spreadsheets and accounting (UTF-8 with BOM, plain\n"
                           "decimal amounts).",
                .params = std::move(export_params),
                .responses = {Reply{200, "", Content{"text/csv", {}}}, openapi::error(422)},
            },
    });
    // The rows without a period list no 422, as their handlers read no query values that could be
    // refused.
    table.add({
        .method = Method::get,
        .path = "/reports/dashboard",
        .handler = dashboard,
        .operation =
            Operation{
                .id = "dashboard",
                .tag = tag,
                .summary = "Today so far: sales, best sellers, open orders, low stock, the shift.",
                .responses = {reply<core::reports::Dashboard>(200)},
            },
    });
    table.add({
        .method = Method::get,
        .path = "/reports/inventory/stock",
        .handler = stock,
        .operation =
            Operation{
                .id = "stockReport",
                .tag = tag,
                .summary = "Stock on hand and its value at current cost.",
                .responses = {reply<core::reports::StockReport>(200)},
            },
    });
    table.add({
        .method = Method::get,
        .path = "/reports/inventory/usage",
        .handler = usage,
        .operation =
            Operation{
                .id = "usageReport",
                .tag = tag,
                .summary = "Where stock went in a period: purchases, theoretical usage from sales,\n"
                           "waste and unexplained variance.",
                .params = period,
                .responses = {reply<core::reports::UsageReport>(200), openapi::error(422)},
            },
    });
    // The reply is an array of lines, where the other JSON reports answer with one object.
    table.add({
        .method = Method::get,
        .path = "/reports/food-cost",
        .handler = food_cost,
        .operation =
            Operation{
                .id = "foodCostReport",
                .tag = tag,
                .summary = "Food cost % and margin of every product.",
                .responses = {reply_array<core::reports::FoodCostLine>(200)},
            },
    });
}

}  // namespace tavlo::hub::routes::reports
