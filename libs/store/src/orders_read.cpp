// The order read model: one order read whole as the Order record.

#include <map>

#include "column_reader.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store::orders {

namespace {

namespace order = core::order;
namespace payment = core::payment;
namespace recipe = core::recipe;
using detail::Columns;

// Lines come back by sort, then by insertion order, so that lines sharing a
// sort (voided and live ones after a move) read the same way every time.
constexpr std::string_view kItemSelect =
    "SELECT id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, tax_rate_id, "
    "tax_rate_bp, notes, sent_at, kitchen_status, station_id, voided_at, "
    "EXISTS (SELECT 1 FROM payment_item p WHERE p.order_item_id = order_item.id) AS paid, "
    "discount_kind, discount_value, discount_reason, discount_cents, void_reason, recipe_size_id "
    "FROM order_item WHERE order_id = ? ORDER BY sort, rowid";

constexpr std::string_view kOrderSelect =
    "SELECT o.id, o.number, o.type, o.status, o.table_id, t.name AS table_name, o.covers, o.customer_name, "
    "o.customer_phone, o.customer_address, o.notes, o.staff_id, s.name AS staff_name, o.subtotal_cents, "
    "o.tax_cents, o.total_cents, o.paid_cents, o.tip_cents, o.created_at, o.updated_at, o.closed_at, "
    "o.discount_kind, o.discount_value, o.discount_reason, o.discount_cents, o.refunded_cents, o.void_reason, "
    "o.merged_into, o.channel, o.scheduled_for "
    "FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id LEFT JOIN staff s ON s.id = o.staff_id "
    "WHERE o.id = ?";

// Runs a prepared query and decodes each row with read.
template <class T, class F>
Result<std::vector<T>> collect(Result<Statement> st, F&& read) {
    if (!st) return std::unexpected(st.error());
    std::vector<T> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto value = read(*st);
        if (!value) return std::unexpected(value.error());
        out.push_back(std::move(*value));
    }
}

recipe::Change change_of(const std::string& text) {
    return text == "extra" ? recipe::Change::extra : recipe::Change::remove;
}

}  // namespace

Result<bool> tax_inclusive(Db db) {
    return db.with([&](Connection& c) -> Result<bool> {
        auto st = c.query("SELECT tax_inclusive FROM location");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return false;
        Columns cols(*st);
        return cols.finish(cols.flag("tax_inclusive"));
    });
}

std::optional<core::discount::Discount> discount_of(std::optional<std::string> kind, std::optional<std::int64_t> value,
                                                    std::optional<std::string> reason) {
    if (!kind || !value) return std::nullopt;
    auto parsed = core::json::enum_parse<core::discount::Kind>(*kind);
    if (!parsed) return std::nullopt;
    return core::discount::Discount{*parsed, *value, std::move(reason).value_or("")};
}

std::expected<PaymentRow, Error> PaymentRow::decode(const Statement& st) {
    Columns c(st);
    PaymentRow row;
    row.id = c.text("id");
    row.method = c.text("method");
    row.amount_cents = c.int64("amount_cents");
    row.tip_cents = c.int64("tip_cents");
    row.tendered_cents = c.int64("tendered_cents");
    row.change_cents = c.int64("change_cents");
    row.reference = c.opt_text("reference");
    row.staff_id = c.opt_text("staff_id");
    row.staff_name = c.opt_text("staff_name");
    row.created_at = c.int64("created_at");
    row.refunded_cents = c.int64("refunded_cents");
    return c.finish(std::move(row));
}

Result<payment::Payment> hydrate(Db db, PaymentRow row) {
    auto item_ids = db.with([&](Connection& c) {
        return collect<std::string>(c.query("SELECT order_item_id FROM payment_item WHERE payment_id = ? ORDER BY rowid",
                                            row.id),
                                    [](const Statement& st) -> Result<std::string> {
                                        Columns cols(st);
                                        return cols.finish(cols.text("order_item_id"));
                                    });
    });
    if (!item_ids) return std::unexpected(item_ids.error());
    payment::Payment p;
    p.id = std::move(row.id);
    p.method = core::json::enum_parse<payment::Method>(row.method).value_or(payment::Method::cash);
    p.amount_cents = row.amount_cents;
    p.tip_cents = row.tip_cents;
    p.tendered_cents = row.tendered_cents;
    p.change_cents = row.change_cents;
    p.reference = std::move(row.reference);
    p.item_ids = std::move(*item_ids);
    p.staff_id = std::move(row.staff_id);
    p.staff_name = std::move(row.staff_name);
    p.created_at = row.created_at;
    p.refunded_cents = row.refunded_cents;
    return p;
}

