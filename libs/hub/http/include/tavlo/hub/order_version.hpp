#pragma once

// An order's version on the API. Every answer that returns the order carries
// its revision as the ETag; a write whose row names the order's version rule
// (Route::version) and that sends If-Match is made only on that version:
// once another change came first it is refused with 412 "order_changed", the
// order as it stands in details.order, and nothing of it is written. Without
// If-Match a write keeps its old meaning.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavlo/hub/request.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub {

// The ETag of an order's revision: the number in quotes.
inline std::string order_tag(std::int64_t revision) {
    // Appended piece by piece: gcc 12 mistakes `"\"" + s + "\""` for an overlapping copy in release builds.
    std::string tag(1, '"');
    tag += std::to_string(revision);
    tag += '"';
    return tag;
}

// Whether an If-Match value lets a write on this revision go on: "*", or a
// list that names its tag (strong comparison: a weak tag never matches).
bool if_match(std::string_view value, std::int64_t revision);

// Throws the 412 when the request's If-Match names another version of the
// order; returns when it may go on (no If-Match, the version it names, or no
// such order: the route's own 404 answers). In the write's own transaction.
void check_order_version(store::Db db, const std::string& order_id, const Request& rq);

}  // namespace tavlo::hub
