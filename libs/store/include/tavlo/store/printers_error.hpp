#pragma once

// The error of the printers.

#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::printers {

// No live printer has that id.
struct NotFound {
    bool operator==(const NotFound&) const = default;
};
using PrinterError = std::variant<NotFound, Error>;

}  // namespace tavlo::store::printers
