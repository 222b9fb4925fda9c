/*
 * Checks that the hub's generated OpenAPI document is valid, matches its golden file and agrees
 * with the route table. Checker walks a parsed document and collects broken rules as text instead
 * of stopping at the first. The route table is rendered to text for a golden file of its own, and
 * both files are either compared or rewritten, depending on the update mode. Further tests go from
 * rows to operations and count back, so that neither side can hold an operation the other lacks. A
 * small table built by hand goes through the same generator and Checker, and the last test fetches
 * the document over its route.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "hub_fixture.hpp"
#include "tavlo/hub/openapi.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/routes/health.hpp"

namespace tavlo::hub {
namespace {

using Ordered = nlohmann::ordered_json;

// ---------------------------------------------------------------- OpenAPI 3.1 rules

// The rules of OpenAPI 3.1 (and of the JSON Schema 2020-12 keywords the
// document uses) that a generated document can break.
class Checker {
public:
    // Keeps a reference, so the document must outlive the Checker.
    explicit Checker(const Ordered& doc) : doc_(doc) {}

    // Problems pile up in the object, so use a new Checker for each run. Parts read with at() must
    // be there: without info, components or paths it throws, which fails the test. Parts read with
    // value() may be absent and count as empty.
    std::vector<std::string> run() {
        expect(doc_.value("openapi", "") == "3.1.0", "openapi must be 3.1.0");
        const auto& info = doc_.at("info");
        expect(info.contains("title") && info["title"].is_string(), "info.title");
        expect(info.contains("version") && info["version"].is_string(), "info.version");
        if (info.contains("license")) {
            expect(info["license"].contains("name"), "license.name");
            // The two ways of naming a license exclude each other in OpenAPI 3.1.
            expect(!(info["license"].contains("identifier") && info["license"].contains("url")),
                   "license has both identifier and url");
        }
        for (const auto& s : doc_.value("servers", Ordered::array())) expect(s.contains("url"), "server without url");
        const auto& schemes = doc_.at("components").value("securitySchemes", Ordered::object());
        for (const auto& [name, scheme] : schemes.items()) check_scheme(name, scheme);
        // Copied into a variable first: value() returns a temporary, and items() on it would leave
        // the loop with a dangling reference.
        const Ordered schemas = doc_.at("components").value("schemas", Ordered::object());
        for (const auto& [name, schema] : schemas.items()) {
            // regex_match needs the whole name to fit, so a space or a slash anywhere breaks it.
            expect(std::regex_match(name, std::regex(R"([a-zA-Z0-9.\-_]+)")), "component name " + name);
            check_schema(schema, "#/components/schemas/" + name);
        }
        // One set for the whole document, handed to each operation, because an operationId must be
        // unique across paths and not just within one.
        std::set<std::string> ids;
        for (const auto& [path, item] : doc_.at("paths").items()) {
            expect(path.starts_with("/"), "path " + path);
            for (const auto& [method, op] : item.items()) {
                static const std::set<std::string> methods = {"get", "put", "post", "delete",
                                                              "options", "head", "patch", "trace"};
                // Stricter than the standard, which also allows members such as summary or
                // parameters beside the methods. Here they are reported, and counting an item's
                // members as its operations relies on that.
                if (!methods.contains(method)) {
                    problems_.push_back("unknown path item member " + method + " in " + path);
                    continue;
                }
                check_operation(path, method, op, schemes, ids);
            }
        }
        // Runs over the whole document and not just the schemas, so a reference in a response or a
        // request body is resolved too.
        check_refs(doc_, "#");
        return problems_;
    }

private:
    void expect(bool ok, const std::string& what) {
        // Notes the problem and returns, so code after a failed check still runs and has to guard
        // its own access.
        if (!ok) problems_.push_back(what);
    }

    void check_scheme(const std::string& name, const Ordered& s) {
        static const std::set<std::string> types = {"apiKey", "http", "mutualTLS", "oauth2", "openIdConnect"};
        expect(types.contains(s.value("type", "")), "scheme type of " + name);
        // The two types handled here have members of their own: http must name its scheme, and
        // apiKey must say which name it goes by and where it is sent.
        if (s.value("type", "") == "http") expect(s.contains("scheme"), "http scheme without scheme: " + name);
        if (s.value("type", "") == "apiKey") {
            expect(s.contains("name"), "apiKey without name: " + name);
            static const std::set<std::string> ins = {"query", "header", "cookie"};
            expect(ins.contains(s.value("in", "")), "apiKey in: " + name);
        }
    }

    // Calls itself for nested schemas and lengthens `at` on the way, as in
    // "#/components/schemas/Health/properties/x". A $ref isn't followed here, so types that refer
    // to themselves can't loop; check_refs() looks at the targets.
    void check_schema(const Ordered& s, const std::string& at) {
        if (!s.is_object()) {
            // JSON Schema 2020-12 allows plain true and false as schemas; they have no members to
            // check.
            expect(s.is_boolean(), "schema is not an object at " + at);
            return;
        }
        if (s.contains("type")) {
            static const std::set<std::string> types = {"null", "boolean", "object", "array",
                                                        "number", "string", "integer"};
            // Either one name or a list such as ["string","null"], which is how 3.1 writes a value
            // that may be null. insert().second is false for a name already in the set, which is
            // how repeats are found.
            const auto& t = s["type"];
            if (t.is_string()) {
                expect(types.contains(t.get<std::string>()), "type at " + at);
            } else {
                expect(t.is_array() && !t.empty(), "type list at " + at);
                std::set<std::string> seen;
                for (const auto& x : t) {
                    expect(x.is_string() && types.contains(x.get<std::string>()), "type list entry at " + at);
                    if (x.is_string()) expect(seen.insert(x.get<std::string>()).second, "repeated type at " + at);
                }
            }
        }
        if (s.contains("required")) {
            expect(s["required"].is_array(), "required at " + at);
            std::set<std::string> seen;
            for (const auto& r : s["required"]) {
                // The insert runs for strings alone, since && stops before it; an entry of another
                // type is reported once and not converted.
                expect(r.is_string() && seen.insert(r.get<std::string>()).second, "required entry at " + at);
                if (r.is_string() && s.contains("properties")) {
                    // JSON Schema itself would allow this. It is reported because a required key
                    // that isn't described usually means the two lists have drifted apart.
                    expect(s["properties"].contains(r.get<std::string>()), "required key without property at " + at);
                }
            }
        }
        if (s.contains("enum")) expect(s["enum"].is_array() && !s["enum"].empty(), "enum at " + at);
        if (s.contains("properties")) {
            expect(s["properties"].is_object(), "properties at " + at);
            for (const auto& [k, v] : s["properties"].items()) check_schema(v, at + "/properties/" + k);
        }
        if (s.contains("items")) check_schema(s["items"], at + "/items");
        // The keyword may also be true or false, which needs no further look.
        if (s.contains("additionalProperties") && s["additionalProperties"].is_object()) {
            check_schema(s["additionalProperties"], at + "/additionalProperties");
        }
        for (const char* list : {"oneOf", "anyOf", "allOf"}) {
            if (!s.contains(list)) continue;
            expect(s[list].is_array() && !s[list].empty(), std::string(list) + " at " + at);
            // The branches share one `at` without an index, so a message names the list but not
            // which branch is at fault.
            for (const auto& x : s[list]) check_schema(x, at + "/" + list);
        }
        for (const char* num : {"minimum", "maximum", "minLength", "maxLength", "minItems", "maxItems"}) {
            if (s.contains(num)) expect(s[num].is_number(), std::string(num) + " at " + at);
        }
    }

    void check_content(const Ordered& content, const std::string& at) {
        expect(content.is_object(), "content at " + at);
        for (const auto& [media, m] : content.items()) {
            // A media type has the form type/subtype, as in application/json; a bare word is
            // reported.
            expect(media.find('/') != std::string::npos, "media type " + media + " at " + at);
            if (m.contains("schema")) check_schema(m["schema"], at + "/" + media);
        }
    }

    void check_operation(const std::string& path, const std::string& method, const Ordered& op,
                         const Ordered& schemes, std::set<std::string>& ids) {
        // Method and template together, as in "post /kitchen/{id}/items/{itemId}", so that a
        // message can be traced to its row.
        const std::string at = method + " " + path;
        const std::string id = op.value("operationId", "");
        expect(!id.empty(), "operationId of " + at);
        // A missing id is an empty string and goes into the set as well, so from the second one on
        // it is reported both as missing and as a duplicate.
        expect(ids.insert(id).second, "duplicate operationId " + id);
        expect(op.contains("tags") && op["tags"].is_array(), "tags of " + at);
        std::set<std::string> placeholders;
        static const std::regex placeholder(R"(\{([^}]+)\})");
        for (std::sregex_iterator it(path.begin(), path.end(), placeholder), end; it != end; ++it) {
            // Group 1 is the name without its braces: "/kitchen/{id}/items/{itemId}" gives id and
            // itemId.
            placeholders.insert((*it)[1]);
        }
        std::set<std::pair<std::string, std::string>> seen;
        std::set<std::string> path_params;
        for (const auto& p : op.value("parameters", Ordered::array())) {
            static const std::set<std::string> ins = {"query", "header", "path", "cookie"};
            const std::string in = p.value("in", "");
            expect(ins.contains(in), "parameter in of " + at);
            expect(p.contains("name") && p.contains("schema"), "parameter of " + at);
            // Name and place together must be unique, so the same name may appear once in the
            // query and once as a header.
            expect(seen.emplace(p.value("name", ""), in).second, "repeated parameter in " + at);
            if (in == "path") {
                // The default is false, so a path parameter that leaves `required` out is reported
                // too: a path can't be formed without its values.
                expect(p.value("required", false), "path parameter not required in " + at);
                path_params.insert(p.value("name", ""));
            }
            if (p.contains("schema")) check_schema(p["schema"], at + " parameter");
        }
        // Comparing the sets catches both directions: a placeholder nobody described and a
        // described parameter the template doesn't have.
        expect(path_params == placeholders, "path parameters do not match the template of " + at);
        if (op.contains("requestBody")) {
            expect(op["requestBody"].contains("content"), "requestBody without content in " + at);
            check_content(op["requestBody"]["content"], at + " requestBody");
        }
        expect(op.contains("responses") && op["responses"].is_object() && !op["responses"].empty(),
               "responses of " + at);
        // A copy for the same reason as the schemas in run(): items() must not refer to a
        // temporary.
        const Ordered responses = op.value("responses", Ordered::object());
        for (const auto& [status, r] : responses.items()) {
            // Takes a full code from 100 to 599, a range such as 4XX, or the word default.
            expect(std::regex_match(status, std::regex(R"([1-5](\d\d|XX)|default)")), "status " + status + " of " + at);
            expect(r.contains("description") && r["description"].is_string(), "response description in " + at);
            if (r.contains("content")) check_content(r["content"], at + " " + status);
        }
        if (op.contains("security")) {
            // Each entry is one alternative, and the names within it are needed together. An empty
            // list, as public operations have, runs no round and passes.
            for (const auto& req : op["security"]) {
                for (const auto& [name, scopes] : req.items()) {
                    expect(schemes.contains(name), "unknown security scheme " + name + " in " + at);
                    expect(scopes.is_array(), "security scopes in " + at);
                }
            }
        }
    }

    void check_refs(const Ordered& v, const std::string& at) {
        if (v.is_object()) {
            if (v.contains("$ref")) {
                const std::string ref = v["$ref"];
                const std::string prefix = "#/components/schemas/";
                // Only references into the document's own schemas count as resolved:
                // "#/components/schemas/Health" must find "Health". The substr() is reached after
                // the prefix has matched, so the text is long enough.
                expect(ref.starts_with(prefix) && doc_["components"]["schemas"].contains(ref.substr(prefix.size())),
                       "unresolved $ref " + ref + " at " + at);
            }
            for (const auto& [k, x] : v.items()) check_refs(x, at + "/" + k);
        } else if (v.is_array()) {
            for (const auto& x : v) check_refs(x, at + "/[]");
        }
    }

    const Ordered& doc_;
    std::vector<std::string> problems_;
};

// ---------------------------------------------------------------- the route listing

std::string scopes_text(unsigned s) {
    // The order of names is fixed whatever bits are set: both give "kds,table", one gives its name
    // alone, and none gives "-" so that the column is never empty.
    std::string out;
    if (s & scope::kds) out += "kds";
    if (s & scope::table) out += out.empty() ? "table" : ",table";
    return out.empty() ? "-" : out;
}

// One line per row: method, template, access, scopes, body limit, operation and tag.
std::string listing(const RouteTable& table) {
    // Rows are gathered first because the heading needs counts that are known after the loop.
    // Handlers and paths are counted apart: a GET and a DELETE on one path are two handlers but
    // one path.
    std::string rows;
    std::set<std::string> protected_paths;
    std::size_t protected_rows = 0;
    std::size_t documented = 0;
    for (const Route& r : table.rows()) {
        const bool open = r.is_public();
        if (!open) {
            ++protected_rows;
            protected_paths.insert(r.path);
        }
        if (r.operation) ++documented;
        // Rows keep the order of the table, so moving one changes the golden file even if nothing
        // else did. The dashes keep the number of columns equal for rows without an operation.
        rows += fmt::format("{} {} {} {} {} {} {}\n", std::string(to_string(r.method)), r.path,
                            open ? "public" : "protected", scopes_text(r.scopes), r.body_limit,
                            r.operation ? r.operation->id : "-", r.operation ? r.operation->tag : "-");
    }
    return fmt::format("# {} protected handlers on {} paths; {} operations\n", protected_rows,
                       protected_paths.size(), documented) +
           rows;
}

void check_golden(const std::string& name, const std::string& actual) {
    // In update mode the file is written and nothing is compared, so the test passes with whatever
    // was generated; the change has to be judged in the diff.
    if (testing::updating_golden()) {
        testing::write_test_file(name, actual);
        return;
    }
    EXPECT_EQ(testing::read_test_file(name), actual)
        << name << " is out of date; see libs/hub/tests/README.md to regenerate it";
}

TEST(OpenApi, MatchesTheGoldenFile) { check_golden("openapi.json", openapi::spec_json()); }

TEST(OpenApi, RowsMatchTheGoldenListing) { check_golden("routes.txt", listing(routes::table())); }

TEST(OpenApi, TheRouteTableIsComplete) {
    std::size_t open = 0;
    std::size_t closed = 0;
    std::set<std::string> paths;
    std::set<std::string> tags;
    std::size_t documented = 0;
    const RouteTable table = routes::table();
    for (const Route& r : table.rows()) {
        if (r.is_public()) {
            ++open;
        } else {
            ++closed;
            paths.insert(r.path);
        }
        if (r.operation) {
            ++documented;
            tags.insert(std::string(r.operation->tag));
        }
    }
    // The numbers hang together: 4 + 125 = 129 rows, of which 127 are documented, so two aren't.
    // Those two are public, which leaves two documented public rows beside the 125 protected ones.
    // A new route has to change these numbers as well as the golden files.
    EXPECT_EQ(open, 4u);
    EXPECT_EQ(closed, 125u);
    // Counts protected paths alone; the public ones never enter the set.
    EXPECT_EQ(paths.size(), 94u);
    EXPECT_EQ(documented, 127u);
    EXPECT_EQ(tags.size(), 19u);
}

TEST(OpenApi, IsValidOpenApi31) {
    const auto doc = Ordered::parse(openapi::spec_json());
    const auto problems = Checker(doc).run();
    // Prints the whole list, one problem a line, so a broken document can be mended in one go.
    EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

TEST(OpenApi, RowsAndOperationsStayInStep) {
    const RouteTable table = routes::table();
    const auto doc = Ordered::parse(openapi::spec_json());
    // Filled across rows to catch an id used twice in the table itself, before the document is
    // looked at.
    std::set<std::string> ids;
    std::size_t documented = 0;
    for (const Route& r : table.rows()) {
        const std::string method(to_string(r.method));
        SCOPED_TRACE(method + " " + r.path);
        if (!r.operation) {
            // Only the document itself and the WebSocket are served undocumented.
            EXPECT_TRUE(r.path == "/openapi.json" || r.path == "/ws");
            EXPECT_TRUE(r.is_public());
            continue;
        }
        ++documented;
        EXPECT_TRUE(ids.insert(r.operation->id).second) << "operation id used twice";
        EXPECT_FALSE(r.operation->tag.empty());
        std::string lower = method;
        // The document's keys are lower-case methods. The cast matters because tolower() is
        // undefined for negative values, which a plain char can hold.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // These must be ASSERTs: `doc` is const, and reading a missing key from a const json is
        // undefined.
        ASSERT_TRUE(doc["paths"].contains(r.path));
        ASSERT_TRUE(doc["paths"][r.path].contains(lower));
        EXPECT_EQ(doc["paths"][r.path][lower]["operationId"], r.operation->id);
        // Public operations carry no security; every protected one needs the device token.
        const bool open = r.is_public();
        EXPECT_EQ(r.operation->security.empty(), open);
        // Each alternative is checked on its own, since a single one without device_token would
        // let a client believe that it can do without.
        for (const auto& alternative : r.operation->security) {
            EXPECT_NE(std::find(alternative.begin(), alternative.end(), "device_token"), alternative.end());
        }
    }
    std::size_t in_document = 0;
    // The way back. Each row has found its operation, so an equal count rules out extra ones. It
    // also catches two rows with the same path and method, which would share one entry and make
    // the document smaller.
    for (const auto& [path, item] : doc["paths"].items()) in_document += item.size();
    EXPECT_EQ(in_document, documented) << "an operation without its row";
}

// A client made from the document alone sends what the hub requires and
// expects what the layers in front of every protected route answer.
TEST(OpenApi, TheDocumentSaysWhatTheLayersDo) {
    const RouteTable table = routes::table();
    const auto doc = Ordered::parse(openapi::spec_json());
    const Ordered error_body = Ordered{{"$ref", "#/components/schemas/ErrorBody"}};
    for (const Route& r : table.rows()) {
        if (!r.operation) continue;
        std::string method(to_string(r.method));
        SCOPED_TRACE(method + " " + r.path);
        for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto& op = doc["paths"][r.path][method];
        if (r.is_public()) {
            // The empty list is written out rather than left away, which states plainly that no
            // scheme applies.
            EXPECT_EQ(op["security"], Ordered::array());
            continue;
        }
        // Both refusals can come before the handler runs, so each protected operation must
        // describe them, with the shared error body.
        for (const char* status : {"401", "403"}) {
            ASSERT_TRUE(op["responses"].contains(status)) << status;
            EXPECT_EQ(op["responses"][status]["content"]["application/json"]["schema"], error_body) << status;
        }
        // A body can be refused for its content, so an operation that takes one must list 422.
        if (op.contains("requestBody")) {
            EXPECT_TRUE(op["responses"].contains("422"));
        }
        // Counts the key parameters, so that one added by the layer and one listed by hand can't
        // both end up in the document.
        int keys = 0;
        bool required = false;
        for (const auto& p : op.value("parameters", Ordered::array())) {
            std::string name = p["name"];
            // Header names don't depend on case, so the spelling in the document must not decide
            // whether the key is found.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name != "idempotency-key") continue;
            ++keys;
            required = p["required"];
            if (required) {
                EXPECT_EQ(p["schema"]["maxLength"], 128);
            }
        }
        // A key is demanded of POST alone: a row of another method must not require one, even if
        // its idempotency says keyed.
        const bool keyed = r.method == Method::post && r.idempotency == Idempotency::keyed;
        // An exempt POST may take a key of its own choice, never a required one.
        EXPECT_EQ(required, keyed);
        // A key taken when sent is documented once, optional, with the layer's refusals.
        if (keyed || r.idempotency == Idempotency::keyed_when_sent) {
            EXPECT_EQ(keys, 1);
            EXPECT_TRUE(op["responses"].contains("400"));
            EXPECT_TRUE(op["responses"].contains("409"));
        }
    }
}

TEST(OpenApi, FrameAndRendering) {
    const std::string text = openapi::spec_json();
    // Rendered twice and compared: without the same bytes each time, neither the golden file nor
    // the comparison with the served body would hold.
    EXPECT_EQ(text, openapi::spec_json());
    // Guards the next line, where size() - 2 would wrap around on a shorter text.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    const auto doc = Ordered::parse(text);
    std::vector<std::string> top;
    for (const auto& [k, v] : doc.items()) top.push_back(k);
    // Ordered keeps the keys as written, so this pins their order and not just their presence.
    EXPECT_EQ(top, (std::vector<std::string>{"openapi", "info", "servers", "paths", "components"}));
    EXPECT_EQ(doc["info"]["contact"], (Ordered{{"name", "tavlo"}}));
    // Paths in the document are relative to this base: /openapi.json is fetched as
    // /api/v1/openapi.json.
    EXPECT_EQ(doc["servers"], Ordered::parse(R"([{"url":"/api/v1"}])"));
    std::vector<std::string> components;
    for (const auto& [k, v] : doc["components"].items()) components.push_back(k);
    EXPECT_EQ(components, (std::vector<std::string>{"schemas", "securitySchemes"}));
    for (const char* name : {"ErrorBody", "ErrorDetail", "FieldError", "Shortage", "Health"}) {
        EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
    }
    EXPECT_EQ(doc["paths"]["/health"]["get"]["security"], Ordered::array());
}

// The rows below are turned into a document and never served, so one handler that does nothing is
// enough for the three.
const Handler nothing = own_run([](Request&, store::Db) { return no_content(); });

TEST(OpenApi, OperationsShareAPathAndListTheirAlternatives) {
    RouteTable t;
    // Shares its path with the next row: both must end up as members of one path item, without the
    // second replacing the first.
    t.add({.method = Method::get, .path = "/kitchen", .handler = nothing,
           .operation = openapi::Operation{.id = "board", .tag = "kitchen",
                                           .responses = {openapi::reply<routes::health::Health>()},
                                           .security = openapi::kDeviceOrStaff}});
    t.add({.method = Method::delete_, .path = "/kitchen", .handler = nothing,
           .operation = openapi::Operation{.id = "clear", .tag = "kitchen", .responses = {openapi::empty()}}});
    // The placeholders id and itemId aren't listed in .params; the generator has to take them from
    // the template.
    t.add({.method = Method::post, .path = "/kitchen/{id}/items/{itemId}", .handler = nothing,
           .operation = openapi::Operation{
               .id = "item",
               .tag = "kitchen",
               .summary = "Two lines\nof text.",
               .params = {openapi::header("Idempotency-Key", "Unique per tender")},
               .request = openapi::body<routes::health::Health>(),
               .responses = {openapi::reply_array<routes::health::Health>(201, "made"),
                             openapi::error(409, "`conflict`")},
           }});
    const auto doc = openapi::document(t);
    const auto& board = doc["paths"]["/kitchen"]["get"];
    // The constant gives two alternatives: the device token alone, or the device token together
    // with a staff session.
    EXPECT_EQ(board["security"], Ordered::parse(R"([{"device_token":[]},{"device_token":[],"staff_session":[]}])"));
    EXPECT_EQ(board["tags"], Ordered::parse(R"(["kitchen"])"));
    EXPECT_TRUE(doc["paths"]["/kitchen"].contains("delete"));
    // An empty reply becomes a 204 with no content at all, rather than content with an empty
    // schema.
    EXPECT_FALSE(doc["paths"]["/kitchen"]["delete"]["responses"]["204"].contains("content"));

    const auto& item = doc["paths"]["/kitchen/{id}/items/{itemId}"]["post"];
    EXPECT_EQ(item["summary"], "Two lines\nof text.");
    // Path parameters come first in the order of the template, then the listed header. The row
    // gave just its name and description; required and the length limits of 1 and 128 come from
    // the generator.
    EXPECT_EQ(item["parameters"], Ordered::parse(R"([
        {"name":"id","in":"path","required":true,"schema":{"type":"string"}},
        {"name":"itemId","in":"path","required":true,"schema":{"type":"string"}},
        {"name":"Idempotency-Key","in":"header","description":"Unique per tender","required":true,"schema":{"maxLength":128,"minLength":1,"type":"string"}}])"));
    EXPECT_EQ(item["requestBody"],
              Ordered::parse(R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Health"}}},"required":true})"));
    // The list is written in place and refers to the element's schema, so no separate array type
    // is added to the components.
    EXPECT_EQ(item["responses"]["201"]["content"]["application/json"]["schema"],
              Ordered::parse(R"({"items":{"$ref":"#/components/schemas/Health"},"type":"array"})"));
    // The backticks come through unchanged, and the shared error body is filled in although the
    // row named just a status and a text.
    EXPECT_EQ(item["responses"]["409"],
              Ordered::parse(R"({"description":"`conflict`","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorBody"}}}})"));
    // The references above point to schemas this table never listed, so passing shows that the
    // generator added them itself.
    EXPECT_TRUE(Checker(doc).run().empty());
}

class OpenApiRoute : public testing::HubTest {};

TEST_F(OpenApiRoute, ServesTheDocumentWithoutToken) {
    auto r = raw(Method::get, "/api/v1/openapi.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Compared byte for byte with the generator's text, so what the golden test checks is also
    // what clients get.
    EXPECT_EQ(r.body, openapi::spec_json());
}

}  // namespace
}  // namespace tavlo::hub
