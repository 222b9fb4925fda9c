#include "tavlo/hub/http.hpp"

#include <boost/beast/http/field.hpp>

namespace tavlo::hub {

Response make_response(Status status, std::string body, std::string_view content_type) {
    Response res{status, 11};
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response no_content() {
    Response res{Status::no_content, 11};
    return res;
}

}  // namespace tavlo::hub
