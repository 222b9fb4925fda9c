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

namespace tavlo::store::service_requests {

namespace {

namespace json = core::json;
using core::service::RequestItem;
using core::service::ServiceKind;

constexpr std::string_view kSelect =
    "SELECT r.id, r.table_id, t.name AS table_name, r.kind, r.lines, r.items, r.note, r.covers, r.status, "
    "r.device_id, d.name AS device_name, r.order_id, r.sent, r.created_at, r.handled_at, r.handled_by, "
    "s.name AS handled_by_name FROM service_request r JOIN dining_table t ON t.id = r.table_id "
    "LEFT JOIN device d ON d.id = r.device_id LEFT JOIN staff s ON s.id = r.handled_by ";

RequestRow read_row(const Statement& st) {
    return RequestRow{
        .id = st.text(0),
        .table_id = st.text(1),
        .table_name = st.text(2),
        .kind = st.text(3),
        .lines = st.text(4),
        .items = st.text(5),
        .note = st.opt_text(6),
        .covers = st.opt_int64(7),
        .status = st.text(8),
        .device_id = st.opt_text(9),
        .device_name = st.opt_text(10),
        .order_id = st.opt_text(11),
        .sent = st.int64(12) != 0,
        .created_at = st.int64(13),
        .handled_at = st.opt_int64(14),
        .handled_by = st.opt_text(15),
        .handled_by_name = st.opt_text(16),
    };
}

template <class T>
std::unexpected<ServiceError> fail(T e) {
    return std::unexpected(ServiceError(std::move(e)));
}

std::expected<ServiceRequest, ServiceError> read_back(Connection& c, std::string_view id) {
    auto r = get(Db(c), id);
    if (!r) return fail(r.error());
    if (!*r) return std::unexpected(ServiceError::of(ServiceError::Kind::NotFound));
    return std::move(**r);
}

std::vector<RequestItem> items_of(const core::order::Quote& quote) {
    std::vector<RequestItem> items;
    for (const auto& l : quote.lines) {
        RequestItem item{l.product_id, l.name, l.quantity, {}, l.ingredients, l.notes};
        for (const auto& m : l.modifiers) item.modifiers.push_back(m.name);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

Result<std::optional<ServiceRequest>> get(Db db, std::string_view id) {
    return db.with([&](Connection& c) -> std::expected<std::optional<ServiceRequest>, Error> {
        auto st = c.query(fmt::format("{}WHERE r.id = ?", kSelect), id);
        if (!st) return std::unexpected(st.error());
        auto row = detail::first_row(*st, read_row);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        return ServiceRequest::from_row(std::move(**row));
    });
}

Result<ServiceRequest, ServiceError> pending(Db db, std::string_view id) {
    auto r = get(db, id);
    if (!r) return fail(r.error());
    if (!*r) return std::unexpected(ServiceError::of(ServiceError::Kind::NotFound));
    if ((*r)->status != ServiceStatus::pending) return std::unexpected(ServiceError::of(ServiceError::Kind::Handled));
    return std::move(**r);
}

Result<std::vector<ServiceRequest>> list(Db db, std::optional<ServiceStatus> status,
                                         std::optional<std::int64_t> limit) {
    return db.with([&](Connection& c) -> std::expected<std::vector<ServiceRequest>, Error> {
        std::optional<std::string> word;
        if (status) word = std::string(json::enum_text(*status));
        const std::int64_t count = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
        auto st = c.query(
            fmt::format("{}WHERE (?1 IS NULL OR r.status = ?1) ORDER BY r.created_at, r.id LIMIT ?2", kSelect), word,
            count);
        if (!st) return std::unexpected(st.error());
        std::vector<ServiceRequest> out;
        auto read = detail::each_row(*st, [&](Statement& s) { out.push_back(ServiceRequest::from_row(read_row(s))); });
        if (!read) return std::unexpected(read.error());
        return out;
    });
}

Result<ServiceRequest, ServiceError> create(Tx db, std::string_view table_id,
                                            const ServiceRequestInput& input,
                                            const std::optional<std::string>& device_id,
                                            const std::optional<std::string>& created_by) {
    Connection& conn = db.conn();
    auto exists = floor::table_exists(Db(conn), table_id);
    if (!exists) return fail(exists.error());
    if (!*exists) return std::unexpected(ServiceError::of(ServiceError::Kind::UnknownTable));

    const std::string kind(json::enum_text(input.kind));
    std::vector<core::order::CartLine> lines;
    std::vector<RequestItem> items;
    if (input.kind == ServiceKind::order) {
        auto quote = cart::quote(Db(conn), input.lines);
        if (!quote) return fail(orders::OrderError(quote.error()));
        lines = input.lines;
        items = items_of(*quote);
    } else {
        auto st = conn.query("SELECT id FROM service_request WHERE table_id = ? AND kind = ? AND status = 'pending'",
                             table_id, kind);
        if (!st) return fail(st.error());
        auto open = detail::first_row(*st, [](Statement& s) { return s.text(0); });
        if (!open) return fail(open.error());
        if (*open) return read_back(conn, **open);
    }

    const std::string id = core::id::new_id();
    auto ins = conn.execute(
        "INSERT INTO service_request (id, table_id, kind, lines, items, note, covers, device_id, created_by, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, table_id, kind, json::write_json(lines), json::write_json(items), input.note, input.covers, device_id,
        created_by, core::id::now_ms());
    if (!ins) return fail(ins.error());
    if (auto e = emit(db, id, "service_request.created", created_by); !e) return std::unexpected(e.error());
    return read_back(conn, id);
}

Result<Accepted, ServiceError> accept(Tx db, std::string_view id,
                                      const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    auto request = pending(Db(conn), id);
    if (!request) return std::unexpected(request.error());

    std::optional<core::order::Order> order;
    if (request->kind == ServiceKind::order) {
        // A joined table orders on the table it is joined to.
        auto host = floor::joined_to(Db(conn), request->table_id);
        if (!host) return fail(host.error());
        const std::string table = host->value_or(request->table_id);

        auto open = orders::open_for_table(Db(conn), table);
        if (!open) return fail(open.error());
        if (*open) {
            auto added = orders::add_lines(db, (*open)->order.id, request->lines, staff_id);
            if (!added) return fail(added.error());
            order = std::move(*added);
        } else {
            core::order::OrderInput in;
            in.type = core::order::OrderType::dine_in;
            in.table_id = table;
            in.covers = request->covers;
            for (const auto& line : request->lines) in.lines.push_back(core::order::OrderLineInput{std::nullopt, line});
            auto created = orders::create(db, in, staff_id, std::nullopt);
            if (!created) return fail(created.error());
            order = std::move(*created);
        }
    }

    auto upd = conn.execute(
        "UPDATE service_request SET status = 'accepted', handled_by = ?, handled_at = ?, order_id = ? WHERE id = ?",
        staff_id, core::id::now_ms(), order ? std::optional(order->id) : std::nullopt, id);
    if (!upd) return fail(upd.error());
    if (auto e = emit(db, id, "service_request.accepted", staff_id); !e) return std::unexpected(e.error());
    auto back = read_back(conn, id);
    if (!back) return std::unexpected(back.error());
    return Accepted{std::move(*back), std::move(order)};
}

Result<ServiceRequest, ServiceError> dismiss(Tx db, std::string_view id,
                                             const std::string& staff_id) {
    Connection& conn = db.conn();
    auto request = pending(Db(conn), id);
    if (!request) return std::unexpected(request.error());
    auto upd = conn.execute("UPDATE service_request SET status = 'dismissed', handled_by = ?, handled_at = ? WHERE id = ?",
                            staff_id, core::id::now_ms(), id);
    if (!upd) return fail(upd.error());
    if (auto e = emit(db, id, "service_request.dismissed", staff_id); !e) return std::unexpected(e.error());
    return read_back(conn, id);
}

Result<ServiceRequest, ServiceError> mark_sent(Tx db, std::string_view id) {
    Connection& conn = db.conn();
    auto upd = conn.execute("UPDATE service_request SET sent = 1 WHERE id = ?", id);
    if (!upd) return fail(upd.error());
    if (auto e = emit(db, id, "service_request.sent", std::nullopt); !e) return std::unexpected(e.error());
    return read_back(conn, id);
}

Result<void, ServiceError> emit(Tx db, std::string_view id, const std::string& type,
                                const std::optional<std::string>& staff_id) {
    Connection& conn = db.conn();
    auto request = read_back(conn, id);
    if (!request) return std::unexpected(request.error());
    nlohmann::json payload = json::to_value(*request);
    auto st = conn.query("SELECT staff_id FROM orders WHERE table_id = ? AND status = 'open'", request->table_id);
    if (!st) return fail(st.error());
    auto owner = detail::first_row(*st, [](Statement& s) { return s.opt_text(0); });
    if (!owner) return fail(owner.error());
    payload["ownerStaffId"] = *owner && **owner ? nlohmann::json(***owner) : nlohmann::json();
    auto e = events::append(db, type, "service_request", request->id, std::move(payload), request->device_id,
                           staff_id);
    if (!e) return fail(e.error());
    return {};
}

}  // namespace tavlo::store::service_requests
