#include "tavlo/core/floor.hpp"

#include <utility>

namespace tavlo::core::floor {

namespace {

constexpr std::size_t kAreaNameMax = 40;
constexpr std::size_t kTableNameMax = 20;
constexpr std::int64_t kSeatsMin = 1;
constexpr std::int64_t kSeatsMax = 50;

}  // namespace

std::expected<AreaInput, validation::ValidationErrors> AreaInput::validate(AreaInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, kAreaNameMax);
    return std::move(errors).finish(std::move(in));
}

std::expected<TableInput, validation::ValidationErrors> TableInput::validate(TableInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, kTableNameMax);
    if (in.seats < kSeatsMin || in.seats > kSeatsMax) errors.add("seats", "out_of_range");
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::floor
