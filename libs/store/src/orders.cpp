#include "tavlo/store/orders.hpp"

#include <fmt/format.h>

namespace tavlo::store::orders {

namespace recipe = core::recipe;

std::string OrderError::to_string() const {
    switch (kind_) {
        case Kind::NotFound: return "order not found";
        case Kind::NotOpen: return "the order is no longer open";
        case Kind::TableNotFound: return "the table does not exist";
        case Kind::TableOccupied: return "the table already has an open order";
        case Kind::TableJoined: return "the table is joined to another table";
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

Result<Choices> choices_of(Db db, std::string_view item_id) {
    return db.with([&](Connection& c) -> std::expected<Choices, Error> {
        auto st = c.query(
            "SELECT oil.line_id, oil.state, l.group_id, l.ingredient_id FROM order_item_line oil "
            "JOIN recipe_line l ON l.id = oil.line_id WHERE oil.order_item_id = ? ORDER BY l.sort, l.rowid",
            item_id);
        if (!st) return std::unexpected(st.error());
        Choices out;
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) return out;
            const auto state = st->text(1);
            const auto extra = state == "extra";
            if (!st->is_null(2)) {
                out.options.push_back({st->text(0), extra});
            } else if (auto ingredient = st->opt_text(3)) {
                out.changes.push_back({std::move(*ingredient), extra ? recipe::Change::extra : recipe::Change::remove});
            }
        }
    });
}

}  // namespace tavlo::store::orders
