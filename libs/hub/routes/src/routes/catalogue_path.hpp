#pragma once

// What the catalogue route modules share: the staff writes of a validated
// body under the caller's id, and the documents of the menu and product
// pages.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapter.hpp"
#include "staff_operation.hpp"
#include "tavlo/hub/openapi.hpp"

namespace tavlo::hub::routes::catalogue {

// A staff write of a validated body: f(tx, valid, staff id).
template <class Input, class F>
Handler create_with(F f, Status status = Status::created) {
    return write<Valid<Input>>(
        [f](store::Transaction& tx, const Call& c, auto valid) { return f(tx, valid, c.staff().id); }, status);
}

// The same for the record of the path: f(tx, id, valid, staff id).
template <class Input, class F>
Handler update_with(F f, Status status = Status::ok) {
    return write<Valid<Input>>(
        [f](store::Transaction& tx, const Call& c, auto valid) { return f(tx, c.id(), valid, c.staff().id); },
        status);
}

// A staff write on the record of the path without a body: f(tx, id, staff id).
template <class F>
Handler on_record(F f, Status status = Status::no_content) {
    return write([f](store::Transaction& tx, const Call& c) { return f(tx, c.id(), c.staff().id); }, status);
}

// The document of a staff operation under the "menu" tag.
inline openapi::Operation menu_operation(std::string id, std::optional<openapi::Content> request,
                                         std::vector<openapi::Reply> responses, std::string summary = {}) {
    return StaffOperations{"menu"}(std::move(id), std::move(summary), std::move(request), std::move(responses));
}

}  // namespace tavlo::hub::routes::catalogue
