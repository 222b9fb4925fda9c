#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavlo::store::detail {

// One migration file as embedded at build time.
struct EmbeddedMigration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;  // the file's exact bytes
};

// In version order. Generated from libs/store/migrations.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace tavlo::store::detail
