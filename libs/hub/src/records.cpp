// The one instantiation of this library's record codecs and schemas.

#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/routes/adjustments.hpp"
#include "tavlo/hub/routes/audit.hpp"
#include "tavlo/hub/routes/backups.hpp"
#include "tavlo/hub/routes/devices.hpp"
#include "tavlo/hub/routes/health.hpp"
#include "tavlo/hub/routes/orders.hpp"
#include "tavlo/hub/routes/payments.hpp"
#include "tavlo/hub/routes/printers.hpp"
#include "tavlo/hub/routes/service_requests.hpp"
#include "tavlo/hub/routes/sessions.hpp"
#include "tavlo/hub/routes/setup.hpp"
#include "tavlo/hub/routes/shifts.hpp"

// The record list of a header is itself a macro whose argument is the macro to apply. Passing
// TAVLO_JSON_INSTANTIATE makes this the place where the templates of record_impl.hpp are
// instantiated for those records. A header that gains a record list needs both its include above
// and a line here, and the include must come first because the list is used as a macro.
TAVLO_HUB_PRINTING_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_ADJUSTMENTS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_AUDIT_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_BACKUPS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_DEVICES_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_HEALTH_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_ORDERS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_PAYMENTS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_PRINTERS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_SERVICE_REQUESTS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_SESSIONS_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_SETUP_RECORDS(TAVLO_JSON_INSTANTIATE)
TAVLO_HUB_ROUTES_SHIFTS_RECORDS(TAVLO_JSON_INSTANTIATE)
