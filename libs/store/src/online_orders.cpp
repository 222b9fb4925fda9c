/*
 * Carries an online pre-order from its arrival to the kitchen. receive stores a row and announces
 * it; accept, reject and cancel then change it only while it is pending. Accepting creates an
 * ordinary order and fixes a kitchen time: a near one is sent at once, a later one waits in the
 * table until a send_due call finds it. Both paths run through send_one, whose kitchen_sent_at
 * stamp takes the row off the due list. Row changes and their events go through one Tx, so they
 * commit or roll back together. progress works in the other direction, turning events of ordinary
 * orders into news about the pre-order.
 */
#include "tavlo/store/online_orders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <exception>

#include "tavlo/core/id.hpp"
#include "tavlo/store/cart.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::online_orders {

namespace {

// The text ends in a space after the table name, so a caller appends its WHERE clause directly.
// from_row reads the columns by these names, so a column renamed or dropped here must change there
// too.
constexpr std::string_view kColumns =
    "SELECT id, number, status, customer_name, customer_phone, customer_email, pickup_at, notes, lines, "
    "total_cents, order_id, ready_at, reject_reason, placed_at, received_at FROM plugin_tavlo_online_order ";

constexpr std::int64_t kMinuteMs = 60'000;
// An order is sent when its kitchen time is at most this far ahead, so that
// it is never later in the kitchen than its time plus one tick.
constexpr std::int64_t kHeadStartMs = 60'000;

// Text that matches none of the three answers, an unknown word included, reads as pending.
OnlineOrderStatus status_of(std::string_view text) {
    if (text == "accepted") return OnlineOrderStatus::accepted;
    if (text == "rejected") return OnlineOrderStatus::rejected;
    if (text == "cancelled") return OnlineOrderStatus::cancelled;
    return OnlineOrderStatus::pending;
}

// Turns an exception thrown while writing the lines into an Error, so that receive can return it
// like its other failures.
std::expected<std::string, Error> lines_text(const std::vector<core::online_order::OnlineLine>& lines) {
    try {
        return core::online_order::write_lines(lines);
    } catch (const std::exception& e) {
        return std::unexpected(Error::json("online_order.lines", e.what()));
    }
}

// Appends "online_order.updated" for the pre-order.
Result<void> append(Tx db, const std::string& id, nlohmann::json payload,
                    const std::optional<std::string>& staff_id = std::nullopt) {
    TAVLO_TRY_VOID(events::append(db, "online_order.updated", "online_order", id, std::move(payload), std::nullopt,
                                  staff_id));
    return {};
}

}  // namespace

std::string OnlineOrderError::to_string() const {
    switch (kind_) {
        case Kind::NotFound: return "online order not found";
        // Names the status the order already has, such as accepted or cancelled, so staff can see
        // which answer came first.
        case Kind::Answered: return fmt::format("the order is already {}", core::json::enum_text(status_));
        case Kind::PriceChanged: return fmt::format("the total changed from {} to {}", online_cents_, register_cents_);
        case Kind::Order: return order_ ? order_->to_string() : std::string();
        case Kind::Store: return store_ ? store_->to_string() : std::string();
    }
    return {};
}

// Decodes one row selected with kColumns. The lines column is held back as text and parsed last,
// since it can fail in its own way, as malformed JSON rather than as a bad column.
std::expected<OnlineOrder, Error> from_row(const Statement& st) {
    detail::Columns col(st);
    OnlineOrder o;
    o.id = col.text("id");
    o.number = col.int64("number");
    o.status = status_of(col.text("status"));
    o.customer.name = col.text("customer_name");
    o.customer.phone = col.text("customer_phone");
    o.customer_email = col.text("customer_email");
    o.pickup_at = col.opt_int64("pickup_at");
    o.notes = col.opt_text("notes");
    const auto lines_text = col.text("lines");
    o.total_cents = col.int64("total_cents");
    o.order_id = col.opt_text("order_id");
    o.ready_at = col.opt_int64("ready_at");
    o.reject_reason = col.opt_text("reject_reason");
    o.placed_at = col.int64("placed_at");
    o.received_at = col.int64("received_at");
    // The 0 is a throwaway value; the call is here for its error. A column that could not be read
    // ends the decoding before its text is parsed as lines.
    TAVLO_TRY_VOID(col.finish(0));
    auto lines = core::online_order::read_lines(lines_text);
    if (!lines) return std::unexpected(Error::json("online_order.lines", lines.error().to_string()));
    o.lines = std::move(*lines);
    return o;
}

