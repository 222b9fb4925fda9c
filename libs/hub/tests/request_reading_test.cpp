// What the router reads for every route before a handler runs: a path
// parameter that is not UTF-8, and query integers by one rule.

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "restaurant_fixture.hpp"
#include "tavlo/hub/routes.hpp"

namespace tavlo::hub {
namespace {

using testing::Reply;

class RequestReading : public testing::RestaurantTest {
protected:
    // The row's path with each parameter replaced by `value`.
    static std::string filled(const std::string& path, const std::string& value) {
        std::string out;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (path[i] != '{') {
                out += path[i];
                continue;
            }
            i = path.find('}', i);
            out += value;
        }
        return out;
    }

    // A request as the owner, who holds every permission; writes carry an empty object.
    Reply as_owner(Method method, const std::string& path) {
        const bool has_body = method == Method::post || method == Method::put || method == Method::patch;
        return call(method, path, has_body ? std::optional<std::string>("{}") : std::nullopt, owner.session());
    }
};

TEST_F(RequestReading, EveryPathParameterThatIsNotUtf8IsRefusedBeforeTheHandler) {
    std::size_t checked = 0;
    const RouteTable all = routes::table();  // rows() points into it
    for (const Route& r : all.rows()) {
        if (r.path.find('{') == std::string::npos) continue;
        SCOPED_TRACE(std::string(to_string(r.method)) + " " + r.path);
        const Reply reply = as_owner(r.method, filled(r.path, "%FF"));
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body, "Invalid URL: the path segment is not valid UTF-8");
        EXPECT_EQ(reply.header("content-type").rfind("text/plain", 0), 0u);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

TEST_F(RequestReading, EveryQueryIntegerIsReadByOneRule) {
    // The integer keys of the documented queries; the others of a row get a valid value.
    const std::set<std::string> integers{"before", "from", "limit", "to", "v"};
    struct Case {
        std::string value;
        std::string reason;
    };
    const Case cases[] = {
        {"%2B-5", "invalid digit found in string"},
        {"-99999999999999999999", "number too small to fit in target type"},
        {"99999999999999999999", "number too large to fit in target type"},
        {"1.5", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
    };
    std::size_t checked = 0;
    const RouteTable all = routes::table();  // rows() points into it
    for (const Route& r : all.rows()) {
        if (!r.operation) continue;
        std::vector<std::string> keys;
        for (const auto& p : r.operation->params)
            if (p.in == openapi::In::query && integers.contains(p.name)) keys.push_back(p.name);
        for (const std::string& key : keys) {
            for (const Case& c : cases) {
                std::string query;
                for (const std::string& other : keys) {
                    if (other != key) query += other + "=1&";
                }
                query += key + "=" + c.value + "&kind=orders";
                const std::string target = filled(r.path, "p1") + "?" + query;
                SCOPED_TRACE(std::string(to_string(r.method)) + " " + target);
                const Reply reply = as_owner(r.method, target);
                EXPECT_EQ(reply.status, 400u);
                EXPECT_EQ(reply.body, "Failed to deserialize query string: " + key + ": " + c.reason);
                ++checked;
            }
        }
    }
    // The audit log, orders, shifts, movements, service requests, reports and photos.
    EXPECT_GE(checked, 10 * std::size(cases));
}

}  // namespace
}  // namespace tavlo::hub
