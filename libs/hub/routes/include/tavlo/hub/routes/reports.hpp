#pragma once

// Management reports, read-only, for roles with view_reports (no override):
//
//   GET /reports/sales             sales      query from, to
//   GET /reports/sales/export      export_    query from, to, kind; CSV
//   GET /reports/dashboard         dashboard
//   GET /reports/inventory/stock   stock
//   GET /reports/inventory/usage   usage      query from, to
//   GET /reports/food-cost         food_cost
//
// Checks in this order: staff session, query (plain-text 400), permission,
// then to > from (422 "to" "before_from"). Each report reads on one pooled
// connection without a transaction.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tavlo/hub/request.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::reports {

// A report period [from, to), Unix ms.
struct Period {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const Period&) const = default;
    static Period read(QueryReader& q);
};

// The export's period and layout; the kind is matched only after the report is built.
struct ExportQuery {
    Period period;
    std::string kind;
    bool operator==(const ExportQuery&) const = default;
    static ExportQuery read(QueryReader& q);
};

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::reports
