#pragma once

// What the catalogue route modules share: the product or record id of the
// path, refused in plain text when it is not UTF-8, and the staff writes and
// documents of the menu and product pages.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "staff_operation.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/core/validation.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/staff_auth.hpp"

namespace tavlo::hub::routes::catalogue {

inline Response plain(Status status, std::string text) {
    return make_response(status, std::move(text), "text/plain; charset=utf-8");
}

// Path segment `index` (the first by default), or the 400 of one that is not UTF-8.
inline std::expected<std::string, Response> path_id(const Request& rq, std::size_t index = 0) {
    const std::string& id = rq.param(index);
    if (!core::text::is_valid_utf8(id)) {
        return std::unexpected(plain(Status::bad_request, "Invalid URL: the path segment is not valid UTF-8"));
    }
    return id;
}

// A validated input, or the 422 "validation_failed" of its errors.
template <class T>
T valid_or_throw(std::expected<T, core::validation::ValidationErrors> r) {
    if (!r) throw ApiError::validation(std::move(r.error()));
    return std::move(*r);
}

// A staff write of a validated body: the session, the body, the permission,
// then the validation (a malformed body is refused before a missing right),
// and write(tx, valid, staff id) in one transaction.
template <class Input, class Write>
Task<Response> validated_write(Request& rq, Permission need, Status status, Write write) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<Input>();
    me.require(need);
    const auto valid = valid_or_throw(Input::validate(std::move(input)));
    co_return co_await rq.write([&](store::Transaction& tx) { return write(tx, valid, me.id); }, status);
}

// The same for the record of the path, write(tx, id, valid, staff id): the id
// is refused before the body is read.
template <class Input, class Write>
Task<Response> validated_write_at(Request& rq, Permission need, Status status, Write write) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    auto input = co_await rq.body<Input>();
    me.require(need);
    const auto valid = valid_or_throw(Input::validate(std::move(input)));
    co_return co_await rq.write([&](store::Transaction& tx) { return write(tx, *id, valid, me.id); }, status);
}

// A staff write on the record of the path without a body, write(tx, id, staff id).
template <class Write>
Task<Response> write_at(Request& rq, Permission need, Status status, Write write) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(need);
    co_return co_await rq.write([&](store::Transaction& tx) { return write(tx, *id, me.id); }, status);
}

// The document of a staff operation under the "menu" tag.
inline openapi::Operation menu_operation(std::string id, std::optional<openapi::Content> request,
                                         std::vector<openapi::Reply> responses, std::string summary = {}) {
    return StaffOperations{"menu"}(std::move(id), std::move(summary), std::move(request), std::move(responses));
}

}  // namespace tavlo::hub::routes::catalogue
