/*
 * Keeps the requests raised for a table, from pending to accepted or dismissed, and records an
 * event for each change. The writing functions share one pattern: change the row, call `emit`,
 * then read the row back for the caller. `emit` loads the row itself, so it has to come after the
 * write for the event to carry the new state. Accepting and dismissing first go through `pending`,
 * which stops a request from being handled twice. All writes use the caller's `Tx`, so request,
 * order and event belong to the same unit of work.
 */
#include "tavlo/store/service_requests.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/cart.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/floor.hpp"
#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::service_requests {

namespace {

namespace json = core::json;
using core::service::RequestItem;
using core::service::ServiceKind;

// Ends in a space so that callers can append their WHERE clause directly. `read_row` looks the
// columns up by these names, so the two change together. The join on `dining_table` drops a
// request whose table row is gone, while a missing device or handler just leaves its name NULL.
constexpr std::string_view kSelect =
    "SELECT r.id, r.table_id, t.name AS table_name, r.kind, r.lines, r.items, r.note, r.covers, r.status, "
    "r.device_id, d.name AS device_name, r.order_id, r.sent, r.created_at, r.handled_at, r.handled_by, "
    "s.name AS handled_by_name FROM service_request r JOIN dining_table t ON t.id = r.table_id "
    "LEFT JOIN device d ON d.id = r.device_id LEFT JOIN staff s ON s.id = r.handled_by ";

Result<RequestRow> read_row(const Statement& st) {
    detail::Columns col(st);
    RequestRow row{
        .id = col.text("id"),
        .table_id = col.text("table_id"),
        .table_name = col.text("table_name"),
        .kind = col.text("kind"),
        .lines = col.text("lines"),
        .items = col.text("items"),
        .note = col.opt_text("note"),
        .covers = col.opt_int64("covers"),
        .status = col.text("status"),
        .device_id = col.opt_text("device_id"),
        .device_name = col.opt_text("device_name"),
        .order_id = col.opt_text("order_id"),
        .sent = col.flag("sent"),
        .created_at = col.int64("created_at"),
        .handled_at = col.opt_int64("handled_at"),
        .handled_by = col.opt_text("handled_by"),
        .handled_by_name = col.opt_text("handled_by_name"),
    };
    return col.finish(std::move(row));
}

// Turns an absent row into `NotFound`. That is also how an update by an unknown id, which changes
// no row and raises no error itself, comes to be reported.
std::expected<ServiceRequest, ServiceError> read_back(Connection& c, std::string_view id) {
    TAVLO_TRY(auto r, get(Db(c), id));
    if (!r) return std::unexpected(ServiceError::of(ServiceError::Kind::NotFound));
    return std::move(*r);
}

std::vector<RequestItem> items_of(const core::order::Quote& quote) {
    std::vector<RequestItem> items;
    for (const auto& l : quote.lines) {
        // The empty braces hold the place of the modifiers, which the next loop fills with their
        // names alone.
        RequestItem item{l.product_id, l.name, l.quantity, {}, l.ingredients, l.notes};
        for (const auto& m : l.modifiers) item.modifiers.push_back(m.name);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

// An id without a row gives an empty optional; a failed statement or an unreadable row gives an
// error.
Result<std::optional<ServiceRequest>> get(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> Result<std::optional<ServiceRequest>> {
        TAVLO_TRY(auto row, detail::decode_first(c.query(fmt::format("{}WHERE r.id = ?", kSelect), id), read_row));
        if (!row) return std::nullopt;
        return ServiceRequest::from_row(std::move(*row));
    });
}

// Guards the step out of pending: `NotFound` for an unknown id, `Handled` for a request already
// accepted or dismissed.
Result<ServiceRequest, ServiceError> pending(Db db, std::string_view id) {
    TAVLO_TRY(auto r, get(db, id));
    if (!r) return std::unexpected(ServiceError::of(ServiceError::Kind::NotFound));
    if (r->status != ServiceStatus::pending) return std::unexpected(ServiceError::of(ServiceError::Kind::Handled));
    return std::move(*r);
}

Result<std::vector<ServiceRequest>> list(Db db, std::optional<ServiceStatus> status,
                                         std::optional<std::int64_t> limit) {
    return db.with([&](Connection& c) -> Result<std::vector<ServiceRequest>> {
        std::optional<std::string> word;
        if (status) word = std::string(json::enum_text(*status));
        // Without a limit 100 rows are returned; a given one is held within 1 to 500, so 0 becomes
        // 1 and 900 becomes 500.
        const std::int64_t count = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
        // An empty `word` binds as NULL, which makes the first half of the condition true and lets
        // each status through. Rows come oldest first, so the limit cuts off the newest, and the
        // id settles the order of requests created in the same millisecond.
        TAVLO_TRY(auto rows,
                  detail::decode_rows(
                      c.query(fmt::format("{}WHERE (?1 IS NULL OR r.status = ?1) ORDER BY r.created_at, r.id LIMIT ?2",
                                          kSelect),
                              word, count),
                      read_row));
        std::vector<ServiceRequest> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(ServiceRequest::from_row(std::move(row)));
        return out;
    });
}

// Adds a pending request for an existing table. Order requests pile up, each with its own row,
// whereas any other kind has at most one pending row per table as long as it is created here.
Result<ServiceRequest, ServiceError> create(Tx db, std::string_view table_id,
                                            const ServiceRequestInput& input,
                                            const std::optional<std::string>& device_id,
                                            const std::optional<std::string>& created_by) {
    Connection& conn = db.conn();
    TAVLO_TRY(const bool exists, floor::table_exists(Db(conn), table_id));
    if (!exists) return std::unexpected(ServiceError::of(ServiceError::Kind::UnknownTable));

    const std::string kind(json::enum_text(input.kind));
    std::vector<core::order::CartLine> lines;
    std::vector<RequestItem> items;
    if (input.kind == ServiceKind::order) {
        // Quoting comes before the insert, so a cart that cannot be quoted is turned down without
        // leaving a row. The cart lines are stored for `accept` to order from, the quoted items
        // for showing by name.
        auto quote = cart::quote(Db(conn), input.lines);
        if (!quote) return std::unexpected(orders::OrderError(quote.error()));
        lines = input.lines;
        items = items_of(*quote);
    } else {
        TAVLO_TRY(auto open, detail::decode_first(
                                 conn.query("SELECT id FROM service_request WHERE table_id = ? AND kind = ? "
                                            "AND status = 'pending'",
                                            table_id, kind),
                                 detail::text_of("id")));
        // Asking again while the first request still waits returns that one unchanged: the new
        // note and covers are dropped and no second event is appended.
        if (open) return read_back(conn, *open);
    }

    const std::string id = core::id::new_id();
    // `status` and `sent` are not in the column list, so a new row takes the table's defaults for
    // them. For kinds other than an order both lists are written empty.
    TAVLO_TRY_VOID(conn.execute(
        "INSERT INTO service_request (id, table_id, kind, lines, items, note, covers, device_id, created_by, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, table_id, kind, json::write_json(lines), json::write_json(items), input.note, input.covers, device_id,
        created_by, core::id::now_ms()));
    TAVLO_TRY_VOID(emit(db, id, "service_request.created", created_by));
    return read_back(conn, id);
}

// Marks the request as accepted and, for an order request, first places its lines. For other kinds
// the returned `order` is empty and `order_id` becomes NULL.
Result<Accepted, ServiceError> accept(Tx db, std::string_view id,
                                      const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(auto request, pending(Db(conn), id));

    std::optional<core::order::Order> order;
    if (request.kind == ServiceKind::order) {
        // A joined table orders on the table it is joined to.
        TAVLO_TRY(const auto host, floor::joined_to(Db(conn), request.table_id));
        const std::string table = host.value_or(request.table_id);

        TAVLO_TRY(auto open, orders::open_for_table(Db(conn), table));
        // An open order on the table takes the lines, so the table keeps a single bill. Otherwise
        // a new dine-in order is started, and that is the one case where the request's covers are
        // used.
        if (open) {
            TAVLO_TRY(order, orders::add_lines(db, open->order.id, request.lines, staff_id));
        } else {
            core::order::OrderInput in;
            in.type = core::order::OrderType::dine_in;
            in.table_id = table;
            in.covers = request.covers;
            for (const auto& line : request.lines) in.lines.push_back(core::order::OrderLineInput{std::nullopt, line});
            TAVLO_TRY(order, orders::create(db, in, staff_id, std::nullopt));
        }
    }

    // Comes after the order step because it stores the id of the order. An error on that step
    // returns before this line, so the request is not marked as accepted.
    TAVLO_TRY_VOID(conn.execute(
        "UPDATE service_request SET status = 'accepted', handled_by = ?, handled_at = ?, order_id = ? WHERE id = ?",
        staff_id, core::id::now_ms(), order ? std::optional(order->id) : std::nullopt, id));
    TAVLO_TRY_VOID(emit(db, id, "service_request.accepted", staff_id));
    TAVLO_TRY(auto back, read_back(conn, id));
    return Accepted{std::move(back), std::move(order)};
}

// Closes a pending request without touching any order. Unlike `accept`, it requires a staff id.
Result<ServiceRequest, ServiceError> dismiss(Tx db, std::string_view id,
                                             const std::string& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY_VOID(pending(Db(conn), id));
    TAVLO_TRY_VOID(conn.execute(
        "UPDATE service_request SET status = 'dismissed', handled_by = ?, handled_at = ? WHERE id = ?", staff_id,
        core::id::now_ms(), id));
    TAVLO_TRY_VOID(emit(db, id, "service_request.dismissed", staff_id));
    return read_back(conn, id);
}

// Sets the flag alone and leaves the status as it is, so it also works on a request that has been
// handled. An unknown id surfaces as `NotFound` from `emit`.
Result<ServiceRequest, ServiceError> mark_sent(Tx db, std::string_view id) {
    Connection& conn = db.conn();
    TAVLO_TRY_VOID(conn.execute("UPDATE service_request SET sent = 1 WHERE id = ?", id));
    TAVLO_TRY_VOID(emit(db, id, "service_request.sent", std::nullopt));
    return read_back(conn, id);
}

Result<void, ServiceError> emit(Tx db, std::string_view id, const std::string& type,
                                const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    TAVLO_TRY(const auto request, read_back(conn, id));
    nlohmann::json payload = json::to_value(request);
    // Looks up who holds the open order on the request's table, so that the event can name that
    // person.
    TAVLO_TRY(auto owner, detail::decode_first(conn.query("SELECT staff_id FROM orders WHERE table_id = ? "
                                                          "AND status = 'open'",
                                                          request.table_id),
                                               detail::opt_text_of("staff_id")));
    // The outer optional is empty without an open order, the inner one when that order has no
    // staff member. Both give a JSON null, so the key is present in each payload.
    payload["ownerStaffId"] = owner && *owner ? nlohmann::json(**owner) : nlohmann::json();
    TAVLO_TRY_VOID(events::append(db, type, "service_request", request.id, std::move(payload), request.device_id,
                                  staff_id));
    return {};
}

}  // namespace tavlo::store::service_requests
