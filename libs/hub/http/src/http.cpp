/*
 * Turns methods and statuses into text, keeps header fields as a list in order of arrival, and
 * builds simple responses. Names match without case on lookup and removal, and since set goes
 * through add, values are trimmed either way.
 */
#include "tavlo/hub/http.hpp"

#include "field_text.hpp"
#include "tavlo/net/http_status.hpp"

namespace tavlo::hub {

using detail::iequals;
using detail::trim;

std::string_view to_string(Method m) {
    switch (m) {
        case Method::get: return "GET";
        case Method::head: return "HEAD";
        case Method::post: return "POST";
        case Method::put: return "PUT";
        case Method::patch: return "PATCH";
        case Method::delete_: return "DELETE";
        case Method::options: return "OPTIONS";
        case Method::connect: return "CONNECT";
        case Method::trace: return "TRACE";
        case Method::other: break;
    }
    return "OTHER";
}

std::string_view reason(Status s) { return net::reason_phrase(code(s)); }

// The first field of that name wins. An absent header gives no value, a blank one an empty view,
// and the view lasts only as long as its field.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const Field& f : fields_) {
        if (iequals(f.name, name)) return std::string_view(f.value);
    }
    return std::nullopt;
}

// Leaves one field of that name, at the end of the list. value must not view a field erased here,
// since add copies it afterwards.
void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // An answer carries two to four fields; one allocation holds them.
    if (fields_.capacity() == 0) fields_.reserve(4);
    fields_.push_back(Field{std::string(name), std::string(trim(value))});
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [name](const Field& f) { return iequals(f.name, name); });
}

Response make_response(Status status, std::string body, std::string_view content_type) {
    Response res(status);
    res.body = std::move(body);
    res.headers.set(field::content_type, content_type);
    return res;
}

Response no_content() { return Response(Status::no_content); }

}  // namespace tavlo::hub
