/*
 * Checks route rows as they are added, builds them into a tree of path segments, and takes each
 * request from its raw target to a Response. The tree nodes hold pointers into the rows of table_,
 * so that table must not change once the constructor has run. handle wraps dispatch, which finds
 * the node for a path, picks a row by method and passes it to the public or the protected runner.
 */
#include "tavlo/hub/router.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/openapi.hpp"

#include "trip.hpp"

namespace tavlo::hub {

// A node with no routes is only a step on the way to longer templates. The transparent std::less<>
// lets literal be searched with a string_view, without building a string.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::string route_template;       // set where a route ends
    std::vector<const Route*> routes;  // the rows of this template, in table order
    // A protected path's answer to another method, after the device.
    std::unique_ptr<Route> refusal;
};

namespace {

// "/a/b" gives "a" and "b", "/a/" gives "a" and an empty segment, and "/" gives one empty segment.
// The views point into the argument.
std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// "{}" is too short to count as a parameter, so the constructor takes it for a literal and stops
// on its braces.
bool is_param(std::string_view segment) {
    return segment.size() >= 3 && segment.front() == '{' && segment.back() == '}';
}

[[noreturn]] void bad_table(std::string_view what, const Route& route) {
    // A string_view need not end in a null, hence the explicit length.
    std::fprintf(stderr, "route table: %.*s: %s %s\n", static_cast<int>(what.size()), what.data(),
                 std::string(to_string(route.method)).c_str(), route.path.c_str());
    std::abort();
}

// Methods in the order the "allow" header lists them.
constexpr std::array kMethodOrder{Method::get, Method::head, Method::post, Method::put, Method::patch, Method::delete_};

Response method_not_allowed(const std::vector<const Route*>& routes) {
    bool has[kMethodOrder.size()] = {};
    for (const Route* r : routes) {
        for (std::size_t i = 0; i < kMethodOrder.size(); ++i) {
            if (kMethodOrder[i] == r->method) has[i] = true;
            // dispatch answers HEAD from a GET row, so GET allows both: rows for post and get list
            // get, head, post, whatever their table order.
            if (r->method == Method::get && kMethodOrder[i] == Method::head) has[i] = true;
        }
    }
    std::string allow;
    for (std::size_t i = 0; i < kMethodOrder.size(); ++i) {
        if (!has[i]) continue;
        if (!allow.empty()) allow += ',';
        allow += to_string(kMethodOrder[i]);
    }
    Response res(Status::method_not_allowed);
    res.headers.set(field::allow, allow);
    return res;
}

Response preflight() {
    Response res(Status::ok);
    res.headers.set(field::access_control_allow_methods, kCorsMethods);
    res.headers.set(field::access_control_allow_headers, kCorsHeaders);
    return res;
}

// A public row: its path parameters, refused once for every route when one
// is not UTF-8, then its own coroutine. A public row has no identity.
Task<Response> run_public(const Route& route, Request& rq) {
    try {
        if (auto refused = trip::path_refusal(rq)) co_return std::move(*refused);
        co_return co_await route.handler.step().own(rq);
    } catch (...) {
        co_return error::answer_exception(std::current_exception());
    }
}

// Runs protected rows, and also the refusal row of a node when the method does not match.
Task<Response> guarded_trip(const Route& route, Request& rq) {
    try {
        co_return co_await trip::serve(route, rq);
    } catch (...) {
        co_return error::answer_exception(std::current_exception());
    }
}

// "a%20b" becomes "a b"; text with a broken escape comes back unchanged. Since walk splits before
// decoding, "%2F" ends up as a slash inside one parameter and never separates segments.
std::string decode(std::string_view encoded) {
    auto checked = boost::urls::make_pct_string_view(boost::core::string_view(encoded.data(), encoded.size()));
    if (!checked) return std::string(encoded);
    boost::urls::decode_view v(*checked);
    return std::string(v.begin(), v.end());
}

}  // namespace

