#pragma once

// The error of the inventory store.

#include <optional>
#include <string>

#include "tavlo/store/error.hpp"

namespace tavlo::store::inventory {

// The refusals of the inventory store, and the store error behind a failure.
class InventoryError {
public:
    enum class Kind { not_found, in_use, unknown_category, category_not_found, store };

    InventoryError(Kind kind) : kind_(kind) {}
    InventoryError(Error store) : kind_(Kind::store), store_(std::move(store)) {}

    Kind kind() const { return kind_; }
    // The store error of a `store` failure.
    const std::optional<Error>& store() const { return store_; }
    std::string to_string() const;
    bool operator==(const InventoryError&) const = default;

private:
    Kind kind_;
    std::optional<Error> store_;
};

}  // namespace tavlo::store::inventory
