#pragma once

// Kitchen tickets and the board.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/kitchen_status.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::kitchen {

// One order line on a ticket.
struct KitchenItem {
    std::string id;
    std::string name;
    std::int64_t quantity = 0;
    std::vector<std::string> modifiers;
    std::vector<order::QuotedIngredient> ingredients;
    std::optional<std::string> notes;
    KitchenStatus status = KitchenStatus::new_;
    bool voided = false;  // cancelled after sending: stays struck through until the ticket is bumped
    bool operator==(const KitchenItem&) const;
};
constexpr auto describe(json::Tag<KitchenItem>) {
    return json::record<KitchenItem>(
        "KitchenItem", json::field("id", &KitchenItem::id), json::field("name", &KitchenItem::name),
        json::field("quantity", &KitchenItem::quantity),
        json::field("modifiers", &KitchenItem::modifiers)
            .description("Chosen modifier names, e.g. \"T\xc3\xa9rmino medio\"."),
        json::field("ingredients", &KitchenItem::ingredients).description("Sin / Extra changes."),
        json::field("notes", &KitchenItem::notes), json::field("status", &KitchenItem::status),
        json::field("voided", &KitchenItem::voided)
            .description("Cancelled after it was sent: shown struck through until bumped."));
}

// One send of one order to one work area.
struct Ticket {
    std::string key;  // orderId:stationId-or-"-":sentAt
    std::string order_id;
    std::string number;
    order::OrderType type{};  // dine_in
    std::optional<std::string> table_name;
    std::optional<std::string> customer_name;
    std::optional<std::int64_t> covers;
    std::optional<std::string> order_notes;
    std::optional<std::string> station_id;
    std::optional<std::string> station_name;
    std::int64_t sent_at = 0;
    bool added = false;
    std::vector<KitchenItem> items;
    std::optional<std::int64_t> done_at;

    // Work is left while any item, voided or not, is short of ready.
    bool is_active() const;

    bool operator==(const Ticket&) const;
};
constexpr auto describe(json::Tag<Ticket>) {
    return json::record<Ticket>(
               "Ticket",
               json::field("key", &Ticket::key).description("`orderId:stationId:sentAt`, stable across refreshes."),
               json::field("orderId", &Ticket::order_id), json::field("number", &Ticket::number),
               json::field("type", &Ticket::type), json::field("tableName", &Ticket::table_name),
               json::field("customerName", &Ticket::customer_name), json::field("covers", &Ticket::covers),
               json::field("orderNotes", &Ticket::order_notes).description("The order's notes for the kitchen."),
               json::field("stationId", &Ticket::station_id), json::field("stationName", &Ticket::station_name),
               json::field("sentAt", &Ticket::sent_at),
               json::field("added", &Ticket::added).description("Not the order's first send (\"Agregado\")."),
               json::field("items", &Ticket::items),
               json::field("doneAt", &Ticket::done_at)
                   .description("When the last item was marked ready, for tickets that are done."))
        .description("One send of one order to one station.");
}

// What a kitchen screen shows.
struct KitchenBoard {
    std::vector<Ticket> active;
    std::vector<Ticket> done;
    bool operator==(const KitchenBoard&) const;
};
constexpr auto describe(json::Tag<KitchenBoard>) {
    return json::record<KitchenBoard>(
        "KitchenBoard", json::field("active", &KitchenBoard::active).description("Oldest first."),
        json::field("done", &KitchenBoard::done).description("Bumped in the last 30 minutes, newest first, for recall."));
}

// How long a bumped ticket stays for recall, and how many are kept.
inline constexpr std::int64_t kRecallMs = 30 * 60 * 1000;
inline constexpr std::size_t kRecallMax = 20;

// Active tickets oldest first (by sentAt, then number as text); done tickets
// bumped within the recall window, newest first, at most kRecallMax.
KitchenBoard board(std::vector<Ticket> tickets, std::int64_t now);

// Body that sets the kitchen status of some sent order lines.
struct ItemStatusInput {
    std::vector<std::string> item_ids;
    KitchenStatus status = KitchenStatus::new_;

    // Sorts and de-duplicates the identifiers; 1 to 200 distinct ones.
    static std::expected<ItemStatusInput, validation::ValidationErrors> validate(ItemStatusInput in);

    bool operator==(const ItemStatusInput&) const = default;
};
constexpr auto describe(json::Tag<ItemStatusInput>) {
    return json::record<ItemStatusInput>("ItemStatusInput",
                                         json::field("itemIds", &ItemStatusInput::item_ids).min_items(1),
                                         json::field("status", &ItemStatusInput::status))
        .description("`POST /kitchen/items`.");
}

}  // namespace tavlo::core::kitchen

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_KITCHEN_RECORDS(X) \
    X(tavlo::core::kitchen::KitchenItem) \
    X(tavlo::core::kitchen::Ticket) \
    X(tavlo::core::kitchen::KitchenBoard) \
    X(tavlo::core::kitchen::ItemStatusInput)
TAVLO_CORE_KITCHEN_RECORDS(TAVLO_JSON_EXTERN)