void RouteTable::add(Route route) {
    if (route.path.empty() || route.path.front() != '/') bad_table("template must begin with /", route);
    // Must come before the next check, which calls step() on the handler.
    if (!route.handler) bad_table("row without a handler", route);
    // Only a public row runs a coroutine of its own; every protected one is a step of the chain.
    if (route.is_public() != (route.handler.step().on == Step::On::own)) bad_table("a row's step", route);
    // The chain asks a row's permission of the staff member its identity established.
    if (route.permission && route.permission_of == PermissionOf::every_caller && route.identity != Identity::staff)
        bad_table("a permission without the staff identity", route);
    // Compares templates as text, so "/a/{x}" and "/a/{y}" both pass here; the constructor catches
    // that pair.
    for (const auto& r : rows_) {
        if (r.method == route.method && r.path == route.path) bad_table("two rows for one route", route);
    }
    rows_.push_back(std::move(route));
}

Router::Router(RouteTable table, std::shared_ptr<const std::string> document)
    : table_(std::move(table)), root_(std::make_unique<Node>()), document_(std::move(document)) {
    // Reads table_, not the moved-from parameter, because the nodes keep the addresses of these
    // rows.
    for (const Route& route : table_.rows()) {
        Node* node = root_.get();
        for (std::string_view seg : split(route.path)) {
            if (is_param(seg)) {
                // All parameters at one position share a node, whatever their names.
                if (!node->param) node->param = std::make_unique<Node>();
                node = node->param.get();
            } else {
                // An empty segment is refused, so neither "/" nor a template with a trailing slash
                // can be a route.
                if (seg.empty() || seg.find_first_of("{}") != std::string_view::npos) {
                    bad_table("bad segment", route);
                }
                auto it = node->literal.find(seg);
                if (it == node->literal.end()) it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
                node = it->second.get();
            }
        }
        // Two templates meet on one node only when their parameter names differ, and a node can
        // report just one template.
        if (!node->routes.empty() && node->route_template != route.path) {
            bad_table("one path under two templates", route);
        }
        // dispatch judges the whole path by its first row, so the rows must agree.
        if (!node->routes.empty() && node->routes.front()->is_public() != route.is_public()) {
            bad_table("public and protected methods on one path", route);
        }
        node->route_template = route.path;
        node->routes.push_back(&route);
        // Made once, at the first protected row. The handler keeps the address of node->routes,
        // which stays put because nodes live on the heap, so it also lists rows added later.
        if (!route.is_public() && !node->refusal) {
            // The 405 of a protected path, after its device like any answer there.
            node->refusal = std::make_unique<Route>(Route{
                .method = Method::get,
                .path = route.path,
                .handler = own_run([routes = &node->routes](Request&, store::Db) { return method_not_allowed(*routes); }),
                .scopes = scope::none,
                .idempotency = Idempotency::none,
            });
        }
        if (route.method == Method::get && route.path == "/openapi.json") document_row_ = &route;
    }
    // With a document row present, document_ is set from here on, which dispatch relies on when it
    // dereferences it.
    if (document_row_ && !document_) document_ = std::make_shared<const std::string>(openapi::spec_json(table_));
}

// Defined here because deleting a Node through unique_ptr needs the complete type.
Router::~Router() = default;

namespace {

// The path's segments after `at` (which holds the '/' before the next one),
// walked without copying them: literal segments first, a parameter only
// when the literal road finds no route.
template <class Node>
const Node* walk(const Node* node, std::string_view path, std::size_t at, std::vector<std::string>& params) {
    // npos means the path is used up; a node without routes is then no match, and the caller tries
    // its next branch.
    if (at == std::string_view::npos) return node->routes.empty() ? nullptr : node;
    const std::size_t start = at + 1;
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Compares the segment still encoded, so "/%61" does not match the literal "a". With "/a/b/c"
    // and "/a/{x}/d", the path "/a/b/d" first enters "b", fails there, and comes back to match
    // with x = "b".
    if (auto it = node->literal.find(seg); it != node->literal.end()) {
        if (const Node* found = walk(it->second.get(), path, slash, params)) return found;
    }
    // An empty segment never fills a parameter, so "/a//b" does not match "/a/{x}/b".
    if (node->param && !seg.empty()) {
        params.push_back(decode(seg));
        if (const Node* found = walk(node->param.get(), path, slash, params)) return found;
        // Undoes the push, so params holds only the values of the branch that matched.
        params.pop_back();
    }
    return nullptr;
}

}  // namespace