Result<std::optional<OnlineOrder>> get(Db db, std::string_view id) {
    return db.with([&](Connection& c) {
        return detail::decode_first(c.query(fmt::format("{}WHERE id = ?", kColumns), id), from_row);
    });
}

// The gate in front of accept and reject: an unknown id gives NotFound, and a row that already has
// an answer gives Answered with that status. Both callers run it before their first write, on the
// connection they write with.
Result<OnlineOrder, OnlineOrderError> pending(Db db, std::string_view id) {
    TAVLO_TRY(auto found, get(db, id));
    if (!found) return std::unexpected(OnlineOrderError::not_found());
    if (found->status != OnlineOrderStatus::pending) return std::unexpected(OnlineOrderError::answered(found->status));
    return std::move(*found);
}

// Returns every pending pre-order however old, plus answered ones received at or after since. The
// comparison status <> 'pending' is 0 for pending rows, which puts them first, oldest at the top.
// Answered rows sort by the negated time, so the newest leads: received at 100 and 200, they come
// as 200, 100.
Result<std::vector<OnlineOrder>> list(Db db, std::int64_t since) {
    return db.with([&](Connection& c) {
        return detail::decode_rows(
            c.query(fmt::format("{}WHERE status = 'pending' OR received_at >= ? ORDER BY status <> 'pending', "
                                "CASE WHEN status = 'pending' THEN received_at ELSE -received_at END",
                                kColumns),
                    since),
            from_row);
    });
}

// Stores a pre-order and announces it once, however often the same id is delivered. The status is
// not listed in the INSERT, so a new row takes the column's default.
Result<void> receive(Tx db, const IncomingOrder& order) {
    return db.with([&](Connection& c) -> Result<void> {
        const std::int64_t now = core::id::now_ms();
        TAVLO_TRY(const auto text, lines_text(order.lines));
        // Keeps the preparation time between 0 and 240 minutes: -5 is stored as 0 and 300 as 240.
        // accept later subtracts this value from the ready time, so a negative one would put the
        // kitchen time after it.
        const std::int64_t prep = std::clamp<std::int64_t>(order.prep_minutes, 0, 240);
        TAVLO_TRY(const auto added, c.execute(
            "INSERT INTO plugin_tavlo_online_order (id, number, customer_name, customer_phone, customer_email, "
            "pickup_at, notes, lines, total_cents, placed_at, received_at, updated_at, prep_minutes) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
            order.id, order.number, order.customer.name, order.customer.phone, order.customer.email, order.pickup_at,
            order.notes, text, order.total_cents, order.placed_at.value_or(now), now, now, prep));
        // No row was added because the id is already stored. The existing row stays as it is, even
        // if this delivery differs, and no second event is appended.
        if (added != 1) return {};
        nlohmann::json items = nlohmann::json::array();
        for (const auto& line : order.lines)
            items.push_back({{"name", line.name.value_or("")}, {"quantity", line.line.quantity}});
        // The number travels as a string, and a missing pickup time as an explicit null rather
        // than an absent key.
        nlohmann::json payload{{"id", order.id},
                               {"number", std::to_string(order.number)},
                               {"customerName", order.customer.name},
                               {"pickupAt", order.pickup_at ? nlohmann::json(*order.pickup_at) : nlohmann::json()},
                               {"totalCents", order.total_cents},
                               {"items", std::move(items)}};
        TAVLO_TRY_VOID(events::append(db, "online_order.received", "online_order", order.id, std::move(payload)));
        return {};
    });
}

// The pending test sits in the UPDATE itself, so an order that was already answered is left alone
// without an error. The caller gets the row as it now stands and must look at its status to learn
// whether the cancellation took effect; an unknown id gives an empty optional.
Result<std::optional<OnlineOrder>> cancel(Tx db, std::string_view id) {
    return db.with([&](Connection& c) -> Result<std::optional<OnlineOrder>> {
        TAVLO_TRY(const auto changed,
                  c.execute("UPDATE plugin_tavlo_online_order SET status = 'cancelled', updated_at = ? "
                            "WHERE id = ? AND status = 'pending'",
                            core::id::now_ms(), id));
        if (changed == 1) {
            const std::string key(id);
            TAVLO_TRY_VOID(append(db, key, {{"id", key}, {"status", "cancelled"}}));
        }
        return get(Db(c), id);
    });
}

