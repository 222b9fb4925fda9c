/*
 * Checks area and table input before use: each validate takes its input by value, cleans and
 * checks the fields, and lets finish choose between the value and the gathered errors.
 */
#include "tavlo/core/floor.hpp"

#include <utility>

namespace tavlo::core::floor {

std::expected<AreaInput, validation::ValidationErrors> AreaInput::validate(AreaInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&AreaInput::name>);
    return std::move(errors).finish(std::move(in));
}

std::expected<TableInput, validation::ValidationErrors> TableInput::validate(TableInput in) {
    validation::ValidationErrors errors;
    in.name = errors.text("name", in.name, json::max_length_of<&TableInput::name>);
    // The limits are looked up by member pointer, not repeated here.
    errors.range("seats", in.seats, json::range_of<&TableInput::seats>);
    return std::move(errors).finish(std::move(in));
}

}  // namespace tavlo::core::floor
