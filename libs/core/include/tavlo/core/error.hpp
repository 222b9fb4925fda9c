#pragma once

#include <stdexcept>
#include <string>

namespace tavlo::core {

// A broken invariant ("money amount out of range", "system clock before 1970",
// "timestamp out of range"). The only exception the system throws on purpose:
// the API edge turns it into 500 "internal_error".
class InternalError : public std::runtime_error {
public:
    explicit InternalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tavlo::core