// Depends on nothing but the pre-order's id, so the same pre-order yields the same key each time.
std::string order_key(std::string_view pre_order_id) { return "\x1f" "online:" + std::string(pre_order_id); }

// Checks the pre-order and its price first, then creates the order, links the two rows, appends
// the event and sends to the kitchen if it is time. An error may come after some of these writes,
// so the caller must roll the transaction back on failure.
Result<Accepted, OnlineOrderError> accept(Tx db, std::string_view id, const std::string& staff_id,
                                                std::optional<std::int64_t> ready_at, bool force) {
    Connection& conn = db.conn();
    assert(conn.in_transaction());
    // One instant for the whole answer: the kitchen time and its "due" test agree.
    const std::int64_t now = core::id::now_ms();
    TAVLO_TRY(const auto pre, pending(Db(conn), id));

    std::vector<core::order::CartLine> lines;
    for (const auto& l : pre.lines) lines.push_back(l.line);
    auto quote = cart::quote(Db(conn), lines);
    if (!quote) return std::unexpected(orders::OrderError(quote.error()));
    // Compares what the customer was shown with what the register charges now. With 2500 online
    // and 2600 here the accept stops with both totals, before anything is written; with force the
    // order goes ahead at the register's prices.
    if (quote->total_cents != pre.total_cents && !force)
        return std::unexpected(OnlineOrderError::price_changed(pre.total_cents, quote->total_cents));

    core::order::OrderInput input;
    input.type = core::order::OrderType::takeout;
    input.customer = {pre.customer.name, pre.customer.phone, std::nullopt};
    input.notes = fmt::format("Tavlo Online #{}", pre.number);
    // Joins the customer's own note after a middle dot, written as its UTF-8 bytes: "Tavlo Online
    // #12 · no onions".
    if (pre.notes) *input.notes += " \xc2\xb7 " + *pre.notes;
    // Moves the lines out, so this has to come after the quote that reads them.
    for (auto& l : lines) input.lines.push_back(core::order::OrderLineInput{std::nullopt, std::move(l)});
    TAVLO_TRY(const auto order, orders::create(db, input, staff_id, order_key(pre.id)));

    // Needs the id that create has just returned. Without a ready time, scheduled_for is stored as
    // NULL.
    TAVLO_TRY_VOID(conn.execute("UPDATE orders SET channel = 'tavlo_online', scheduled_for = ? WHERE id = ?",
                                ready_at, order.id));

    // prep_minutes is not among kColumns, so pre does not carry it and it takes a query of its
    // own.
    TAVLO_TRY(const auto prep, detail::decode_first(conn.query("SELECT prep_minutes FROM plugin_tavlo_online_order "
                                                               "WHERE id = ?",
                                                               id),
                                                    detail::int64_of("prep_minutes")));
    // Counts back from the ready time by the preparation time, a missing one counting as 0. Ready
    // at 1,200,000 ms with 15 minutes of preparation gives 1,200,000 - 900,000 = 300,000. Without
    // a ready time the order is due now.
    const std::int64_t kitchen_at = ready_at ? *ready_at - prep.value_or(0) * kMinuteMs : now;

    TAVLO_TRY_VOID(conn.execute(
        "UPDATE plugin_tavlo_online_order SET status = 'accepted', order_id = ?, ready_at = ?, kitchen_at = ?, "
        "updated_at = ? WHERE id = ?",
        order.id, ready_at, kitchen_at, now, id));

    // The service hears of the acceptance before any progress of the order.
    const std::string key(id);
    nlohmann::json payload{{"id", key},
                           {"status", "accepted"},
                           {"orderId", order.id},
                           {"readyAt", ready_at ? nlohmann::json(*ready_at) : nlohmann::json()}};
    TAVLO_TRY_VOID(append(db, key, std::move(payload), staff_id));

    Accepted out;
    // The same limit as in send_due, so an order held back here is one that a later pass will pick
    // up. A kitchen time of 300,000 is sent at once when now is 240,000 and waits when now is
    // 239,999.
    if (kitchen_at <= now + kHeadStartMs) {
        TAVLO_TRY(out.sent, send_to_kitchen(db, id, order.id, staff_id));
    }

    // Read again after all the writes, so the returned pre-order shows its new status, order id
    // and ready time.
    TAVLO_TRY(auto back, get(Db(conn), id));
    if (!back) return std::unexpected(OnlineOrderError::not_found());
    out.order = std::move(*back);
    return out;
}

