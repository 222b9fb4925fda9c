#pragma once

// ApiError: how every handler, extractor and layer of the hub reports a
// failed request, and the one table that turns each store error into it.
//
// A handler never picks a status or code for a store error: it lets the
// request adapters (Request::read / write / run) convert it with api_error(),
// or calls api_error() itself when it must look at the error first. Refusals
// of its own (a missing record it looked up, a rule of the route) it throws
// as ApiError; the router answers with the error's wire form:
//   {"error":{"code":"...","details":...,"message":"..."}}

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavlo/core/validation.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo/store/cart_error.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/floor_error.hpp"
#include "tavlo/store/inventory_error.hpp"
#include "tavlo/store/kitchen_error.hpp"
#include "tavlo/store/kitchen_send_error.hpp"
#include "tavlo/store/orders_error.hpp"
#include "tavlo/store/payments_error.hpp"
#include "tavlo/store/printers_error.hpp"
#include "tavlo/store/setup_error.hpp"
#include "tavlo/store/shifts_error.hpp"
#include "tavlo/store/staff_error.hpp"
#include "tavlo/store/stations_error.hpp"
#include "tavlo/store/voids_error.hpp"

// The store's error classes that no variant here holds are only named.
namespace tavlo::store {
namespace backup {
class BackupError;
}
namespace menu {
class MenuError;
}
namespace recipe {
class RecipeError;
}
namespace service_requests {
class ServiceError;
}
namespace online_orders {
class OnlineOrderError;
}
}  // namespace tavlo::store

namespace tavlo::store::payments {
struct NoOpenShift;
}

namespace tavlo::hub::error {

// Thrown to end a request with this answer. Moved, never shared.
class ApiError : public std::exception {
public:
    // code must be a constant text (a literal), never built from input.
    ApiError(Status status, std::string_view code, std::string message);
    ApiError(std::uint16_t status, std::string_view code, std::string message)
        : ApiError(static_cast<Status>(status), code, std::move(message)) {}

    // 404 "not_found".
    static ApiError not_found(std::string message);
    // 422 "validation_failed", message the list's text, details {"fields": [...]}.
    static ApiError validation(core::validation::ValidationErrors errors);
    // 422 "validation_failed" with one field problem.
    static ApiError validation(std::string field, std::string_view code);
    // 500 "internal_error", "Something went wrong on the hub".
    static ApiError internal();

    // The same error with details set (an earlier value is dropped).
    ApiError with_details(nlohmann::json details) &&;

    Status status() const { return status_; }
    std::uint16_t status_code() const { return static_cast<std::uint16_t>(status_); }
    std::string_view code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::optional<nlohmann::json>& details() const { return details_; }

    // {"error":{"code":..,"details":..,"message":..}}, compact, keys sorted.
    std::string body() const;
    // The answer: status, content-type application/json and body().
    Response to_response() const;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    Status status_;
    std::string_view code_;
    std::string message_;
    std::optional<nlohmann::json> details_;
};

// Writes "<prefix><text>" as one line to standard error (line breaks in the
// text become blanks). The only channel for the causes of internal failures.
void report(std::string_view prefix, std::string_view text);

// ---------------------------------------------------------------- the conversion table

// Each store error type of the store becomes exactly one ApiError; wrapped
// errors go through their own rows. Rows that say so write their line to
// standard error first.
ApiError api_error(const store::Error& e);
ApiError api_error(const store::backup::BackupError& e);
ApiError api_error(const store::menu::MenuError& e);
ApiError api_error(const store::recipe::RecipeError& e);
ApiError api_error(const store::inventory::InventoryError& e);
ApiError api_error(const store::orders::OrderError& e);
ApiError api_error(const store::cart::CartError& e);
ApiError api_error(const store::payments::PayError& e);
ApiError api_error(const store::payments::RefundError& e);
ApiError api_error(const store::payments::NoOpenShift& e);
ApiError api_error(const store::voids::VoidError& e);
ApiError api_error(const store::staff::StaffError& e);
ApiError api_error(const store::floor::FloorError& e);
ApiError api_error(const store::shifts::ShiftError& e);
ApiError api_error(const store::stations::StationError& e);
ApiError api_error(const store::printers::PrinterError& e);
ApiError api_error(const store::kitchen::KitchenError& e);
ApiError api_error(const store::kitchen_send::SendError& e);
ApiError api_error(const store::service_requests::ServiceError& e);
ApiError api_error(const store::online_orders::OnlineOrderError& e);
ApiError api_error(const store::setup::SetupError& e);
ApiError api_error(const plugins::Error& e);
inline ApiError api_error(const ApiError& e) { return e; }
inline ApiError api_error(const core::validation::ValidationErrors& e) { return ApiError::validation(e); }

// An error type with a row in the table.
template <class E>
concept Convertible = requires(const E& e) {
    { api_error(e) } -> std::same_as<ApiError>;
};

// A route's own mix of errors (a store error beside its module's refusals):
// each alternative through its row.
template <Convertible... E>
ApiError api_error(const std::variant<E...>& e) {
    return std::visit([](const auto& v) { return api_error(v); }, e);
}

// The answer for an exception that escaped a handler: ApiError as it is,
// anything else 500 with its text on standard error.
Response answer_exception(std::exception_ptr e);

}  // namespace tavlo::hub::error

namespace tavlo::hub {
using error::api_error;
using error::ApiError;
}  // namespace tavlo::hub
