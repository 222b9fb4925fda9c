#pragma once

// Sending an order's new lines to the kitchen under the stock gate: when
// stock is taken at sending, a line whose ingredients run short may need
// the cashier's confirmation (policy warn) or a manager's approval (policy
// block), and a guest's tablet, with no one to confirm, sends nothing short.
// What to print is made from the Sent after the commit.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo/core/inventory.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/kitchen_send_error.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::kitchen_send {

// Who sends, as the gate sees it.
struct Sender {
    // None: a guest's tablet, nobody there to confirm or approve.
    std::optional<std::string> staff_id;
    // The role may sell out of stock (no approval needed).
    bool may_sell_short = false;
    // The hash of a manager's override token sent with the request, if any.
    std::optional<std::string> override_hash{};
    // The cashier saw the "running low" warning and sends anyway.
    bool confirm_low_stock = false;
};

// The gate for the listed lines of the order, with tracking on: nothing
// short, or short under warn and confirmed, passes; short under block with
// the role's leave, or an approval spent here (rolled back with the
// caller's transaction), passes and is audited as "stock.sold_short".
std::expected<void, SendError> gate(Tx db, const std::string& order_id, const std::vector<std::string>& item_ids,
                                    const Sender& sender);

// The order's unsent lines to the kitchen: the inventory settings, the
// unsent lines under the gate when stock goes at sending (before the order
// is read: an id of no order has no lines and passes), then orders::send.
std::expected<orders::Sent, SendError> send(Tx db, const std::string& order_id, const Sender& sender);

}  // namespace tavlo::store::kitchen_send
