/*
 * Takes value back out of orders and payments: discounts, voids of one item or a whole order, and
 * refunds, each as a POST route built with the adapter's write(). A handler gets a validated body
 * and one transaction, in which it runs its checks, calls authorize(), changes the store and
 * writes the audit entry, in an order that decides which refusal a caller sees first. The approver
 * that authorize() gives back goes into that entry. Both void handlers first settle through
 * was_made() whether the goods count as waste or go back to stock. A refund looks for an earlier
 * one under the same key before anything else.
 */
#include "tavlo/hub/routes/adjustments.hpp"

#include <algorithm>
#include <expected>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "adapter.hpp"
#include "tavlo/core/discount.hpp"
#include "tavlo/core/inventory.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/audit.hpp"
#include "tavlo/store/inventory.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/payments.hpp"
#include "tavlo/store/refund_keys.hpp"
#include "tavlo/store/shifts.hpp"
#include "tavlo/store/voids.hpp"

namespace tavlo::hub::routes::adjustments {

namespace {

namespace order = core::order;
namespace payment = core::payment;
using core::discount::DiscountInput;
using order::VoidInput;

// What an adjustment can be refused with, each kind through its row.
using Refusal = std::variant<store::Error, store::orders::OrderError, store::voids::VoidError,
                             store::payments::RefundError, ApiError>;
// A handler can return std::unexpected of any alternative above, because the variant is built from
// it implicitly. A new kind of error has to join Refusal before a handler can return it this way.
template <class T>
using Done = std::expected<T, Refusal>;

// The optional header of a manager's approval for `permission`.
openapi::Param approval(const std::string& permission) {
    // Documents the header only. The handlers never read it themselves; they hand the whole
    // request to authorize().
    return openapi::optional_header("X-Override-Token", "Manager approval for `" + permission + "`");
}

// Keeps the key in the audit details with a JSON null when there is no value, so a discount on the
// whole order is logged with `itemId` null instead of without the key.
nlohmann::json text_or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

}  // namespace

// ---------------------------------------------------------------- shared steps

std::expected<void, store::Error> audit(store::Transaction& tx, const CurrentStaff& staff,
                                        const std::optional<std::string>& approved_by, const std::string& action,
                                        const std::string& entity, const std::string& entity_id,
                                        const nlohmann::json& details) {
    // Writes through the caller's transaction, so the entry belongs to the same commit as the
    // change it describes. The staff member is who acted, `approved_by` who lent the permission.
    // `entity` and `entity_id` are both plain strings, so swapping them would still compile.
    return store::audit::record(tx, action, staff.id, approved_by, entity, entity_id, details);
}

// True means the voided goods count as waste, false that their stock comes back. An explicit
// `wasMade` wins, then the hub's setting decides; `ask` matters only when that setting is `ask`.
// With that setting and no `wasMade`, an item already sent gives the 422 on `wasMade`, while an
// unsent one gives false without a question.
std::expected<bool, ApiError> was_made(store::Transaction& tx, const VoidInput& input, bool ask) {
    if (input.was_made) return *input.was_made;
    // Read only when the request leaves the question open, so a request that carries `wasMade`
    // can't fail on the settings.
    const auto settings = store::inventory::settings(tx);
    if (!settings) return std::unexpected(api_error(settings.error()));
    switch (settings->void_made_default) {
        case core::inventory::VoidMadeDefault::waste: return true;
        case core::inventory::VoidMadeDefault::return_: return false;
        case core::inventory::VoidMadeDefault::ask:
            if (ask) return std::unexpected(ApiError::validation("wasMade", "required"));
            return false;
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler can still warn when a new setting is left out.
    return false;
}

// ---------------------------------------------------------------- discounts

namespace {

// Each permission here may be a manager's approval, spent inside the
// transaction after the validation.

Done<order::Order> discount(store::Transaction& tx, const Call& c, DiscountInput input) {
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // The permission comes before the order is read: an unknown order is 403 to a role without it.
    auto approver = authorize(tx, me, c.rq, Permission::apply_discounts);
    // An empty optional means there is no discount to write. The same value goes to the store and
    // into the audit entry, where empty becomes null.
    const auto written = input.discount();
    auto updated = store::orders::set_discount(tx, id, input.item_id, written, me.id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // Written after the store has accepted the change, so a refused discount gets no entry from
    // here.
    auto audited = audit(tx, me, approver, "order.discount", "order", id,
                         {{"itemId", text_or_null(input.item_id)},
                          {"discount", written ? core::json::to_value(*written) : nlohmann::json()}});
    // An adjustment that can't be logged is answered with the error, not with the changed order.
    if (!audited) return std::unexpected(audited.error());
    return std::move(*updated);
}

// ---------------------------------------------------------------- voids

Done<order::Order> void_item(store::Transaction& tx, const Call& c, VoidInput input) {
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // Path parameters go by position: 0 is `{id}` and 1 is `{itemId}` in the row's path. Both are
    // strings, so reordering the placeholders there would swap them here without a compile error.
    const std::string& item_id = c.id(1);
    // 404, 409 "order_not_open" or 422 "unknown_item" before the made-or-not question.
    const auto sent = store::voids::item_sent(tx, id, item_id);
    if (!sent) return std::unexpected(sent.error());
    // Whether the item was sent decides if the question may be asked at all. It is settled before
    // authorize(), so a caller who still has to answer it gets the 422 before an approval comes
    // into play.
    const auto made = was_made(tx, input, *sent);
    if (!made) return std::unexpected(made.error());
    auto approver = authorize(tx, me, c.rq, Permission::void_items);
    auto updated = store::voids::void_item(tx, id, item_id, input.reason, *made, me.id);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // The name comes from the order as returned after the void, looked up by item id. Should the
    // line not be among its items, the entry gets a null name instead of a read through end().
    const auto line = std::ranges::find(updated->items, item_id, &order::OrderItem::id);
    auto audited = audit(tx, me, approver, "order.item_voided", "order", id,
                         {{"itemId", item_id},
                          {"name", line != updated->items.end() ? nlohmann::json(line->name) : nlohmann::json()},
                          {"reason", input.reason},
                          {"wasMade", *made}});
    if (!audited) return std::unexpected(audited.error());
    return std::move(*updated);
}

// Follows void_item(), but takes the question's answer once for the whole order: a single `made`
// value goes to the store for all its lines.
Done<order::Order> void_order(store::Transaction& tx, const Call& c, VoidInput input) {
    const CurrentStaff& me = c.staff();
    const std::string& id = c.id();
    // Only existence first: status and payments are examined after the
    // made-or-not question and the permission.
    auto read = store::orders::get(tx, id);
    if (!read) return std::unexpected(read.error());
    // Two layers: the outer result is a failed read, the inner optional an order that doesn't
    // exist.
    if (!*read) return std::unexpected(ApiError::not_found("No such order"));
    // Refers into `read`, which must therefore stay alive and unmoved until the audit entry is
    // written.
    const order::Order& found = **read;
    // Only a line that was sent and isn't voided yet raises the question. With one sent line
    // already voided and two unsent ones this is false; once one of those two is sent it is true.
    const bool ask = std::ranges::any_of(
        found.items, [](const order::OrderItem& i) { return !i.voided_at && i.sent_at.has_value(); });
    const auto made = was_made(tx, input, ask);
    if (!made) return std::unexpected(made.error());
    auto approver = authorize(tx, me, c.rq, Permission::void_items);
    auto voided = store::voids::void_order(tx, id, input.reason, *made, me.id);
    if (!voided) return std::unexpected(std::move(voided.error()));
    // Number and total come from the order as read before the void, so the entry keeps the amount
    // that was cancelled whatever the store leaves in the returned order.
    auto audited = audit(tx, me, approver, "order.voided", "order", id,
                         {{"number", found.number},
                          {"reason", input.reason},
                          {"totalCents", found.total_cents},
                          {"wasMade", *made}});
    if (!audited) return std::unexpected(audited.error());
    return std::move(*voided);
}

// ---------------------------------------------------------------- refunds

Done<RefundResult> refund(store::Transaction& tx, const Call& c, payment::RefundInput input) {
    const CurrentStaff& me = c.staff();
    // This id names a payment, not an order. The order is known only from the store's answer,
    // which is why the audit entry is filed under `done->order.id`.
    const std::string& id = c.id();
    std::optional<std::string> key;
    // A missing, empty or unprintable header counts as no key, and the lookup below is skipped.
    if (auto h = c.rq.header("idempotency-key"); h && !h->empty() && net::printable(*h)) key = std::string(*h);
    // A retry of a refund already made answers with it before any
    // check that could now fail (the shift may have closed since):
    // nothing is written, no token is spent, nothing is logged twice.
    if (key) {
        // The lookup is by payment and key together. An empty result means this refund hasn't been
        // made yet and the normal path goes on.
        auto held = store::payments::refund_by_key(tx, id, *key);
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) return RefundResult{std::move((*held)->refund), std::move((*held)->order)};
    }
    // Only whether a shift is open matters here; its id isn't passed on.
    auto open = store::shifts::open_id(tx);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected(ApiError(Status::conflict, "no_open_shift", "Open a shift before taking money"));
    auto approver = authorize(tx, me, c.rq, Permission::refund);
    // The key goes in with the refund, so that refund_by_key() can find it on a retry.
    auto done = store::payments::refund(tx, id, input, me.id, approver, key);
    if (!done) return std::unexpected(std::move(done.error()));
    // The amount is taken from the refund made, not from the input, which may leave `amountCents`
    // out.
    auto audited = audit(tx, me, approver, "payment.refunded", "order", done->order.id,
                         {{"paymentId", id},
                          {"number", done->order.number},
                          {"amountCents", done->refund.amount_cents},
                          {"reason", done->refund.reason}});
    if (!audited) return std::unexpected(audited.error());
    // Moves out of `done`, so it has to come after the audit entry, which still reads both parts.
    return RefundResult{std::move(done->refund), std::move(done->order)};
}

}  // namespace

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using namespace openapi;

    // The row names no permission, as the handler asks for it with the approval inside the
    // transaction. The answer is an order, so the adapter adds its ETag.
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/discounts",
        .handler = write<Valid<DiscountInput>>(discount, Status::ok),
        .identity = Identity::staff,
        .version = Version::order,
        .operation =
            Operation{
                .id = "discountOrder",
                .tag = "orders",
                .summary = "Sets (or with `value: 0`, removes) a discount on the order or one item.\n"
                           "Amounts are recomputed whenever the order changes.",
                .params = {approval("apply_discounts")},
                .request = body<DiscountInput>(),
                // The route also answers 404 for an unknown order; the document leaves it out.
                .responses = {reply<order::Order>(200), openapi::error(403, "`forbidden` (overridable)"),
                              openapi::error(409, "`order_not_open` or `below_paid`"),
                              openapi::error(422)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/items/{itemId}/void",
        .handler = write<Valid<VoidInput>>(void_item, Status::ok),
        .identity = Identity::staff,
        .version = Version::order,
        .operation =
            Operation{
                .id = "voidItem",
                .tag = "orders",
                .summary = "Voids one item (sent items too). Not made \xe2\x86\x92 its stock comes back; made \xe2\x86\x92\n"
                           "it counts as waste. Paid items must be refunded instead.",
                .params = {approval("void_items")},
                .request = body<VoidInput>(),
                .responses = {reply<order::Order>(200), openapi::error(403), openapi::error(404), openapi::error(409),
                              openapi::error(422)},
            },
    });
    // Takes the same approval as the single item: the handler asks for Permission::void_items too.
    table.add({
        .method = Method::post,
        .path = "/orders/{id}/void",
        .handler = write<Valid<VoidInput>>(void_order, Status::ok),
        .identity = Identity::staff,
        .version = Version::order,
        .operation =
            Operation{
                .id = "voidOrder",
                .tag = "orders",
                .summary = "Voids a whole open order without payments (refund those first).",
                .params = {approval("void_items")},
                .request = body<VoidInput>(),
                .responses = {reply<order::Order>(200), openapi::error(403), openapi::error(409),
                              openapi::error(422)},
            },
    });
    // `{id}` is a payment, and the row has no Version::order like the three above. The adapter
    // gives any returned value the one status, so a replayed refund is answered 201 as well.
    table.add({
        .method = Method::post,
        .path = "/payments/{id}/refunds",
        .handler = write<Valid<payment::RefundInput>>(refund, Status::created),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "refundPayment",
                .tag = "orders",
                .summary = "Refunds (part of) a payment. Lowers what the order has been paid; stock\n"
                           "is untouched. Without `amountCents` it gives back the payment's\n"
                           "`refundableCents`, which the order's payments carry.",
                .params = {optional_header("Idempotency-Key", "Unique per refund"),
                           approval("refund")},
                .request = body<payment::RefundInput>(),
                .responses = {reply<RefundResult>(201), openapi::error(403, "`forbidden` (overridable)"),
                              openapi::error(404),
                              openapi::error(409, "`no_open_shift` or `refund_too_large` (`details.refundableCents`)"),
                              openapi::error(422)},
            },
    });
}

}  // namespace tavlo::hub::routes::adjustments
