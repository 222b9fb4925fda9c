#pragma once

// One router answers every request of both listeners. Paths are matched by
// segment in a prefix tree (a literal segment beats a parameter), under the
// API prefix; an unmatched path gets the JSON 404, a known path with another
// method 405 with "allow" (after device authentication on protected paths),
// and HEAD runs the GET route. CORS preflights are answered on any path, and
// every answer carries "access-control-allow-origin: *".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/route.hpp"

namespace tavlo::hub {

class Router {
public:
    // `document`: the OpenAPI text of this very table, when the caller has it
    // already; without it the router builds it.
    explicit Router(RouteTable table, std::shared_ptr<const std::string> document = {});
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // The whole chain for one request; never throws.
    Task<Response> handle(Request& rq) const;

    const RouteTable& table() const { return table_; }

    // What the path matched, for tests: the template and parameters, or none.
    struct Match {
        std::string route_template;
        std::vector<std::string> params;
        std::vector<Method> methods;  // in table order
    };
    std::optional<Match> match(std::string_view path) const;

private:
    struct Node;
    Task<Response> dispatch(Request& rq) const;
    const Node* lookup(std::string_view path, std::vector<std::string>& params) const;
    RouteTable table_;
    std::unique_ptr<Node> root_;
    // GET /openapi.json answers the document of the table served here,
    // built once with the router rather than on every request.
    const Route* document_row_ = nullptr;
    std::shared_ptr<const std::string> document_;
};

// The CORS settings of the API.
inline constexpr std::string_view kCorsMethods = "GET,POST,PATCH,PUT,DELETE";
inline constexpr std::string_view kCorsHeaders =
    "authorization,content-type,idempotency-key,x-staff-session,x-override-token,if-match";

}  // namespace tavlo::hub
