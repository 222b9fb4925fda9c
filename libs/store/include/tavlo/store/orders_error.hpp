#pragma once

// The error of the order operations.

#include <optional>
#include <string>

#include "tavlo/store/cart_error.hpp"
#include "tavlo/store/error.hpp"

namespace tavlo::store::orders {

// The refusals of the order rules, and the cart or store error behind a
// failure. Carried texts are owned copies.
class OrderError {
public:
    enum class Kind {
        NotFound,
        NotOpen,
        TableNotFound,
        TableOccupied,
        TableJoined,
        SentItemMissing,  // text: the line's identifier
        UnknownItem,      // text: the identifier given
        NothingToSend,
        StationClosed,  // text: the line's name
        BelowPaid,
        SameOrder,
        HasPayments,
        HasDiscount,
        Cart,
        Store,
    };

    // A variant that carries nothing.
    static OrderError of(Kind kind) { return OrderError(kind, {}); }
    static OrderError sent_item_missing(std::string item_id) {
        return OrderError(Kind::SentItemMissing, std::move(item_id));
    }
    static OrderError unknown_item(std::string item_id) { return OrderError(Kind::UnknownItem, std::move(item_id)); }
    static OrderError station_closed(std::string name) { return OrderError(Kind::StationClosed, std::move(name)); }
    OrderError(cart::CartError error) : kind_(Kind::Cart), cart_(std::move(error)) {}
    OrderError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    // The identifier or name of SentItemMissing, UnknownItem and StationClosed.
    const std::string& text() const { return text_; }
    const cart::CartError* cart_error() const { return cart_ ? &*cart_ : nullptr; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }

    // The fixed English text of the variant; Cart and Store show the wrapped
    // error's own text.
    std::string to_string() const;
    bool operator==(const OrderError&) const = default;

private:
    OrderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<cart::CartError> cart_;
    std::optional<Error> store_;
};

}  // namespace tavlo::store::orders
