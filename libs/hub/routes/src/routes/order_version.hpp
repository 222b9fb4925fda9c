#pragma once

// If-Match on the writes of an order. Every answer that returns the order
// carries its revision as the ETag (adapter.hpp); a write that sends If-Match
// is made only on that version: once another change came first it is refused
// with 412 "order_changed", the order as it stands in details.order, and
// nothing of it is written (the throw rolls the transaction back, a manager's
// approval spent before it included). Without If-Match a write keeps its old
// meaning.

#include <cstdint>
#include <string_view>

#include "adapter.hpp"

namespace tavlo::hub::routes {

// Whether an If-Match value lets a write on this revision go on: "*", or a
// list that names its tag (strong comparison: a weak tag never matches).
bool if_match(std::string_view value, std::int64_t revision);

// Throws the 412 when the request's If-Match names another version of the
// order of its path; returns when it may go on (no If-Match, the version it
// names, or no such order: the route's own 404 answers).
void check_version(store::Db db, const Call& c);

// The rows' documentation of it.
inline openapi::Param if_match_param() {
    return openapi::optional_header("If-Match", "The order's `ETag` this change was made on; without it the change "
                                                "is made on the order as it stands");
}
inline openapi::Reply order_changed() {
    return openapi::error(412, "`order_changed`: the order changed since the `If-Match` version; "
                               "`details.order` is the order as it stands, and nothing was written");
}

}  // namespace tavlo::hub::routes
