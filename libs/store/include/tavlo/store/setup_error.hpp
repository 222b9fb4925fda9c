#pragma once

// The error of the first setup.

#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::setup {

struct AlreadySetUp {
    bool operator==(const AlreadySetUp&) const = default;
};
struct Failed {
    Error error;
    bool operator==(const Failed&) const = default;
};
using SetupError = std::variant<AlreadySetUp, Failed>;

}  // namespace tavlo::store::setup
