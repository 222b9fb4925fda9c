#pragma once

// The error of cart quoting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tavlo/store/error.hpp"

namespace tavlo::store::cart {

// Why a cart was refused: its first bad line (position from 0, the field of
// the line and a stable snake_case code), an empty cart, or a store failure.
class CartError {
public:
    enum class Kind { Line, Empty, Store };

    static CartError line(std::size_t index, std::string_view field, std::string_view code) {
        return CartError(index, std::string(field), std::string(code));
    }
    static CartError empty() { return CartError(Kind::Empty); }
    CartError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    // For Line: the position in the cart, the field and the code.
    std::size_t index() const { return index_; }
    const std::string& field() const { return field_; }
    const std::string& code() const { return code_; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }

    // The same error about the line at another position.
    CartError at(std::size_t index) const {
        CartError moved = *this;
        if (moved.kind_ == Kind::Line) moved.index_ = index;
        return moved;
    }

    // "line {index}: {code}", "the cart is empty" or the store error's text.
    std::string to_string() const;
    bool operator==(const CartError&) const = default;

private:
    explicit CartError(Kind kind) : kind_(kind) {}
    CartError(std::size_t index, std::string field, std::string code)
        : kind_(Kind::Line), index_(index), field_(std::move(field)), code_(std::move(code)) {}

    Kind kind_;
    std::size_t index_ = 0;
    std::string field_;
    std::string code_;
    std::optional<Error> store_;
};

}  // namespace tavlo::store::cart
