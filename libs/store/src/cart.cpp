#include "tavlo/store/cart.hpp"

#include <fmt/format.h>

namespace tavlo::store::cart {

std::string CartError::to_string() const {
    switch (kind_) {
        case Kind::Line: return fmt::format("line {}: {}", index_, code_);
        case Kind::Empty: return "the cart is empty";
        case Kind::Store: return store_->to_string();
    }
    return {};
}

}  // namespace tavlo::store::cart
