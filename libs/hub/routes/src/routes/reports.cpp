/*
 * Serves the sales, stock, usage and food cost reports, as JSON or, for the export, as a CSV
 * download. A route with a period has `Period::read` or `ExportQuery::read` parse the query first;
 * its handler then calls `check` before it asks the store for anything. The routes without a
 * period go straight to one store call. They all need a staff session with `view_reports`.
 */
#include "tavlo/hub/routes/reports.hpp"

#include <optional>
#include <utility>

#include "adapter.hpp"
#include "tavlo/core/reports.hpp"
#include "tavlo/store/reports.hpp"
#include "tavlo/store/sales.hpp"

namespace tavlo::hub::routes::reports {

namespace {

// 422 "to" "before_from" unless the period holds at least one millisecond.
void check(const Period& p) {
    // Equal bounds are refused too, because the end is exclusive: from 1000 to 1000 holds nothing,
    // while 1000 to 1001 holds one millisecond.
    if (p.to <= p.from) throw ApiError::validation("to", "before_from");
}

// Builds the CSV download. The text comes from one of two store calls and is held in a nested
// result: the outer layer says whether the store failed, the inner one whether the kind was known.
// The trailing underscore is there because `export` is a C++ keyword.
Handler export_() {
    return run<NoBody, ExportQuery>([](store::Db db, const Call&, const ExportQuery& query) {
        check(query.period);
        const auto& [p, kind] = query;
        // Starts as a success without text, which would read as an unknown kind below, so both
        // branches have to assign it.
        std::expected<std::optional<std::string>, store::Error> csv;
        if (kind == "orders") {
            // `orders` has its own store function, whose result is repacked into the nested shape
            // so that both branches share the checks below.
            auto all = store::sales::orders_csv(db, p.from, p.to);
            if (all) csv = std::move(*all); else csv = std::unexpected(all.error());
        } else {
            // Every other kind goes to the store as it was sent. No list of valid kinds is kept
            // here: an empty optional coming back means that the kind is not one of them.
            csv = store::sales::breakdown_csv(db, kind, p.from, p.to);
        }
        // The outer error must be handled first, as `*csv` may only be read when the store call
        // succeeded.
        if (!csv) throw api_error(csv.error());
        if (!*csv) throw ApiError::validation("kind", "invalid");
        // The kind is one of the six layouts here, safe in a header.
        auto answer = make_response(Status::ok, std::move(**csv), "text/csv; charset=utf-8");
        // Keep this after the empty-result check, since `kind` is query text that goes into the
        // header unescaped. With `kind` = `hours` the file is named `tavlo-hours.csv`.
        answer.headers.set(field::content_disposition, "attachment; filename=\"tavlo-" + kind + ".csv\"");
        return answer;
    });
}

}  // namespace

// Only reads the two bounds. Their order is not compared here, so a handler that takes a `Period`
// has to call `check` itself.
Period Period::read(QueryReader& q) {
    Period p;
    p.from = q.required_integer("from");
    p.to = q.required_integer("to");
    return p;
}

// Reuses `Period::read`, so the export takes the same `from` and `to` as the other period reports.
// `kind` stays raw text until the store has judged it.
ExportQuery ExportQuery::read(QueryReader& q) {
    ExportQuery e;
    e.period = Period::read(q);
    e.kind = q.required_text("kind");
    return e;
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using namespace openapi;
    const std::string tag = "reports";
    // Millisecond timestamps do not fit in 32 bits, so the schema states the 64-bit format.
    const auto int64 = inline_schema({{"type", "integer"}, {"format", "int64"}});
    // Shared by the routes that take a period. It is written by hand, so a name changed here must
    // change in `Period::read` too.
    const std::vector<Param> period = {query("from", "Start, Unix ms (inclusive).", int64, true),
                                       query("to", "End, Unix ms (exclusive).", int64, true)};

    // With an exclusive end, periods can be laid end to end: 0 to 86400000 and 86400000 to
    // 172800000 share no millisecond, so no order belongs to both.
    table.add({
        .method = Method::get,
        .path = "/reports/sales",
        .handler = run<NoBody, Period>([](store::Db db, const Call&, const Period& p) {
            check(p);
            return store::sales::report(db, p.from, p.to);
        }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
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
    // A copy, because `kind` belongs to the export alone and the usage route further down still
    // needs the plain list.
    auto export_params = period;
    export_params.push_back(query("kind",
                                  "`orders` (one row per closed order), `products`, `categories`,\n"
                                  "`staff`, `hours` or `days`.",
                                  {}, true));
    // The success reply is declared as `text/csv` with an empty schema, since the handler builds
    // its own response instead of returning a value to be written as JSON.
    table.add({
        .method = Method::get,
        .path = "/reports/sales/export",
        .handler = export_(),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
        .operation =
            Operation{
                .id = "exportSales",
                .tag = tag,
                .summary = "Sales as CSV for spreadsheets and accounting (UTF-8 with BOM, plain\n"
                           "decimal amounts). Times are the restaurant's local time, written\n"
                           "without an offset.",
                .params = std::move(export_params),
                .responses = {Reply{200, "", Content{"text/csv", {}}}, openapi::error(422)},
            },
    });
    // Takes no query, so there is no period to check and no 422 to document.
    table.add({
        .method = Method::get,
        .path = "/reports/dashboard",
        .handler = run([](store::Db db, const Call&) { return store::sales::dashboard(db); }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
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
        .handler = run([](store::Db db, const Call&) { return store::reports::stock(db); }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
        .operation =
            Operation{
                .id = "stockReport",
                .tag = tag,
                .summary = "Stock on hand and its value at current cost.",
                .responses = {reply<core::reports::StockReport>(200)},
            },
    });
    // Same checks as the sales report: a period that is empty or runs backwards is refused before
    // the store is asked.
    table.add({
        .method = Method::get,
        .path = "/reports/inventory/usage",
        .handler = run<NoBody, Period>([](store::Db db, const Call&, const Period& p) {
            check(p);
            return store::reports::usage(db, p.from, p.to);
        }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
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
    // The answer is a bare array of lines, unlike the other JSON reports, which answer with one
    // object.
    table.add({
        .method = Method::get,
        .path = "/reports/food-cost",
        .handler = run([](store::Db db, const Call&) { return store::reports::food_cost(db); }),
        .identity = Identity::staff,
        .permission = Permission::view_reports,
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
