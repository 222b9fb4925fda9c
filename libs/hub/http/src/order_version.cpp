/*
 * Guards a change to an order against being made on an outdated version. The tags in the request's
 * If-Match header are compared with the tag of the stored revision, and a mismatch throws a 412
 * that carries the current order.
 */
#include "tavlo/hub/order_version.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/net/headers.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::hub {

// One match in the comma-separated list is enough: `"a" , *` splits into `"a"` and `*` after
// trimming, and the star matches any revision.
bool if_match(std::string_view value, std::int64_t revision) {
    const std::string tag = order_tag(revision);
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view piece = value.substr(0, comma);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece == "*" || piece == tag) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

void check_order_version(store::Db db, const std::string& order_id, const Request& rq) {
    const auto wanted = rq.header("if-match");
    if (!wanted) return;
    auto now = store::orders::revision(db, order_id);
    if (!now) throw api_error(now.error());
    // An order with no revision passes here. A header with unprintable characters counts as a
    // mismatch.
    if (!*now || (net::printable(*wanted) && if_match(*wanted, **now))) return;
    auto found = store::orders::get(db, order_id);
    if (!found) throw api_error(found.error());
    if (!*found) return;
    throw ApiError(Status::precondition_failed, "order_changed",
                   "The order changed since this version was read; it is in details.order as it stands")
        .with_details(nlohmann::json{{"order", core::json::Codec<core::order::Order>::to_value(**found)}});
}

}  // namespace tavlo::hub
