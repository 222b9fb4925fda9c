#pragma once

// Guests' requests: an order, a call for a waiter or the bill, asked from a
// table tablet or by staff for a table, and the staff's inbox of them.
//
//   POST /service-requests               create   a table tablet (its own table), or staff with take_orders
//   GET  /service-requests               list     take_orders; query status, limit (1-500, default 100)
//   POST /service-requests/{id}/dismiss  dismiss  take_orders
//   POST /service-requests/{id}/accept   accept   take_orders; optional body SendInput
//
// An order request from a tablet in kitchen mode is accepted and sent to the
// kitchen at once, by its creation or by its acceptance (send_accepted).

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/service.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/kitchen_send.hpp"
#include "tavlo/store/service_requests.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::service_requests {

inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 500;

// What accepting a request answers.
struct AcceptResult {
    core::service::ServiceRequest request;
    std::optional<core::order::Order> order;  // order requests only; written as null otherwise
    std::vector<printing::PrintFailure> print_errors;
};
constexpr auto describe(core::json::Tag<AcceptResult>) {
    namespace json = core::json;
    return json::record<AcceptResult>(
        "AcceptResult", json::field("request", &AcceptResult::request),
        json::field("order", &AcceptResult::order)
            .ref_description("`order` requests: the table's order with the new lines."),
        json::field("printErrors", &AcceptResult::print_errors)
            .description("Kitchen printers that failed (when the lines were sent)."));
}

// An accepted order request after its lines went to the kitchen.
struct Sent {
    core::service::ServiceRequest request;  // now with sent set
    core::order::Order order;               // read after the send
    std::vector<printing::Job> jobs;        // to run after the commit
};

// Sends every unsent line of `order` (which request `request_id` has just
// joined, in this same transaction) to the kitchen: the stock check, the
// lines marked sent, stock deducted when it goes at sending, the kitchen
// jobs built and the request marked sent. With staff the order routes' stock
// gate decides; without staff any shortage at all refuses with 409
// "insufficient_stock" and no details, since nobody is there to confirm.
// On a refusal the caller drops the transaction, which undoes every write
// here, a spent override token included.
using SendRefusal =
    std::variant<store::Error, store::service_requests::ServiceError, store::kitchen_send::SendError, ApiError>;
std::expected<Sent, SendRefusal> send_accepted(store::Transaction& tx, const core::order::Order& order,
                                               const std::string& request_id, const CurrentStaff* staff,
                                               const Request& rq, bool confirm_low_stock);

// 403 "forbidden" with this message and no details.
ApiError forbidden(std::string message);

Handler create();
Handler accept();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::service_requests

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_SERVICE_REQUESTS_RECORDS(X) \
    X(tavlo::hub::routes::service_requests::AcceptResult)
TAVLO_HUB_ROUTES_SERVICE_REQUESTS_RECORDS(TAVLO_JSON_EXTERN)
