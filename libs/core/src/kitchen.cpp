/*
 * Builds the kitchen's view of tickets and checks requests that change item statuses. Tickets are
 * split into active ones, oldest first, and recently finished ones, newest first. A finished
 * ticket drops off once it is too old or too far down the list.
 */
#include "tavlo/core/kitchen.hpp"

#include <algorithm>
#include <utility>

#include "tavlo/core/money.hpp"

namespace tavlo::core::kitchen {

namespace {

constexpr std::size_t kItemIdsMax = 200;

}  // namespace

bool KitchenItem::operator==(const KitchenItem&) const = default;
bool Ticket::operator==(const Ticket&) const = default;
bool KitchenBoard::operator==(const KitchenBoard&) const = default;

bool Ticket::is_active() const {
    // A ticket without items counts as finished, since any_of over an empty range is false.
    return std::any_of(items.begin(), items.end(), [](const KitchenItem& i) { return i.status != KitchenStatus::ready; });
}

KitchenBoard board(std::vector<Ticket> tickets, std::int64_t now) {
    KitchenBoard out;
    for (auto& t : tickets) {
        // A finished ticket with no done_at lands in neither list.
        if (t.is_active()) {
            out.active.push_back(std::move(t));
        } else if (t.done_at && static_cast<i128>(now) - *t.done_at <= kRecallMs) {
            // In 128 bits, so extreme stored times cannot overflow; a doneAt in
            // the future (clock skew) stays.
            out.done.push_back(std::move(t));
        }
    }
    std::stable_sort(out.active.begin(), out.active.end(), [](const Ticket& a, const Ticket& b) {
        if (a.sent_at != b.sent_at) return a.sent_at < b.sent_at;
        return a.number < b.number;
    });
    std::stable_sort(out.done.begin(), out.done.end(),
                     [](const Ticket& a, const Ticket& b) { return *a.done_at > *b.done_at; });
    if (out.done.size() > kRecallMax) out.done.resize(kRecallMax);
    return out;
}

std::expected<ItemStatusInput, validation::ValidationErrors> ItemStatusInput::validate(ItemStatusInput in) {
    // unique removes only neighbouring repeats, so the ids must be sorted first; the size limit
    // then counts distinct ids.
    std::sort(in.item_ids.begin(), in.item_ids.end());
    in.item_ids.erase(std::unique(in.item_ids.begin(), in.item_ids.end()), in.item_ids.end());
    validation::ValidationErrors errors;
    if (in.item_ids.empty()) errors.add("itemIds", "required");
    else if (in.item_ids.size() > kItemIdsMax) errors.add("itemIds", "too_long");
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::kitchen
