#pragma once

// Guest service requests as stored: an order, a call for a waiter or the
// bill, asked from a table; pending until staff accept or dismiss it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/order.hpp"
#include "tavlo/core/service.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::service_requests {

using core::service::RequestRow;
using core::service::ServiceRequest;
using core::service::ServiceRequestInput;
using core::service::ServiceStatus;
using Row = RequestRow;

// The refusals of the request rules, and the order or store error behind a
// failure. No text of its own: the API edge words each case.
class ServiceError {
public:
    enum class Kind { NotFound, UnknownTable, Handled, Order, Store };

    static ServiceError of(Kind kind) { return ServiceError(kind); }
    ServiceError(orders::OrderError error) : kind_(Kind::Order), order_(std::move(error)) {}
    ServiceError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    const orders::OrderError* order_error() const { return order_ ? &*order_ : nullptr; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }
    bool operator==(const ServiceError&) const = default;

private:
    explicit ServiceError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<orders::OrderError> order_;
    std::optional<Error> store_;
};

Result<std::optional<ServiceRequest>> get(Db db, std::string_view id);

// The request, which must exist (NotFound) and still be pending (Handled).
Result<ServiceRequest, ServiceError> pending(Db db, std::string_view id);

// Oldest first, at most `limit` (100 when absent, else 1 to 500); all
// statuses when none is given.
Result<std::vector<ServiceRequest>> list(Db db, std::optional<ServiceStatus> status,
                                         std::optional<std::int64_t> limit);

// A new request from a table. A table has at most one pending call and one
// pending bill: asking again returns the pending one unchanged. Order
// requests are priced now and never merged.
Result<ServiceRequest, ServiceError> create(Tx db, std::string_view table_id,
                                            const ServiceRequestInput& input,
                                            const std::optional<std::string>& device_id,
                                            const std::optional<std::string>& created_by);

// What an accepted request did: for an order request, the order that now
// holds its lines (unsent).
struct Accepted {
    ServiceRequest request;
    std::optional<core::order::Order> order;
};

// Accepts a pending request. An order request's lines go onto the open order
// of its table, or of the table it is joined to; without one a new dine-in
// order is opened there with the request's covers.
Result<Accepted, ServiceError> accept(Tx db, std::string_view id,
                                      const std::optional<std::string>& staff_id);

Result<ServiceRequest, ServiceError> dismiss(Tx db, std::string_view id,
                                             const std::string& staff_id);

// Records that an accepted order request went to the kitchen.
Result<ServiceRequest, ServiceError> mark_sent(Tx db, std::string_view id);

// Appends one of the request's events: the request as read back, plus the
// staff member who owns the table's open order under "ownerStaffId".
Result<void, ServiceError> emit(Tx db, std::string_view id, const std::string& type,
                                const std::optional<std::string>& staff_id);

}  // namespace tavlo::store::service_requests
