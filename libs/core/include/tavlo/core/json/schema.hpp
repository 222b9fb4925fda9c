#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::core::json {

// Component schemas of the API document in the order they were registered.
// Registering a schema appends the schemas it refers to; a name may be
// appended more than once, always with the same schema.
class SchemaRegistry {
public:
    // Appends (name, schema). A name seen before must come with the same schema.
    void append(std::string_view name, nlohmann::json schema);
    // Appends (name, schema) now and holds what that schema registers in turn
    // until flush_nested: a record lists its direct references first, then
    // what each of them registers, in the same order.
    void append_with_nested(std::string_view name, nlohmann::json schema, const SchemaRegistry& nested);
    // Appends the held registrations in the order they came.
    void flush_nested();

    const std::vector<std::pair<std::string, nlohmann::json>>& entries() const { return entries_; }
    bool contains(std::string_view name) const;
    const nlohmann::json* find(std::string_view name) const;
    // The "components/schemas" object: one key per name.
    nlohmann::json components() const;

private:
    std::vector<std::pair<std::string, nlohmann::json>> entries_;
    std::vector<std::pair<std::string, nlohmann::json>> nested_;
};

// "#/components/schemas/<name>"
std::string schema_ref(std::string_view name);

}  // namespace tavlo::core::json
