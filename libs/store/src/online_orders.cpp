#include "tavlo/store/online_orders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "tavlo/core/id.hpp"
#include "row_reader.hpp"

namespace tavlo::store::online_orders {

namespace {

constexpr std::string_view kColumns =
    "SELECT id, number, status, customer_name, customer_phone, customer_email, pickup_at, notes, lines, "
    "total_cents, order_id, ready_at, reject_reason, placed_at, received_at FROM plugin_tavlo_online_order ";

constexpr std::int64_t kDayMs = 86'400'000;

OnlineOrderStatus status_of(std::string_view text) {
    if (text == "accepted") return OnlineOrderStatus::accepted;
    if (text == "rejected") return OnlineOrderStatus::rejected;
    if (text == "cancelled") return OnlineOrderStatus::cancelled;
    return OnlineOrderStatus::pending;
}

std::expected<std::string, Error> lines_text(const std::vector<core::online_order::OnlineLine>& lines) {
    try {
        return core::online_order::write_lines(lines);
    } catch (const std::exception& e) {
        return std::unexpected(Error::json("online_order.lines", e.what()));
    }
}

std::expected<void, Error> append(Connection& c, const std::string& id, nlohmann::json payload,
                                  const std::optional<std::string>& staff_id = std::nullopt) {
    auto e = events::append(Db(c), "online_order.updated", "online_order", id, std::move(payload), std::nullopt,
                            staff_id);
    if (!e) return std::unexpected(e.error());
    return {};
}

}  // namespace

std::expected<OnlineOrder, Error> from_row(const Statement& st) {
    OnlineOrder o;
    o.id = st.text(0);
    o.number = st.int64(1);
    o.status = status_of(st.text(2));
    o.customer.name = st.text(3);
    o.customer.phone = st.text(4);
    o.customer_email = st.text(5);
    o.pickup_at = st.opt_int64(6);
    o.notes = st.opt_text(7);
    auto lines = core::online_order::read_lines(st.text(8));
    if (!lines) return std::unexpected(Error::json("online_order.lines", lines.error().to_string()));
    o.lines = std::move(*lines);
    o.total_cents = st.int64(9);
    o.order_id = st.opt_text(10);
    o.ready_at = st.opt_int64(11);
    o.reject_reason = st.opt_text(12);
    o.placed_at = st.int64(13);
    o.received_at = st.int64(14);
    return o;
}

std::expected<std::optional<OnlineOrder>, Error> get(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<OnlineOrder>, Error> {
        auto st = c.query(fmt::format("{}WHERE id = ?", kColumns), id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        auto o = from_row(*st);
        if (!o) return std::unexpected(o.error());
        return std::move(*o);
    });
}

std::expected<std::vector<OnlineOrder>, Error> list(Db db) {
    return db.with([&](Connection& c) -> std::expected<std::vector<OnlineOrder>, Error> {
        auto st = c.query(fmt::format("{}WHERE status = 'pending' OR received_at >= ? ORDER BY status <> 'pending', "
                                      "CASE WHEN status = 'pending' THEN received_at ELSE -received_at END",
                                      kColumns),
                          core::id::now_ms() - kDayMs);
        if (!st) return std::unexpected(st.error());
        std::vector<OnlineOrder> out;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return out;
            auto o = from_row(*st);
            if (!o) return std::unexpected(o.error());
            out.push_back(std::move(*o));
        }
    });
}

std::expected<void, Error> receive(Db db, const IncomingOrder& order) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        const std::int64_t now = core::id::now_ms();
        auto text = lines_text(order.lines);
        if (!text) return std::unexpected(text.error());
        const std::int64_t prep = std::clamp<std::int64_t>(order.prep_minutes, 0, 240);
        auto added = c.execute(
            "INSERT INTO plugin_tavlo_online_order (id, number, customer_name, customer_phone, customer_email, "
            "pickup_at, notes, lines, total_cents, placed_at, received_at, updated_at, prep_minutes) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING",
            order.id, order.number, order.customer.name, order.customer.phone, order.customer.email, order.pickup_at,
            order.notes, *text, order.total_cents, order.placed_at.value_or(now), now, now, prep);
        if (!added) return std::unexpected(added.error());
        if (*added != 1) return {};
        nlohmann::json items = nlohmann::json::array();
        for (const auto& line : order.lines)
            items.push_back({{"name", line.name.value_or("")}, {"quantity", line.line.quantity}});
        nlohmann::json payload{{"id", order.id},
                               {"number", std::to_string(order.number)},
                               {"customerName", order.customer.name},
                               {"pickupAt", order.pickup_at ? nlohmann::json(*order.pickup_at) : nlohmann::json()},
                               {"totalCents", order.total_cents},
                               {"items", std::move(items)}};
        auto e = events::append(Db(c), "online_order.received", "online_order", order.id, std::move(payload));
        if (!e) return std::unexpected(e.error());
        return {};
    });
}

std::expected<std::optional<OnlineOrder>, Error> cancel(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<OnlineOrder>, Error> {
        auto changed = c.execute(
            "UPDATE plugin_tavlo_online_order SET status = 'cancelled', updated_at = ? WHERE id = ? AND status = "
            "'pending'",
            core::id::now_ms(), id);
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 1) {
            const std::string key(id);
            if (auto e = append(c, key, {{"id", key}, {"status", "cancelled"}}); !e) return std::unexpected(e.error());
        }
        return get(Db(c), id);
    });
}

std::expected<std::optional<std::string>, Error> for_order(Db db, std::string_view order_id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto st = c.query("SELECT id FROM plugin_tavlo_online_order WHERE order_id = ?", order_id);
        if (!st) return std::unexpected(st.error());
        return detail::first_row(*st, [](Statement& s) { return s.text(0); });
    });
}

std::expected<std::optional<std::pair<std::string, std::string>>, Error> progress(Db db, const events::Event& event) {
    using Result = std::optional<std::pair<std::string, std::string>>;
    return db.with([&](Connection& c) -> std::expected<Result, Error> {
        if (event.entity != "order") return Result{};
        std::optional<std::string> word;
        if (event.type == "order.sent") {
            word = "preparing";
        } else if (event.type == "order.voided") {
            word = "cancelled";
        } else if (event.type == "order.paid") {
            const auto& p = event.payload;
            if (p.is_object() && p.contains("order") && p["order"].is_object() && p["order"].contains("status") &&
                p["order"]["status"] == "paid")
                word = "completed";
        } else if (event.type == "kitchen.item_status") {
            auto st = c.query("SELECT kitchen_status FROM order_kitchen_status WHERE order_id = ?", event.entity_id);
            if (!st) return std::unexpected(st.error());
            auto status = detail::first_row(*st, [](Statement& s) { return s.opt_text(0); });
            if (!status) return std::unexpected(status.error());
            if (*status && **status && ***status == "ready") word = "ready";
        }
        if (!word) return Result{};
        auto id = for_order(Db(c), event.entity_id);
        if (!id) return std::unexpected(id.error());
        if (!*id) return Result{};
        return Result{std::pair{std::move(**id), std::move(*word)}};
    });
}

}  // namespace tavlo::store::online_orders
