// The order read model: one order read whole as the Order record.

#include <map>

#include "order_rows.hpp"
#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::store::orders {

namespace {

namespace order = core::order;
namespace payment = core::payment;
namespace recipe = core::recipe;
using detail::Columns;
using detail::decode_first;
using detail::decode_rows;

// Lines come back by sort, then by insertion order, so that lines sharing a
// sort (voided and live ones after a move) read the same way every time.
constexpr std::string_view kItemSelect =
    "SELECT id, product_id, name_snapshot, quantity, unit_price_cents, subtotal_cents, tax_cents, tax_rate_id, "
    "tax_rate_bp, notes, sent_at, kitchen_status, station_id, voided_at, "
    "EXISTS (SELECT 1 FROM payment_item p WHERE p.order_item_id = order_item.id) AS paid, "
    "discount_kind, discount_value, discount_reason, discount_cents, void_reason, recipe_size_id "
    "FROM order_item WHERE order_id = ? ORDER BY sort, rowid";

// Left joins, because an order may have no table or staff member; an inner join would make such an
// order read as not found.
constexpr std::string_view kOrderSelect =
    "SELECT o.id, o.number, o.type, o.status, o.table_id, t.name AS table_name, o.covers, o.customer_name, "
    "o.customer_phone, o.customer_address, o.notes, o.staff_id, s.name AS staff_name, o.subtotal_cents, "
    "o.tax_cents, o.total_cents, o.paid_cents, o.tip_cents, o.created_at, o.updated_at, o.closed_at, "
    "o.discount_kind, o.discount_value, o.discount_reason, o.discount_cents, o.refunded_cents, o.void_reason, "
    "o.merged_into, o.channel, o.scheduled_for, o.revision "
    "FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id LEFT JOIN staff s ON s.id = o.staff_id "
    "WHERE o.id = ?";

// The three discount columns of the current row.
std::optional<core::discount::Discount> discount_in(Columns& col) {
    auto kind = col.opt_text("discount_kind");
    auto value = col.opt_int64("discount_value");
    auto reason = col.opt_text("discount_reason");
    return discount_of(std::move(kind), value, std::move(reason));
}

// The discount is set apart from the descriptor because three columns combine into one optional
// value, which a column-to-field mapping does not express.
Result<order::OrderItem> decode_item(const Statement& st) {
    Columns col(st);
    order::OrderItem item;
    row::read_into(col, order_rows::kItem, item);
    item.discount = discount_in(col);
    return col.finish(std::move(item));
}

Result<order::Order> decode_head(const Statement& st) {
    Columns col(st);
    order::Order o;
    row::read_into(col, order_rows::kOrder, o);
    o.discount = discount_in(col);
    return col.finish(std::move(o));
}

// A row of a line's own rows (a modifier, an ingredient change) with the
// line it belongs to.
template <class R>
auto with_line(const R& desc) {
    // Returns a decoder for decode_rows. It holds the descriptor by reference, so the descriptor
    // must outlive it. The line id comes along as the first of the pair because one statement
    // returns the rows of many lines.
    return [&desc](const Statement& st) -> Result<std::pair<std::string, typename R::Type>> {
        Columns col(st);
        std::pair<std::string, typename R::Type> out{col.text("order_item_id"), {}};
        row::read_into(col, desc, out.second);
        return col.finish(std::move(out));
    };
}

}  // namespace

// Without a location row, prices count as not including tax.
Result<bool> tax_inclusive(Db db) {
    return db.with([&](Connection& c) -> Result<bool> {
        TAVLO_TRY(auto flag, decode_first(c.query("SELECT tax_inclusive FROM location"), [](const Statement& st) {
                      Columns cols(st);
                      return cols.finish(cols.flag("tax_inclusive"));
                  }));
        return flag.value_or(false);
    });
}

// Builds a discount only from a complete pair of kind and value. If either is null, or the kind is
// not a known text, the result is no discount and not an error. A missing reason becomes an empty
// text.
std::optional<core::discount::Discount> discount_of(std::optional<std::string> kind, std::optional<std::int64_t> value,
                                                    std::optional<std::string> reason) {
    if (!kind || !value) return std::nullopt;
    auto parsed = core::json::enum_parse<core::discount::Kind>(*kind);
    if (!parsed) return std::nullopt;
    return core::discount::Discount{*parsed, *value, std::move(reason).value_or("")};
}

Result<payment::Payment> read_payment(const Statement& st) { return row::read(st, order_rows::kPayment); }

