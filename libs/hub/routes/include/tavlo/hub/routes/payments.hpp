#pragma once

// Taking money toward an open order.
//
//   POST /orders/{id}/payments   pay   take_payments; an open shift
//
// One tender (cash or card) pays part of the balance, named lines or the
// whole balance. The tender that settles it closes the order in the same
// transaction: unsent lines go to the kitchen and stock is taken under the
// stock gate. After the commit: kitchen tickets, the receipt when receipt
// printing is on, and the drawer once for cash. An "idempotency-key" is kept
// on the payment: a request that repeats it gets that payment back.

#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub::routes::payments {

// The answer of a payment.
struct PaymentResult {
    core::order::Order order;
    core::payment::Payment payment;
    bool closed = false;
    std::vector<std::string> sent_item_ids;
    std::vector<std::string> eighty_sixed;
    std::vector<printing::PrintFailure> print_errors;
};
constexpr auto describe(core::json::Tag<PaymentResult>) {
    namespace json = core::json;
    return json::record<PaymentResult>(
        "PaymentResult", json::field("order", &PaymentResult::order), json::field("payment", &PaymentResult::payment),
        json::field("closed", &PaymentResult::closed).description("This payment settled the order and closed it."),
        json::field("sentItemIds", &PaymentResult::sent_item_ids)
            .description("Lines that went to the kitchen with the closing payment."),
        json::field("eightySixed", &PaymentResult::eighty_sixed)
            .description("Products auto-86'd because an ingredient ran out."),
        json::field("printErrors", &PaymentResult::print_errors)
            .description("Printers that didn't print (kitchen tickets, receipt, drawer)."));
}

// The payment step: the work of POST /orders/{id}/payments in its transaction.
Handler pay();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::payments

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_PAYMENTS_RECORDS(X) \
    X(tavlo::hub::routes::payments::PaymentResult)
TAVLO_HUB_ROUTES_PAYMENTS_RECORDS(TAVLO_JSON_EXTERN)
