#pragma once

// Changes to orders after they were taken: discounts, voids and refunds.
// Each is one transaction that also writes its audit entry, naming the
// manager whose override stood in for a missing permission.
//
//   POST /orders/{id}/discounts            discount    apply_discounts (overridable)
//   POST /orders/{id}/items/{itemId}/void  void_item   void_items (overridable)
//   POST /orders/{id}/void                 void_order  void_items (overridable)
//   POST /payments/{id}/refunds            refund      refund (overridable); needs an open shift
//
// Inputs come in one order: staff session, path, body, validation; then,
// inside the transaction, each route's own checks, the permission and the
// change, so a refused request leaves nothing behind, not even a used token.

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::adjustments {

// The answer of a refund: the refund and its order after it.
struct RefundResult {
    core::payment::Refund refund;
    core::order::Order order;
};
constexpr auto describe(core::json::Tag<RefundResult>) {
    namespace json = core::json;
    return json::record<RefundResult>("RefundResult", json::field("refund", &RefundResult::refund),
                                      json::field("order", &RefundResult::order));
}

// Writes the audit entry of an adjustment on tx: the signed-in member, the
// approving manager (none when the role allowed it), and details as compact
// JSON with sorted keys.
std::expected<void, store::Error> audit(store::Transaction& tx, const CurrentStaff& staff,
                                        const std::optional<std::string>& approved_by, const std::string& action,
                                        const std::string& entity, const std::string& entity_id,
                                        const nlohmann::json& details);

// Whether voided goods count as made: the caller's answer when given, else
// the inventory setting; under "ask", goods the kitchen may have made (ask)
// need an answer: 422 "wasMade" "required". Writes nothing.
std::expected<bool, ApiError> was_made(store::Transaction& tx, const core::order::VoidInput& input, bool ask);


void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::adjustments

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_ADJUSTMENTS_RECORDS(X) \
    X(tavlo::hub::routes::adjustments::RefundResult)
TAVLO_HUB_ROUTES_ADJUSTMENTS_RECORDS(TAVLO_JSON_EXTERN)
