/*
 * Builds the kitchen board from sent order lines and records status changes on them. board groups
 * the lines by order, station and send time into tickets and hands those to the core board
 * function. set_status writes kitchen_status and kitchen_status_at, the columns board filters on,
 * then appends one event for each order touched. Rows are decoded by column name, so the aliases
 * in the queries have to match the records they are read with.
 */
#include "tavlo/store/kitchen.hpp"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/store/events.hpp"

#include "order_rows.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::kitchen {
namespace {

namespace ck = core::kitchen;
namespace order = core::order;

// 24 hours in milliseconds (24 * 60 * 60 * 1000). A line sent longer ago than this no longer
// brings its ticket onto the board, even if it was never bumped.
constexpr std::int64_t kWindowMs = 86'400'000;

using store::detail::Columns;

// One line of the board's query: its item, the ticket it belongs to, and
// what decides the ticket's done time and whether it was added to.
struct BoardLine {
    // Each row repeats its ticket's fields; board keeps those of the first row it meets for a
    // ticket.
    ck::Ticket ticket;
    ck::KitchenItem item;
    // Counts towards the ticket's done time only when the line is ready.
    std::optional<std::int64_t> status_at;
    std::int64_t first_sent_at = 0;
};

// A line whose status changes, as its event tells it.
struct StatusLine {
    std::string order_id, number, name;
    std::int64_t quantity = 0;
    // Empty for a line without a station; the event then carries null.
    std::optional<std::string> station_id;
};
constexpr auto kStatusLine = row::record<StatusLine>(
    row::column("order_id", &StatusLine::order_id), row::column("number", &StatusLine::number),
    row::column("name_snapshot", &StatusLine::name), row::column("quantity", &StatusLine::quantity),
    row::column("station_id", &StatusLine::station_id));

// Whose order it is and where, for the event's filters.
struct Owner {
    // The table fields come through a LEFT JOIN, so they are empty for an order without a table.
    std::optional<std::string> staff_id, table_id, table_name;
};
constexpr auto kOwner =
    row::record<Owner>(row::column("staff_id", &Owner::staff_id), row::column("table_id", &Owner::table_id),
                       row::column("table_name", &Owner::table_name));

Result<BoardLine> decode_board_line(const Statement& st) {
    Columns col(st);
    BoardLine l;
    row::read_into(col, order_rows::kTicket, l.ticket);
    row::read_into(col, order_rows::kKitchenItem, l.item);
    // The query does not filter out voided lines; they stay on their ticket and are only flagged
    // here.
    l.item.voided = col.opt_int64("voided_at").has_value();
    l.status_at = col.opt_int64("kitchen_status_at");
    l.first_sent_at = col.int64("first_sent_at");
    return col.finish(std::move(l));
}

}  // namespace

// Without station_id the board covers all stations. With one, lines that have no station drop out
// too, since comparing NULL with it is never true.
Result<ck::KitchenBoard> board(Db db, const std::optional<std::string>& station_id) {
    // The query works in two steps. "shown" collects ticket keys, with UNION merging a ticket that
    // qualifies through both halves; the join then fetches all lines of those tickets. So if two
    // of three items were bumped long ago and one is still new, all three come back and the ticket
    // is shown whole.
    return db.snapshot([&](Connection& c) -> Result<ck::KitchenBoard> {
        // Read once, so that the send window, the recall cutoff and ck::board all measure from the
        // same moment.
        const auto now = core::id::now_ms();
        // Only the tickets the board can show are read: those with an item
        // short of ready (NULL or unknown reads as new), and those with an
        // item bumped within the recall window (a done ticket's doneAt is its
        // latest bump). Each half goes through its own partial index, so the
        // read follows what the screen shows, not what the day sold. A
        // ticket is keyed as the map below keys it, with "-" for no station.
        // `+f.sent_at`: the first send of an order is found through the
        // order's lines, never by walking the index of every send in time
        // order.
        TAVLO_TRY(auto rows,
                  store::detail::decode_rows(
                      c.query("WITH shown (order_id, station, sent_at) AS ("
                              "SELECT order_id, coalesce(station_id, '-'), sent_at FROM order_item "
                              "WHERE sent_at >= ?1 AND kitchen_status IS NOT 'ready' "
                              "AND (?2 IS NULL OR station_id = ?2) "
                              "UNION SELECT order_id, coalesce(station_id, '-'), sent_at FROM order_item "
                              "WHERE kitchen_status = 'ready' AND kitchen_status_at >= ?3 AND sent_at >= ?1 "
                              "AND (?2 IS NULL OR station_id = ?2)) "
                              "SELECT i.id, i.order_id, i.name_snapshot, i.quantity, i.notes, i.kitchen_status, "
                              "i.kitchen_status_at, i.station_id, i.sent_at, i.voided_at, o.number, "
                              "o.type AS order_type, t.name AS table_name, o.customer_name, o.covers, "
                              "o.notes AS order_notes, s.name AS station_name, "
                              "(SELECT MIN(+f.sent_at) FROM order_item f WHERE f.order_id = i.order_id) AS first_sent_at "
                              "FROM shown k JOIN order_item i ON i.order_id = k.order_id AND i.sent_at = k.sent_at "
                              "AND coalesce(i.station_id, '-') = k.station "
                              "JOIN orders o ON o.id = i.order_id "
                              "LEFT JOIN dining_table t ON t.id = o.table_id "
                              "LEFT JOIN station s ON s.id = i.station_id "
                              "WHERE ?2 IS NULL OR i.station_id = ?2 "
                              "ORDER BY i.sent_at, i.order_id, i.sort, i.rowid",
                              now - kWindowMs, station_id, now - ck::kRecallMs),
                      decode_board_line));
        // Both detail statements are prepared once and rebound for each line.
        TAVLO_TRY(auto modifiers,
                  c.prepare("SELECT name_snapshot FROM order_item_modifier WHERE order_item_id = ? ORDER BY sort"));
        TAVLO_TRY(auto ingredients, c.prepare("SELECT ingredient_id, name_snapshot, change, price_cents "
                                              "FROM order_item_ingredient WHERE order_item_id = ? ORDER BY rowid"));

        std::map<std::string, ck::Ticket> tickets;
        for (auto& r : rows) {
            // SQLite refuses to bind to a statement that has been stepped and not reset.
            modifiers.reset();
            TAVLO_TRY_VOID(modifiers.bind(1, r.item.id));
            TAVLO_TRY(r.item.modifiers, store::detail::decode_rows(modifiers, store::detail::text_of("name_snapshot")));
            ingredients.reset();
            TAVLO_TRY_VOID(ingredients.bind(1, r.item.id));
            TAVLO_TRY(r.item.ingredients,
                      store::detail::decode_rows(ingredients, row::reader(order_rows::kIngredient)));

            // Built before r.ticket is moved from below. The send time is part of the key, so an
            // order sent to one station at 1000 and again at 5000 gives two tickets.
            auto key = fmt::format("{}:{}:{}", r.ticket.order_id, r.ticket.station_id.value_or("-"), r.ticket.sent_at);
            auto [it, fresh] = tickets.try_emplace(key);
            auto& ticket = it->second;
            if (fresh) {
                ticket = std::move(r.ticket);
                ticket.key = key;
                // True for a later send of the same order: with sends at 1000 and 5000, the ticket
                // of 5000 is marked as added and that of 1000 is not.
                ticket.added = r.first_sent_at < ticket.sent_at;
            }
            // Keeps the latest bump among the ready items: 100 and 250 give 250. It is set even
            // while other items of the ticket are unfinished.
            if (r.item.status == ck::KitchenStatus::ready) {
                if (r.status_at && (!ticket.done_at || *r.status_at > *ticket.done_at)) ticket.done_at = r.status_at;
            }
            // Rows arrive sorted by sort and rowid within a send, so the items keep that order on
            // the ticket.
            ticket.items.push_back(std::move(r.item));
        }
        std::vector<ck::Ticket> list;
        list.reserve(tickets.size());
        // The map yields tickets in key order, which starts with the order id and is not the order
        // of sending.
        for (auto& [key, t] : tickets) list.push_back(std::move(t));
        return ck::board(std::move(list), now);
    });
}

