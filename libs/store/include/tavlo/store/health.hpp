#pragma once

// What a health answer reads of the store, in one statement.

#include <cstdint>
#include <optional>
#include <string>

#include "tavlo/store/store.hpp"

namespace tavlo::store::devices {

// The stored hub id (as stored_hub_id reads it), the latest event's seq
// (0 before the first) and the restaurant's name once it is set up.
struct HealthFacts {
    std::optional<std::string> hub_id;
    std::int64_t seq = 0;
    std::optional<std::string> name;
};
Result<HealthFacts> health_facts(Db db);

}  // namespace tavlo::store::devices