const Router::Node* Router::lookup(std::string_view path, std::vector<std::string>& params) const {
    // A target that is just the API prefix arrives here empty and finds nothing.
    if (path.empty() || path.front() != '/') return nullptr;
    return walk(root_.get(), path, 0, params);
}

// Expects a path without the API prefix. The methods are those of the rows, so the HEAD implied by
// a GET is not listed.
std::optional<Router::Match> Router::match(std::string_view path) const {
    std::vector<std::string> params;
    const Node* found = lookup(path, params);
    if (!found) return std::nullopt;
    Match m{found->route_template, std::move(params), {}};
    for (const Route* r : found->routes) m.methods.push_back(r->method);
    return m;
}

Task<Response> Router::handle(Request& rq) const {
    Response res;
    try {
        res = co_await dispatch(rq);
    } catch (...) {
        res = error::answer_exception(std::current_exception());
    }
    // Set after the try block so that error answers carry these headers too.
    res.headers.set(field::access_control_allow_origin, "*");
    // the page's script reads these of a cross-origin answer
    res.headers.set(field::access_control_expose_headers, "Idempotent-Replayed, X-Next-Before, ETag");
    co_return res;
}

Task<Response> Router::dispatch(Request& rq) const {
    // Comes before the lookup, so a preflight gets the same answer even for an unknown path.
    if (rq.method() == Method::options && rq.header("origin") && rq.header("access-control-request-method")) {
        co_return preflight();
    }
    auto parsed = boost::urls::parse_origin_form(
        boost::core::string_view(rq.target().data(), rq.target().size()));
    if (!parsed) co_return co_await routes::not_found(rq);
    std::string path(parsed->encoded_path());
    std::string query(parsed->encoded_query());

    // A view into path, not to be used once path is moved into set_route.
    std::string_view rest = path;
    // The prefix must end at a segment border: a prefix "/p" would accept "/p" and "/p/a" but not
    // "/pa".
    const bool prefixed = rest.starts_with(kApiPrefix) &&
                          (rest.size() == kApiPrefix.size() || rest[kApiPrefix.size()] == '/');
    std::vector<std::string> params;
    const Node* node = nullptr;
    if (prefixed) {
        rest.remove_prefix(kApiPrefix.size());
        node = lookup(rest, params);
    }
    if (!node) {
        rq.set_route("", std::move(path), std::move(query), {});
        co_return co_await routes::not_found(rq);
    }
    rq.set_route(node->route_template, std::move(path), std::move(query), std::move(params));

    const Route* route = nullptr;
    for (const Route* r : node->routes) {
        if (r->method == rq.method()) route = r;
    }
    // Only when no row names HEAD itself; the session later leaves out the body.
    if (!route && rq.method() == Method::head) {
        for (const Route* r : node->routes) {
            if (r->method == Method::get) route = r;
        }
    }
    // front() exists because walk returns only nodes that have routes.
    const bool open = node->routes.front()->is_public();

    if (!route) {
        if (open) co_return method_not_allowed(node->routes);
        co_return co_await guarded_trip(*node->refusal, rq);
    }

    rq.set_row(route);
    // The session also uses this limit when it reads past a body that no handler asked for.
    rq.set_body_limit(route->body_limit);
    // Matched by address, so the row's own handler is not run; a HEAD that fell back to this row
    // lands here too.
    if (route == document_row_) co_return make_response(Status::ok, *document_, "application/json");
    if (route->is_public()) co_return co_await run_public(*route, rq);
    co_return co_await guarded_trip(*route, rq);
}

namespace routes {

Task<Response> not_found(Request&) { co_return ApiError::not_found("No such endpoint").to_response(); }

}  // namespace routes

}  // namespace tavlo::hub
