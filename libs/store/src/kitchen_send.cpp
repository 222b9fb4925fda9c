/*
 * Sends an order to the kitchen, first checking stock when the settings deduct it at sending. send
 * collects the unsent items and passes them to gate, which compares their needs with the stock and
 * either lets them through or returns the reason for refusal. All of it uses the caller's Tx,
 * including the spent override and the audit entry.
 */
#include "tavlo/store/kitchen_send.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/stock.hpp"

namespace tavlo::store::kitchen_send {

namespace {

using core::inventory::StockPolicy;

// T has to be spelled out at each call, since the argument only determines the error.
template <class T>
std::expected<T, SendError> fail(SendError e) {
    return std::unexpected(std::move(e));
}

}  // namespace

std::expected<void, SendError> gate(Tx db, const std::string& order_id, const std::vector<std::string>& item_ids,
                                    const Sender& sender) {
    auto settings = inventory::settings(db);
    if (!settings) return fail<void>(settings.error());
    if (!settings->enabled) return {};
    auto need = stock::needs(db, item_ids);
    if (!need) return fail<void>(need.error());
    auto shortages = stock::shortages(db, *need, *settings);
    if (!shortages) return fail<void>(shortages.error());
    // With no staff member to confirm or override, any shortage refuses the send, whatever its
    // policy.
    if (!sender.staff_id) {
        if (!shortages->empty()) return fail<void>(Unattended{});
        return {};
    }

    bool warn = false;
    bool block = false;
    for (const auto& s : *shortages) {
        warn = warn || s.policy == StockPolicy::warn;
        block = block || s.policy == StockPolicy::block;
    }
    if (!warn && !block) return {};
    // Only warnings are left here, and a confirmation settles them. One blocking shortage among
    // them makes confirm_low_stock irrelevant.
    if (!block) {
        if (sender.confirm_low_stock) return {};
        return fail<void>(LowStock{std::move(*shortages)});
    }

    std::optional<std::string> approver;
    if (!sender.may_sell_short) {
        if (sender.override_hash) {
            auto spent = staff::spend_override(db, *sender.override_hash, "sell_out_of_stock", *sender.staff_id,
                                               core::id::now_ms());
            if (!spent) return fail<void>(spent.error());
            approver = std::move(*spent);
        }
        // Reached with no override given, or when spending it named no approver.
        if (!approver) return fail<void>(Blocked{std::move(*shortages)});
    }
    // Lists all shortages, including those that only warn. approver stays empty when the sender
    // may sell short.
    auto listed = nlohmann::json::array();
    for (const auto& s : *shortages) listed.push_back(core::json::to_value(s));
    auto audited = audit::record(db, "stock.sold_short", sender.staff_id, approver, std::string("order"), order_id,
                                 {{"shortages", listed}});
    if (!audited) return fail<void>(audited.error());
    return {};
}

std::expected<orders::Sent, SendError> send(Tx db, const std::string& order_id, const Sender& sender) {
    auto settings = inventory::settings(db);
    if (!settings) return fail<orders::Sent>(settings.error());
    if (settings->deduct_on == core::inventory::DeductOn::sent) {
        // Must run before orders::send, while the items still count as unsent.
        auto unsent = orders::unsent_item_ids(db, order_id);
        if (!unsent) return fail<orders::Sent>(unsent.error());
        if (auto passed = gate(db, order_id, *unsent, sender); !passed) return fail<orders::Sent>(passed.error());
    }
    auto sent = orders::send(db, order_id, sender.staff_id);
    if (!sent) return fail<orders::Sent>(sent.error());
    return std::move(*sent);
}

}  // namespace tavlo::store::kitchen_send
