#pragma once

// Online pre-orders as stored: received from the online-ordering service,
// accepted into a register order (sent to the kitchen when it is due) or
// rejected by staff, or cancelled by the service while still pending.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo/core/online_order.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::online_orders {

using core::online_order::IncomingOrder;
using core::online_order::OnlineOrder;
using core::online_order::OnlineOrderStatus;

// Decodes a row read with the one column list of get and list.
std::expected<OnlineOrder, Error> from_row(const Statement& st);

std::expected<std::optional<OnlineOrder>, Error> get(Db db, std::string_view id);

// Every pending pre-order, oldest first, then the others received in the
// last 24 hours, newest first.
std::expected<std::vector<OnlineOrder>, Error> list(Db db);

// Stores a pre-order the service sent; one delivered twice is stored once
// and never changed by the second message.
std::expected<void, Error> receive(Db db, const IncomingOrder& order);

// Cancels a pending pre-order; any other is left as it is. The row as it
// is afterwards, none for an unknown id.
std::expected<std::optional<OnlineOrder>, Error> cancel(Db db, std::string_view id);

// The pre-order that became this register order.
std::expected<std::optional<std::string>, Error> for_order(Db db, std::string_view order_id);

// The status to report to the service for an event of a register order that
// came from a pre-order: (pre-order id, "preparing" / "ready" / "completed" / "cancelled").
std::expected<std::optional<std::pair<std::string, std::string>>, Error> progress(Db db, const events::Event& event);

}  // namespace tavlo::store::online_orders
