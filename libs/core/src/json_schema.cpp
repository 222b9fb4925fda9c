/*
 * Collects named JSON schemas in registration order and hands them out as one object. A name may
 * be registered again with an equal schema, but a differing one ends the process. Schemas a type
 * depends on wait in nested_ until flush_nested passes them through the same check.
 */
#include "tavlo/core/json/schema.hpp"

#include <nlohmann/json.hpp>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace tavlo::core::json {

void SchemaRegistry::append(std::string_view name, nlohmann::json schema) {
    if (const auto* seen = find(name); seen && *seen != schema) {
        // Two different schemas under one name would make the document lie.
        std::fprintf(stderr, "schema %.*s registered twice with different forms\n",
                     static_cast<int>(name.size()), name.data());
        std::abort();
    }
    entries_.emplace_back(std::string(name), std::move(schema));
}

void SchemaRegistry::append_with_nested(std::string_view name, nlohmann::json schema, const SchemaRegistry& nested) {
    // The outer schema goes in first, while copies of the nested entries are held back, so they
    // land in entries_ only after a flush.
    append(name, std::move(schema));
    for (const auto& e : nested.entries_) nested_.push_back(e);
}

void SchemaRegistry::flush_nested() {
    // Takes the held list out first, leaving nested_ empty and ready for later registrations.
    auto held = std::move(nested_);
    nested_.clear();
    for (auto& [n, s] : held) append(n, std::move(s));
}

bool SchemaRegistry::contains(std::string_view name) const { return find(name) != nullptr; }

const nlohmann::json* SchemaRegistry::find(std::string_view name) const {
    for (const auto& [n, s] : entries_) {
        if (n == name) return &s;
    }
    return nullptr;
}

nlohmann::json SchemaRegistry::components() const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [n, s] : entries_) out[n] = s;
    return out;
}

std::string schema_ref(std::string_view name) {
    std::string out = "#/components/schemas/";
    out += name;
    return out;
}

}  // namespace tavlo::core::json