// Completes a payment with what its row does not hold: the ids of the items it paid for and the
// amount still refundable.
Result<payment::Payment> hydrate(Db db, payment::Payment p) {
    TAVLO_TRY(p.item_ids, db.with([&](Connection& c) {
                  return decode_rows(
                      c.query("SELECT order_item_id FROM payment_item WHERE payment_id = ? ORDER BY rowid", p.id),
                      detail::text_of("order_item_id"));
              }));
    // A payment of 2500 with 1000 refunded leaves 1500. The subtraction runs in 128 bits, so it
    // cannot overflow before checked sees the result.
    p.refundable_cents = core::money::checked(static_cast<core::i128>(p.amount_cents) - p.refunded_cents);
    return p;
}

// Payments oldest first, with rowid settling equal times. The snapshot keeps the payment rows and
// the item ids, which hydrate reads in a separate query for each payment, in one state of the
// database.
Result<std::vector<payment::Payment>> payments(Db db, std::string_view order_id) {
    return db.snapshot([&](Connection& c) -> Result<std::vector<payment::Payment>> {
        TAVLO_TRY(auto rows,
                  decode_rows(c.query(std::string(PAYMENT_SELECT) + " WHERE p.order_id = ? ORDER BY p.created_at, p.rowid",
                                      order_id),
                              read_payment));
        std::vector<payment::Payment> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            TAVLO_TRY(auto p, hydrate(c, std::move(row)));
            out.push_back(std::move(p));
        }
        return out;
    });
}

// Reads the lines first, then their dependent rows for the whole order at once, and hands each row
// to its line by id. The order inside a line is the order in which its rows arrive, so the ORDER
// BY clauses below decide it.
Result<std::vector<order::OrderItem>> items(Db db, std::string_view order_id) {
    return db.snapshot([&](Connection& c) -> Result<std::vector<order::OrderItem>> {
        TAVLO_TRY(auto lines, decode_rows(c.query(kItemSelect, order_id), decode_item));
        if (lines.empty()) return lines;

        // The lines' modifiers, ingredient changes and recipe choices, three
        // statements for the whole order whatever its size, each in the order
        // a line's own read gives them.
        std::map<std::string, order::OrderItem*, std::less<>> by_id;
        // The map points into the vector, so lines must not grow, shrink or be sorted while by_id
        // is in use.
        for (auto& item : lines) by_id.emplace(item.id, &item);
        auto line_of = [&](const std::string& id) -> order::OrderItem* {
            auto it = by_id.find(id);
            return it == by_id.end() ? nullptr : it->second;
        };

        TAVLO_TRY(auto modifiers,
                  decode_rows(c.query("SELECT m.order_item_id, m.modifier_id, m.name_snapshot, m.price_delta_cents "
                                      "FROM order_item_modifier m JOIN order_item i ON i.id = m.order_item_id "
                                      "WHERE i.order_id = ? ORDER BY m.order_item_id, m.sort",
                                      order_id),
                              with_line(order_rows::kModifier)));
        for (auto& [id, m] : modifiers)
            if (auto* item = line_of(id)) item->modifiers.push_back(std::move(m));

        TAVLO_TRY(auto ingredients,
                  decode_rows(c.query("SELECT g.order_item_id, g.ingredient_id, g.name_snapshot, g.change, g.price_cents "
                                      "FROM order_item_ingredient g JOIN order_item i ON i.id = g.order_item_id "
                                      "WHERE i.order_id = ? ORDER BY g.rowid",
                                      order_id),
                              with_line(order_rows::kIngredient)));
        for (auto& [id, q] : ingredients)
            if (auto* item = line_of(id)) item->ingredients.push_back(std::move(q));

        // As choices_of reads one line's.
        struct Choice {
            std::string item_id;
            std::string line_id;
            // Only "extra" sets this. False means picked for a grouped recipe line and removed for
            // an ungrouped one.
            bool extra = false;
            bool grouped = false;
            std::optional<std::string> ingredient_id;
        };
        // Sorted by the recipe's own order, not by the order of choosing. Archived recipe lines
        // are not filtered out, so a line archived after the sale still shows up in old orders.
        TAVLO_TRY(auto choices,
                  decode_rows(c.query("SELECT oil.order_item_id, oil.line_id, oil.state, l.group_id, l.ingredient_id "
                                      "FROM order_item_line oil JOIN recipe_line l ON l.id = oil.line_id "
                                      "JOIN order_item i ON i.id = oil.order_item_id "
                                      "WHERE i.order_id = ? ORDER BY l.sort, l.rowid",
                                      order_id),
                              [](const Statement& st) -> Result<Choice> {
                                  Columns cols(st);
                                  Choice ch;
                                  ch.item_id = cols.text("order_item_id");
                                  ch.line_id = cols.text("line_id");
                                  ch.extra = cols.text("state") == "extra";
                                  ch.grouped = cols.opt_text("group_id").has_value();
                                  ch.ingredient_id = cols.opt_text("ingredient_id");
                                  return cols.finish(std::move(ch));
                              }));
        for (auto& ch : choices) {
            auto* item = line_of(ch.item_id);
            if (!item) continue;
            // A recipe line in a group is an option and is named by its line id; one outside a
            // group is a change and is named by its ingredient. An ungrouped line without an
            // ingredient fits neither and is left out.
            if (ch.grouped) {
                item->options.push_back({std::move(ch.line_id), ch.extra});
            } else if (ch.ingredient_id) {
                item->changes.push_back(
                    {std::move(*ch.ingredient_id), ch.extra ? recipe::Change::extra : recipe::Change::remove});
            }
        }
        return lines;
    });
}

