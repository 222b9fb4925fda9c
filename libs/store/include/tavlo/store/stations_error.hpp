#pragma once

// The error of the work areas.

#include <string>
#include <variant>

#include "tavlo/store/error.hpp"

namespace tavlo::store::stations {

struct NotFound {
    bool operator==(const NotFound&) const = default;
};
// A printer id that names no live printer.
struct PrinterNotFound {
    std::string printer_id;
    bool operator==(const PrinterNotFound&) const = default;
};
// The fallback work area cannot be closed or archived.
struct FallbackStation {
    bool operator==(const FallbackStation&) const = default;
};
using StationError = std::variant<NotFound, PrinterNotFound, FallbackStation, Error>;

}  // namespace tavlo::store::stations
