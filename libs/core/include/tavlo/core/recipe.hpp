#pragma once

// Recipes: what one order line asks of its product's recipe.

#include <string>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::recipe {

// What is done to one base ingredient of a line.
enum class Change { remove, extra };
constexpr auto describe(json::Tag<Change>) { return json::enumeration<Change>("Change", "remove", "extra"); }

// One change of one base ingredient, named by the ingredient.
struct IngredientChange {
    std::string ingredient_id;
    Change change = Change::remove;
    bool operator==(const IngredientChange&) const = default;
};
constexpr auto describe(json::Tag<IngredientChange>) {
    return json::record<IngredientChange>("IngredientChange", json::field("ingredientId", &IngredientChange::ingredient_id),
                                          json::field("change", &IngredientChange::change))
        .description("A Sin/Extra choice on a base line, by ingredient.");
}

// One picked option of a choice group, named by the option's recipe line.
struct OptionPick {
    std::string line_id;
    bool extra = false;
    bool operator==(const OptionPick&) const = default;
};
constexpr auto describe(json::Tag<OptionPick>) {
    return json::record<OptionPick>("OptionPick", json::field("lineId", &OptionPick::line_id),
                                    json::field("extra", &OptionPick::extra)
                                        .defaulted()
                                        .description("Extra of this option (\"doble prote\xc3\xadna\")."))
        .description("A picked option of a choice group.");
}

}  // namespace tavlo::core::recipe