// Sets one status on all the given items. It undoes nothing itself: when an id fails, the updates
// made before it stand until the caller's transaction is rolled back. An empty list changes
// nothing and appends no event.
Result<void, KitchenError> set_status(Tx db, const std::vector<std::string>& item_ids,
                                      ck::KitchenStatus status, const std::optional<std::string>& device_id,
                                      const std::optional<std::string>& staff_id) {
    struct Group {
        std::string number;
        nlohmann::json items = nlohmann::json::array();
    };
    // All items of one call share this time, and so does the done time board derives from them.
    const auto now = core::id::now_ms();
    const std::string status_text(core::json::enum_text(status));
    // Keyed by order id, so items from several orders in one call end up in separate events.
    std::map<std::string, Group> groups;
    TAVLO_TRY_VOID(db.with([&](Connection& c) -> std::expected<void, KitchenError> {
        for (const auto& id : item_ids) {
            TAVLO_TRY(auto line, store::detail::decode_first(
                                     c.query("SELECT i.order_id, o.number, i.name_snapshot, i.quantity, i.station_id "
                                             "FROM order_item i JOIN orders o ON o.id = i.order_id "
                                             "WHERE i.id = ? AND i.sent_at IS NOT NULL",
                                             id),
                                     row::reader(kStatusLine)));
            // Covers an unknown id as well as a line not sent yet, as the query matches neither.
            if (!line) return std::unexpected(NotSent{});
            TAVLO_TRY_VOID(c.execute("UPDATE order_item SET kitchen_status = ?, kitchen_status_at = ? WHERE id = ?",
                                     status_text, now, id));
            auto [it, fresh] = groups.try_emplace(line->order_id);
            if (fresh) it->second.number = line->number;
            it->second.items.push_back(
                {{"id", id},
                 {"name", line->name},
                 {"quantity", line->quantity},
                 {"stationId", line->station_id ? nlohmann::json(*line->station_id) : nlohmann::json(nullptr)}});
        }
        return {};
    }));
    for (auto& [order_id, group] : groups) {
        TAVLO_TRY(auto owner, db.with([&, &order_id = order_id](Connection& c) {
                      return store::detail::decode_first(
                          c.query("SELECT o.staff_id, o.table_id, t.name AS table_name FROM orders o "
                                  "LEFT JOIN dining_table t ON t.id = o.table_id WHERE o.id = ?",
                                  order_id),
                          row::reader(kOwner));
                  }));
        // If no order row is found, the event is still appended, with null for staff and table.
        const Owner known = owner.value_or(Owner{});
        auto text_or_null = [](const std::optional<std::string>& t) {
            return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
        };
        nlohmann::json payload{{"orderId", order_id},
                               {"number", group.number},
                               {"status", status_text},
                               {"items", std::move(group.items)},
                               {"staffId", text_or_null(known.staff_id)},
                               {"tableId", text_or_null(known.table_id)},
                               {"tableName", text_or_null(known.table_name)}};
        // Appended only after all items have been updated, so a NotSent above leaves no event
        // behind.
        TAVLO_TRY_VOID(events::append(db, "kitchen.item_status", "order", order_id, std::move(payload), device_id,
                                      staff_id));
    }
    return {};
}

}  // namespace tavlo::store::kitchen
