/*
 * Builds the API document entry of a route that staff call: the object holds the tag once, and
 * calling it adds the remaining fields and the staff security.
 */
#pragma once

// The document of an operation that staff call under one tag.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo/hub/openapi.hpp"

namespace tavlo::hub::routes {

struct StaffOperations {
    std::string tag;

    // The arguments are moved into the entry, but the tag is copied, since one object serves a
    // whole table of routes. `params` comes last with an empty default, so only routes with extra
    // headers or queries pass it.
    openapi::Operation operator()(std::string id, std::string summary, std::optional<openapi::Content> request,
                                  std::vector<openapi::Reply> responses,
                                  std::vector<openapi::Param> params = {}) const {
        return openapi::Operation{.id = std::move(id),
                                  .tag = tag,
                                  .summary = std::move(summary),
                                  .params = std::move(params),
                                  .request = std::move(request),
                                  .responses = std::move(responses),
                                  .security = openapi::kStaff};
    }
};

}  // namespace tavlo::hub::routes
