#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tavlo/core/setup.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/setup_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::setup {

// The location row as read.
struct LocationRow {
    std::string id;
    std::string name;
    std::string currency;
    std::int64_t currency_digits = 2;
    std::string timezone;
    std::string locale;
    bool tax_inclusive = false;
    std::int64_t created_at = 0;
};

// The restaurant; none while the hub is not set up.
Result<std::optional<core::setup::Location>> location(Db db);

// Creates the restaurant on the caller's transaction: the location, its tax
// rates, the owner (with `pin_hash` made beforehand) and the fallback work
// area, each with its event. Never commits.
Result<core::setup::Location, SetupError> apply(Tx db, const core::setup::ValidSetup& setup,
                                                const std::string& pin_hash);

}  // namespace tavlo::store::setup
