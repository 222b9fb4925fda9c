#pragma once

// What the catalogue route modules share: the product or record id of the
// path, refused in plain text when it is not UTF-8.

#include <expected>
#include <string>

#include "tavlo/core/text.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub::routes::catalogue {

inline Response plain(Status status, std::string text) {
    return make_response(status, std::move(text), "text/plain; charset=utf-8");
}

inline std::expected<std::string, Response> path_id(const Request& rq) {
    const std::string& id = rq.param(0);
    if (!core::text::is_valid_utf8(id)) {
        return std::unexpected(plain(Status::bad_request, "Invalid URL: the path segment is not valid UTF-8"));
    }
    return id;
}

}  // namespace tavlo::hub::routes::catalogue
