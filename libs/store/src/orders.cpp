/*
 * Puts the failures of order operations into words for the user and rebuilds, from stored rows,
 * the recipe choices made for one order item.
 */
#include "tavlo/store/orders.hpp"

#include <fmt/format.h>

#include "row_reader.hpp"
#include "try.hpp"

namespace tavlo::store::orders {

namespace recipe = core::recipe;

std::string OrderError::to_string() const {
    switch (kind_) {
        case Kind::NotFound: return "order not found";
        case Kind::NotOpen: return "the order is no longer open";
        case Kind::TableNotFound: return "the table does not exist";
        case Kind::TableOccupied: return "the table already has an open order";
        case Kind::TableJoined: return "the table is joined to another table";
        // text_ holds whatever the kind needs to name, here and in the UnknownItem and
        // StationClosed messages; the other kinds with a fixed sentence do without it.
        case Kind::SentItemMissing: return fmt::format("sent item {} can't be removed; void it instead", text_);
        case Kind::UnknownItem: return fmt::format("item {} is not part of this order", text_);
        case Kind::NothingToSend: return "nothing new to send";
        case Kind::StationClosed: return fmt::format("{} can't be sent: its work area is closed", text_);
        case Kind::BelowPaid: return "the order total can't go below the amount already paid";
        case Kind::SameOrder: return "pick a different order to merge";
        case Kind::HasPayments: return "this order already has payments; charge or refund them first";
        case Kind::HasDiscount: return "this order has a discount on the whole order; remove it first";
        case Kind::Cart: return cart_->to_string();
        case Kind::Store: return store_->to_string();
    }
    return {};
}

// Splits an item's stored recipe lines in two: lines that belong to a group become options, and
// the others become changes to an ingredient. An item without such lines gives two empty lists.
Result<Choices> choices_of(Db db, std::string_view item_id) {
    struct Row {
        std::string line_id;
        bool extra = false;
        bool grouped = false;
        std::optional<std::string> ingredient_id;
    };
    TAVLO_TRY(auto rows, db.with([&](Connection& c) {
                  // The inner join leaves out a stored choice whose recipe line no longer exists.
                  // Equal sort values fall back to rowid, so the order stays the same from one
                  // read to the next.
                  return store::detail::decode_rows(
                      c.query("SELECT oil.line_id, oil.state, l.group_id, l.ingredient_id FROM order_item_line oil "
                              "JOIN recipe_line l ON l.id = oil.line_id WHERE oil.order_item_id = ? "
                              "ORDER BY l.sort, l.rowid",
                              item_id),
                      [](const Statement& st) -> Result<Row> {
                          store::detail::Columns col(st);
                          Row r;
                          r.line_id = col.text("line_id");
                          // Any state other than "extra" reads as false, which becomes a removal
                          // for an ungrouped line.
                          r.extra = col.text("state") == "extra";
                          r.grouped = col.opt_text("group_id").has_value();
                          r.ingredient_id = col.opt_text("ingredient_id");
                          return col.finish(std::move(r));
                      });
              }));
    Choices out;
    for (auto& r : rows) {
        // The group decides first, even if the line also names an ingredient. A grouped line keeps
        // its line id and flag; an ungrouped one with state "extra" becomes an extra of its
        // ingredient. A line with neither group nor ingredient is skipped.
        if (r.grouped) {
            out.options.push_back({std::move(r.line_id), r.extra});
        } else if (r.ingredient_id) {
            out.changes.push_back({std::move(*r.ingredient_id), r.extra ? recipe::Change::extra : recipe::Change::remove});
        }
    }
    return out;
}

}  // namespace tavlo::store::orders
