#pragma once

// The field errors a validation gave: none when it passed.

#include <vector>

#include "tavlo/core/validation.hpp"

namespace tavlo::core::validation {

inline std::vector<FieldError> errors_of(const ValidationErrors& e) { return e.errors(); }

template <class Result>
    requires requires(const Result& r) { r.error().errors(); }
std::vector<FieldError> errors_of(const Result& result) {
    return result.has_value() ? std::vector<FieldError>{} : result.error().errors();
}

}  // namespace tavlo::core::validation