Result<std::vector<payment::Payment>> payments(Db db, std::string_view order_id) {
    auto rows = db.with([&](Connection& c) {
        return collect<PaymentRow>(
            c.query(std::string(PAYMENT_SELECT) + " WHERE p.order_id = ? ORDER BY p.created_at, p.rowid", order_id),
            [](const Statement& st) { return PaymentRow::decode(st); });
    });
    if (!rows) return std::unexpected(rows.error());
    std::vector<payment::Payment> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        auto p = hydrate(db, std::move(row));
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

Result<std::vector<order::OrderItem>> items(Db db, std::string_view order_id) {
    auto lines = db.with([&](Connection& c) {
        return collect<order::OrderItem>(c.query(kItemSelect, order_id), [](const Statement& st) -> Result<order::OrderItem> {
            Columns col(st);
            order::OrderItem item;
            item.id = col.text("id");
            item.product_id = col.text("product_id");
            item.name = col.text("name_snapshot");
            item.quantity = col.int64("quantity");
            item.unit_price_cents = col.int64("unit_price_cents");
            item.subtotal_cents = col.int64("subtotal_cents");
            item.tax_cents = col.int64("tax_cents");
            item.tax_rate_id = col.opt_text("tax_rate_id");
            item.tax_rate_bp = col.int64("tax_rate_bp");
            item.notes = col.opt_text("notes");
            item.sent_at = col.opt_int64("sent_at");
            item.kitchen_status = col.opt_text("kitchen_status").and_then([](const std::string& t) {
                return core::json::enum_parse<core::kitchen::KitchenStatus>(t);
            });
            item.station_id = col.opt_text("station_id");
            item.voided_at = col.opt_int64("voided_at");
            item.paid = col.flag("paid");
            auto kind = col.opt_text("discount_kind");
            auto value = col.opt_int64("discount_value");
            auto reason = col.opt_text("discount_reason");
            item.discount = discount_of(std::move(kind), value, std::move(reason));
            item.discount_cents = col.int64("discount_cents");
            item.void_reason = col.opt_text("void_reason");
            item.size_id = col.opt_text("recipe_size_id");
            return col.finish(std::move(item));
        });
    });
    if (!lines) return std::unexpected(lines.error());
    if (lines->empty()) return lines;

    // The lines' modifiers, ingredient changes and recipe choices, three
    // statements for the whole order whatever its size, each in the order
    // a line's own read gives them.
    std::map<std::string, order::OrderItem*, std::less<>> by_id;
    for (auto& item : *lines) by_id.emplace(item.id, &item);
    auto line_of = [&](const std::string& id) -> order::OrderItem* {
        auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : it->second;
    };
    auto filled = db.with([&](Connection& c) -> Result<void> {
        auto modifiers = collect<std::pair<std::string, order::QuotedModifier>>(
            c.query("SELECT m.order_item_id, m.modifier_id, m.name_snapshot, m.price_delta_cents "
                    "FROM order_item_modifier m JOIN order_item i ON i.id = m.order_item_id "
                    "WHERE i.order_id = ? ORDER BY m.order_item_id, m.sort",
                    order_id),
            [](const Statement& st) -> Result<std::pair<std::string, order::QuotedModifier>> {
                Columns cols(st);
                order::QuotedModifier m{cols.text("modifier_id"), cols.text("name_snapshot"),
                                        cols.int64("price_delta_cents")};
                auto item_id = cols.text("order_item_id");
                return cols.finish(std::pair{std::move(item_id), std::move(m)});
            });
        if (!modifiers) return std::unexpected(modifiers.error());
        for (auto& [id, m] : *modifiers)
            if (auto* item = line_of(id)) item->modifiers.push_back(std::move(m));

        auto ingredients = collect<std::pair<std::string, order::QuotedIngredient>>(
            c.query("SELECT g.order_item_id, g.ingredient_id, g.name_snapshot, g.change, g.price_cents "
                    "FROM order_item_ingredient g JOIN order_item i ON i.id = g.order_item_id "
                    "WHERE i.order_id = ? ORDER BY g.rowid",
                    order_id),
            [](const Statement& st) -> Result<std::pair<std::string, order::QuotedIngredient>> {
                Columns cols(st);
                order::QuotedIngredient q;
                q.ingredient_id = cols.text("ingredient_id");
                q.name = cols.text("name_snapshot");
                q.change = change_of(cols.text("change"));
                q.price_cents = cols.int64("price_cents");
                auto item_id = cols.text("order_item_id");
                return cols.finish(std::pair{std::move(item_id), std::move(q)});
            });
        if (!ingredients) return std::unexpected(ingredients.error());
        for (auto& [id, q] : *ingredients)
            if (auto* item = line_of(id)) item->ingredients.push_back(std::move(q));

        // As choices_of reads one line's.
        auto st = c.query(
            "SELECT oil.order_item_id, oil.line_id, oil.state, l.group_id, l.ingredient_id FROM order_item_line oil "
            "JOIN recipe_line l ON l.id = oil.line_id JOIN order_item i ON i.id = oil.order_item_id "
            "WHERE i.order_id = ? ORDER BY l.sort, l.rowid",
            order_id);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto* item = line_of(st->text(0));
            if (!item) continue;
            const bool extra = st->text(2) == "extra";
            if (!st->is_null(3)) {
                item->options.push_back({st->text(1), extra});
            } else if (auto ingredient = st->opt_text(4)) {
                item->changes.push_back({std::move(*ingredient), extra ? recipe::Change::extra : recipe::Change::remove});
            }
        }
    });
    if (!filled) return std::unexpected(filled.error());
    return lines;
}

