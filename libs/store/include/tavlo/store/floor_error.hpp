#pragma once

// The error of the floor plan.

#include <string>
#include <variant>

#include "tavlo/store/error.hpp"
#include "tavlo/store/orders_error.hpp"

namespace tavlo::store::floor {

// The area or table is missing or archived; `what` is "area" or "table".
struct NotFound {
    std::string what;
    bool operator==(const NotFound&) const = default;
};
// The area still has live tables.
struct AreaNotEmpty {
    bool operator==(const AreaNotEmpty&) const = default;
};
// The table has an open order.
struct TableInUse {
    bool operator==(const TableInUse&) const = default;
};
// A table cannot be joined to itself.
struct SameTable {
    bool operator==(const SameTable&) const = default;
};
// One of the two tables is already joined to another.
struct AlreadyJoined {
    bool operator==(const AlreadyJoined&) const = default;
};
// The table is neither joined nor a host.
struct NotJoined {
    bool operator==(const NotJoined&) const = default;
};
// The order store refused to move or merge an order during a join.
struct OrderFailed {
    orders::OrderError error;
    bool operator==(const OrderFailed&) const = default;
};
using FloorError =
    std::variant<NotFound, AreaNotEmpty, TableInUse, SameTable, AlreadyJoined, NotJoined, OrderFailed, Error>;

}  // namespace tavlo::store::floor