// Sums the stored tax of the live lines per tax rate. Lines of 120 and 80 under one rate give a
// single entry of 200, while a voided line or one without a rate adds nothing. Nothing is
// calculated from the percentage again.
Result<std::vector<order::TaxLine>> taxes(Db db, const std::vector<order::OrderItem>& lines) {
    struct Entry {
        std::int64_t rate_bp = 0;
        core::Money tax_cents = 0;
    };
    // Keyed by rate id, so the entries come out in the same order on each read.
    std::map<std::string, Entry> by_rate;
    for (const auto& line : lines) {
        if (line.voided_at || !line.tax_rate_id) continue;
        auto [it, fresh] = by_rate.try_emplace(*line.tax_rate_id);
        // The rate shown is the one stored with the first line of this id, not the current value
        // in tax_rate.
        if (fresh) it->second.rate_bp = line.tax_rate_bp;
        it->second.tax_cents = core::money::checked(static_cast<core::i128>(it->second.tax_cents) + line.tax_cents);
    }
    std::vector<order::TaxLine> out;
    out.reserve(by_rate.size());
    for (const auto& [id, entry] : by_rate) {
        // Unlike the rate, the name is looked up at the time of reading. If the row is gone the
        // entry keeps its amount and gets an empty name.
        TAVLO_TRY(auto name, db.with([&id = id](Connection& c) {
                      return decode_first(c.query("SELECT name FROM tax_rate WHERE id = ?", id), detail::text_of("name"));
                  }));
        out.push_back({id, std::move(name).value_or(""), entry.rate_bp, entry.tax_cents});
    }
    return out;
}

// Assembles the full order from its head row and the parts read by the functions above. An unknown
// id gives an empty optional, not an error, and callers decide what that means.
Result<std::optional<order::Order>> get(Db db, std::string_view order_id) {
    // One snapshot: a write committed half-way through must not show in the
    // lines but not in the head.
    return db.snapshot([&](Connection& c) -> Result<std::optional<order::Order>> {
        TAVLO_TRY(auto head, decode_first(c.query(kOrderSelect, order_id), decode_head));
        if (!head) return std::nullopt;
        order::Order& o = *head;
        TAVLO_TRY(o.items, items(c, o.id));
        // Works on the items just loaded, so it has to come after them.
        TAVLO_TRY(o.taxes, taxes(c, o.items));
        TAVLO_TRY(o.payments, payments(c, o.id));
        TAVLO_TRY(o.tax_inclusive, tax_inclusive(c));
        // Only an open order can owe anything: a total of 4000 with 1500 paid leaves 2500. In any
        // other status the balance is 0, whatever the stored amounts say.
        o.balance_cents = o.status == order::OrderStatus::open
                              ? core::money::checked(static_cast<core::i128>(o.total_cents) - o.paid_cents)
                              : 0;
        return head;
    });
}

// Reads the revision alone, without loading the order. The result is empty when no order has this
// id.
Result<std::optional<std::int64_t>> revision(Db db, std::string_view order_id) {
    return db.with([&](Connection& c) {
        return decode_first(c.query("SELECT revision FROM orders WHERE id = ?", order_id), detail::int64_of("revision"));
    });
}

}  // namespace tavlo::store::orders