Result<std::vector<order::TaxLine>> taxes(Db db, const std::vector<order::OrderItem>& lines) {
    struct Entry {
        std::int64_t rate_bp = 0;
        core::Money tax_cents = 0;
    };
    std::map<std::string, Entry> by_rate;
    for (const auto& line : lines) {
        if (line.voided_at || !line.tax_rate_id) continue;
        auto [it, fresh] = by_rate.try_emplace(*line.tax_rate_id);
        if (fresh) it->second.rate_bp = line.tax_rate_bp;
        it->second.tax_cents = core::money::checked(static_cast<core::i128>(it->second.tax_cents) + line.tax_cents);
    }
    std::vector<order::TaxLine> out;
    out.reserve(by_rate.size());
    for (const auto& [id, entry] : by_rate) {
        auto name = db.with([&](Connection& c) -> Result<std::string> {
            auto st = c.query("SELECT name FROM tax_rate WHERE id = ?", id);
            if (!st) return std::unexpected(st.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return std::string{};
            Columns cols(*st);
            return cols.finish(cols.text("name"));
        });
        if (!name) return std::unexpected(name.error());
        out.push_back({id, std::move(*name), entry.rate_bp, entry.tax_cents});
    }
    return out;
}

Result<std::optional<order::Order>> get(Db db, std::string_view order_id) {
    auto head = db.with([&](Connection& c) -> Result<std::optional<order::Order>> {
        auto st = c.query(kOrderSelect, order_id);
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        Columns col(*st);
        order::Order o;
        o.id = col.text("id");
        o.number = col.text("number");
        o.type = core::json::enum_parse<order::OrderType>(col.text("type")).value_or(order::OrderType::takeout);
        o.status = core::json::enum_parse<order::OrderStatus>(col.text("status")).value_or(order::OrderStatus::open);
        o.table_id = col.opt_text("table_id");
        o.table_name = col.opt_text("table_name");
        o.covers = col.opt_int64("covers");
        o.customer.name = col.opt_text("customer_name");
        o.customer.phone = col.opt_text("customer_phone");
        o.customer.address = col.opt_text("customer_address");
        o.notes = col.opt_text("notes");
        o.staff_id = col.opt_text("staff_id");
        o.staff_name = col.opt_text("staff_name");
        o.subtotal_cents = col.int64("subtotal_cents");
        o.tax_cents = col.int64("tax_cents");
        o.total_cents = col.int64("total_cents");
        o.paid_cents = col.int64("paid_cents");
        o.tip_cents = col.int64("tip_cents");
        o.created_at = col.int64("created_at");
        o.updated_at = col.int64("updated_at");
        o.closed_at = col.opt_int64("closed_at");
        auto kind = col.opt_text("discount_kind");
        auto value = col.opt_int64("discount_value");
        auto reason = col.opt_text("discount_reason");
        o.discount = discount_of(std::move(kind), value, std::move(reason));
        o.discount_cents = col.int64("discount_cents");
        o.refunded_cents = col.int64("refunded_cents");
        o.void_reason = col.opt_text("void_reason");
        o.merged_into = col.opt_text("merged_into");
        o.channel = col.text("channel");
        o.scheduled_for = col.opt_int64("scheduled_for");
        auto done = col.finish(std::move(o));
        if (!done) return std::unexpected(done.error());
        return std::optional(std::move(*done));
    });
    if (!head || !*head) return head;
    auto& o = **head;
    auto lines = items(db, o.id);
    if (!lines) return std::unexpected(lines.error());
    o.items = std::move(*lines);
    auto tax_lines = taxes(db, o.items);
    if (!tax_lines) return std::unexpected(tax_lines.error());
    o.taxes = std::move(*tax_lines);
    auto paid = payments(db, o.id);
    if (!paid) return std::unexpected(paid.error());
    o.payments = std::move(*paid);
    auto inclusive = tax_inclusive(db);
    if (!inclusive) return std::unexpected(inclusive.error());
    o.tax_inclusive = *inclusive;
    o.balance_cents = o.status == order::OrderStatus::open
                          ? core::money::checked(static_cast<core::i128>(o.total_cents) - o.paid_cents)
                          : 0;
    return head;
}

}  // namespace tavlo::store::orders
