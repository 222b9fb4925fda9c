/*
 * Reads the newest orders as short summaries, optionally of one status, for use where the full
 * order is not needed. A shared SELECT computes the kitchen status and item count in subqueries,
 * and the function adds the filter, the sort and the limit. Each row is then decoded by column
 * name, so the aliases in the SQL and the names in the decoder must change together.
 */
#include "tavlo/store/orders.hpp"

#include <string>

#include "kitchen_status_sql.hpp"
#include "row_reader.hpp"
#include "tavlo/core/json/record.hpp"

namespace tavlo::store::orders {

namespace co = core::order;
namespace json = core::json;

namespace {

// The left joins keep orders that have no table or no staff member. item_count adds up quantities,
// not lines: two coffees on one line and one cake on another give 3. Voided lines are left out,
// and COALESCE turns the null sum of an order without live lines into 0.
constexpr const char kSummarySelect[] =
    "SELECT o.id, o.number, o.type, o.status, t.name AS table_name, o.customer_name, s.name AS staff_name, "
    "o.total_cents, o.created_at, "
    "(SELECT " KITCHEN_STATUS_OF_LINES " FROM order_item k WHERE k.order_id = o.id AND " KITCHEN_LINES
    ") AS kitchen_status, o.channel, o.scheduled_for, "
    "(SELECT COALESCE(SUM(quantity), 0) FROM order_item i WHERE i.order_id = o.id AND i.voided_at IS NULL) "
    "AS item_count "
    "FROM orders o LEFT JOIN dining_table t ON t.id = o.table_id LEFT JOIN staff s ON s.id = o.staff_id ";

}  // namespace

// An empty status lists orders of every status. The placeholders are numbered per text: the limit
// is ?2 after a status but ?1 without one, so the arguments must follow the branch.
Result<std::vector<co::OrderSummary>> list(Db db, const std::optional<co::OrderStatus>& status,
                                                          std::int64_t limit) {
    std::optional<std::string> status_text;
    if (status) status_text = std::string(json::enum_text(*status));
    return db.with([&](Connection& c) -> Result<std::vector<co::OrderSummary>> {
        // Two texts, so that each walks its own time index newest first and
        // stops at the limit; kitchen status only for the rows returned.
        auto st = status_text ? c.query(std::string(kSummarySelect) +
                                            "WHERE o.status = ?1 ORDER BY o.created_at DESC LIMIT ?2",
                                        status_text, limit)
                              : c.query(std::string(kSummarySelect) + "ORDER BY o.created_at DESC LIMIT ?1", limit);
        return store::detail::decode_rows(std::move(st), [](const Statement& row) -> Result<co::OrderSummary> {
            store::detail::Columns col(row);
            co::OrderSummary s;
            s.id = col.text("id");
            s.number = col.text("number");
            // Unknown stored texts read as takeout and open, an unknown
            // kitchen status as none.
            s.type = json::enum_parse<co::OrderType>(col.text("type")).value_or(co::OrderType::takeout);
            s.status = json::enum_parse<co::OrderStatus>(col.text("status")).value_or(co::OrderStatus::open);
            s.table_name = col.opt_text("table_name");
            s.customer_name = col.opt_text("customer_name");
            s.staff_name = col.opt_text("staff_name");
            s.total_cents = col.int64("total_cents");
            s.created_at = col.int64("created_at");
            if (auto k = col.opt_text("kitchen_status")) s.kitchen_status = json::enum_parse<core::kitchen::KitchenStatus>(*k);
            s.channel = col.text("channel");
            s.scheduled_for = col.opt_int64("scheduled_for");
            s.item_count = col.int64("item_count");
            return col.finish(std::move(s));
        });
    });
}

}  // namespace tavlo::store::orders
