#pragma once

// Cash-drawer shifts: opening, the current shift, the list, cash movements
// (which open the drawer), the X and Z reports with their printing, and the
// close.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/shift.hpp"
#include "tavlo/hub/query.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::shifts {

// The open shift, if any, with its cash movements so far.
struct CurrentShift {
    std::optional<core::shift::Shift> shift;
    std::vector<core::shift::CashMovement> movements;
    bool operator==(const CurrentShift&) const = default;
};
constexpr auto describe(core::json::Tag<CurrentShift>) {
    namespace json = core::json;
    return json::record<CurrentShift>(
        "CurrentShift", json::field("shift", &CurrentShift::shift).description("`null` when no shift is open."),
        json::field("movements", &CurrentShift::movements));
}

// The query of the shift list: at most `limit` shifts, 30 when absent,
// held to 1..100.
struct ShiftQuery {
    std::optional<std::int64_t> limit;

    static constexpr std::int64_t kDefault = 30;
    std::int64_t effective_limit() const;
    static ShiftQuery read(QueryReader& q) { return {q.integer("limit")}; }
};


// Leave to see a shift's report: a role with view_reports, or a manager's
// close_shift approval spent on tx. 403 (overridable) otherwise.
void may_see_report(store::Transaction& tx, const CurrentStaff& me, const Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::shifts

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_SHIFTS_RECORDS(X) \
    X(tavlo::hub::routes::shifts::CurrentShift)
TAVLO_HUB_ROUTES_SHIFTS_RECORDS(TAVLO_JSON_EXTERN)