Result<OnlineOrder, OnlineOrderError> reject(Tx db, std::string_view id, const std::string& reason,
                                             const std::string& staff_id) {
    Connection& conn = db.conn();
    // Because this has established that the row is pending, the UPDATE below matches on the id
    // alone, unlike the one in cancel.
    TAVLO_TRY_VOID(pending(Db(conn), id));
    TAVLO_TRY_VOID(conn.execute(
        "UPDATE plugin_tavlo_online_order SET status = 'rejected', reject_reason = ?, updated_at = ? WHERE id = ?",
        reason, core::id::now_ms(), id));
    const std::string key(id);
    TAVLO_TRY_VOID(append(db, key, {{"id", key}, {"status", "rejected"}, {"reason", reason}}, staff_id));
    TAVLO_TRY(auto back, get(Db(conn), id));
    if (!back) return std::unexpected(OnlineOrderError::not_found());
    return std::move(*back);
}

namespace {

// Why a scheduled send's transaction was not committed: a failure, or none
// for a refusal.
struct Dropped {
    // Empty for a refusal, whose text send_due takes from its own refused variable instead.
    std::optional<OnlineOrderError> failure;
    Dropped() = default;
    Dropped(OnlineOrderError e) : failure(std::move(e)) {}
    Dropped(Error e) : failure(OnlineOrderError(std::move(e))) {}
};

// One send and its stamp. A closed work area either counts as sent (a line
// for staff, who send by hand) or, for the scheduled send, leaves the
// pre-order due and comes back as the refusal's text.
std::expected<DueSend, OnlineOrderError> send_one(Tx db, std::string_view id, std::string_view order_id,
                                                  const std::optional<std::string>& staff_id, bool keep_due_on_closed,
                                                  std::optional<std::string>& refused,
                                                  std::optional<orders::Sent>* whole = nullptr) {
    DueSend done{std::string(id), std::string(order_id), {}};
    auto sent = orders::send(db, std::string(order_id), staff_id);
    if (sent) {
        // Copied before the next line moves the whole result away; the other way round the ids
        // would be lost.
        done.sent_item_ids = sent->sent_item_ids;
        if (whole) *whole = std::move(*sent);
    } else {
        using K = orders::OrderError::Kind;
        switch (sent.error().kind()) {
            // Not treated as failures: the code goes on to the stamp with no item ids, so the
            // pre-order stops being due instead of coming up in every pass.
            case K::NotOpen:
            case K::NothingToSend: break;  // closed before its time, or sent by hand
            case K::StationClosed:
                if (keep_due_on_closed) {
                    // Nothing was written; the caller drops the transaction.
                    refused = fmt::format("{}'s work area is closed", sent.error().text());
                    // Returns a value, not an error, and skips the stamp. A caller that passes
                    // keep_due_on_closed must therefore test refused before it believes the
                    // result.
                    return done;
                }
                fmt::print(stderr, "online order {}: {}'s work area is closed; send it by hand\n", id,
                           sent.error().text());
                break;
            default: return std::unexpected(sent.error());
        }
    }
    // Reached after a real send and after the cases counted as one. send_due selects rows where
    // this column is NULL, so the stamp is what prevents a second scheduled send.
    TAVLO_TRY_VOID(db.conn().execute("UPDATE plugin_tavlo_online_order SET kitchen_sent_at = ? WHERE id = ?",
                                     core::id::now_ms(), id));
    return done;
}

}  // namespace

// The send made while staff are accepting. It passes false for keep_due_on_closed, so refused
// stays empty and is not examined. An empty result means that nothing went out, though the
// pre-order is stamped all the same.
Result<std::optional<orders::Sent>, OnlineOrderError> send_to_kitchen(
    Tx db, std::string_view id, std::string_view order_id, const std::optional<std::string>& staff_id) {
    std::optional<std::string> refused;
    std::optional<orders::Sent> whole;
    TAVLO_TRY_VOID(send_one(db, id, order_id, staff_id, false, refused, &whole));
    return whole;
}

// Reads the due list first, then sends each pre-order in a transaction of its own, so a refused
// one does not undo or block the others.
DuePass send_due(const Store& store, std::int64_t now) {
    DuePass pass;
    std::vector<std::pair<std::string, std::string>> due;
    {
        auto conn = store.pool().acquire();
        if (!conn) {
            pass.failure = OnlineOrderError(conn.error());
            return pass;
        }
        // Looks one minute ahead: with now at 1,000,000 it takes kitchen times up to 1,060,000,
        // the earliest first. A row without a kitchen time does not match, since a comparison with
        // NULL is not true.
        auto st = (*conn)->query(
            "SELECT id, order_id FROM plugin_tavlo_online_order WHERE status = 'accepted' AND order_id IS NOT NULL "
            "AND kitchen_sent_at IS NULL AND kitchen_at <= ? ORDER BY kitchen_at",
            now + kHeadStartMs);
        if (!st) {
            pass.failure = OnlineOrderError(st.error());
            return pass;
        }
        auto read = detail::decode_rows(*st, [](const Statement& s) {
            detail::Columns col(s);
            std::pair<std::string, std::string> ids{col.text("id"), col.text("order_id")};
            return col.finish(std::move(ids));
        });
        if (!read) {
            pass.failure = OnlineOrderError(read.error());
            return pass;
        }
        // The ids are owned strings, so they outlive the statement and the connection, which both
        // end with this block before the first transaction starts.
        due = std::move(*read);
    }
    for (const auto& [pre, order] : due) {
        // Fresh for each pre-order; kept across the loop, one refusal would make the next order
        // look refused too.
        std::optional<std::string> refused;
        auto r = transact(store, [&, &pre = pre, &order = order](Tx tx) -> std::expected<DueSend, Dropped> {
            auto one = send_one(tx, pre, order, std::nullopt, true, refused);
            if (!one) return std::unexpected(Dropped{std::move(one.error())});
            if (refused) return std::unexpected(Dropped{});  // nothing written: tx rolls back
            return std::move(*one);
        });
        if (r) {
            pass.sent.push_back(std::move(*r));
        } else if (r.error().failure) {
            // A real failure ends the pass. Orders sent before it are already committed and stay
            // listed in pass.sent; this one and those after it keep their empty stamp and remain
            // due for another call.
            pass.failure = std::move(*r.error().failure);
            return pass;
        } else {
            // The lambda gives a Dropped without a failure only where refused is set, so there is
            // a text to move here.
            pass.refused.push_back({pre, std::move(*refused)});
        }
    }
    return pass;
}

// Gives an empty optional for an order that did not come from a pre-order, which is how progress
// filters out the rest.
Result<std::optional<std::string>> for_order(Db db, std::string_view order_id) {
    return db.with([&](Connection& c) {
        return detail::decode_first(c.query("SELECT id FROM plugin_tavlo_online_order WHERE order_id = ?", order_id),
                                    detail::text_of("id"));
    });
}

// Gives the pre-order's id and a progress word, or nothing if the event does not concern one. The
// word is settled first, so the lookup by order id runs only for events that have one.
Result<std::optional<std::pair<std::string, std::string>>> progress(Db db, const events::Event& event) {
    using Progress = std::optional<std::pair<std::string, std::string>>;
    return db.with([&](Connection& c) -> Result<Progress> {
        if (event.entity != "order") return Progress{};
        std::optional<std::string> word;
        if (event.type == "order.sent") {
            word = "preparing";
        } else if (event.type == "order.voided") {
            word = "cancelled";
        } else if (event.type == "order.paid") {
            const auto& p = event.payload;
            // The type alone is not enough: the order inside the payload must itself have the
            // status paid. Each key is tested before it is read, because operator[] on a const
            // JSON object must not be given a missing key.
            if (p.is_object() && p.contains("order") && p["order"].is_object() && p["order"].contains("status") &&
                p["order"]["status"] == "paid")
                word = "completed";
        } else if (event.type == "kitchen.item_status") {
            TAVLO_TRY(auto status, detail::decode_first(c.query("SELECT kitchen_status FROM order_kitchen_status "
                                                                "WHERE order_id = ?",
                                                                event.entity_id),
                                                        detail::opt_text_of("kitchen_status")));
            // Two levels of optional: the first is empty when the order has no row, the second
            // when its status is NULL. Neither gives a word, nor does a status other than ready.
            if (status && *status && **status == "ready") word = "ready";
        }
        if (!word) return Progress{};
        TAVLO_TRY(auto id, for_order(Db(c), event.entity_id));
        if (!id) return Progress{};
        return Progress{std::pair{std::move(*id), std::move(*word)}};
    });
}

}  // namespace tavlo::store::online_orders
