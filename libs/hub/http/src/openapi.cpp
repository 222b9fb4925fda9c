/*
 * Turns the hub's route table into an OpenAPI 3.1 document and then into text. spec_json calls
 * document, which takes each row that has an operation, lets with_layers add what the shared
 * layers require and refuse, and renders the result with operation_json. One SchemaRegistry is
 * passed through all of this and schema functions may add to it while an operation is rendered, so
 * the components can be written only after the last path. The JSON type keeps insertion order, so
 * the order of assignments in the code is the order of keys in the output.
 */
#include "tavlo/hub/openapi.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "tavlo/core/inventory.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/core/validation.hpp"
#include "tavlo/hub/route.hpp"
#include "tavlo/net/api.hpp"

#ifndef TAVLO_OPENAPI_CONTACT
// A build may define its own contact name; this one applies just when none is given.
#define TAVLO_OPENAPI_CONTACT "tavlo"
#endif

namespace tavlo::hub::openapi {

namespace {

using Ordered = nlohmann::ordered_json;

// Schemas come from the record machinery with sorted keys; they keep that order.
Ordered ordered(const nlohmann::json& value) { return Ordered::parse(value.dump()); }

// Runs once at the start of document and again whenever an error_body schema is rendered, so the
// registry is handed the same two names many times, with the same content each time.
void register_error_body(core::json::SchemaRegistry& reg) {
    reg.append("ErrorBody",
               nlohmann::json{
                   {"type", "object"},
                   {"description",
                    "The body of every error response. For documentation only: answers are built by the "
                    "conversion of an `ApiError` into a response."},
                   {"properties", {{"error", {{"$ref", core::json::schema_ref("ErrorDetail")}}}}},
                   {"required", nlohmann::json::array({"error"})},
               });
    reg.append("ErrorDetail",
               nlohmann::json{
                   {"type", "object"},
                   {"properties",
                    {{"code",
                      {{"type", "string"},
                       {"description", "Stable machine-readable code, e.g. `idempotency_key_reused`."}}},
                     {"message",
                      {{"type", "string"},
                       {"description", "Human-readable explanation (English; the UI translates by `code`)."}}},
                     {"details", nlohmann::json::object()}}},
                   {"required", nlohmann::json::array({"code", "message"})},
               });
}

std::string_view in_text(In in) {
    switch (in) {
        case In::path: return "path";
        case In::query: return "query";
        case In::header: return "header";
    }
    // Reached only by a value outside the three cases above.
    return "query";
}

// Gives an object with one key, the media type, so that operation_json can merge several of them
// into one `content`. Calling the schema function may register components in reg. Content without
// a schema still gets its media type, with an empty object as the value.
Ordered content_json(const Content& c, core::json::SchemaRegistry& reg) {
    Ordered media = Ordered::object();
    if (c.schema) media["schema"] = ordered(c.schema(reg));
    Ordered out = Ordered::object();
    out[c.media_type] = std::move(media);
    return out;
}

// The placeholders of a template, in order.
std::vector<std::string> placeholders(std::string_view path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // For "/orders/{id}" the brace is found at 8 and its partner at 11, so the name is the 2
    // characters from 9, and the search goes on at 12. An opening brace that is never closed ends
    // the scan, and the names found so far are kept.
    while ((at = path.find('{', at)) != std::string_view::npos) {
        const auto end = path.find('}', at);
        if (end == std::string_view::npos) break;
        out.emplace_back(path.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// Decides the order of methods within a path, since document looks up its operations by walking
// this table. An operation whose method had no row here would be left out of the output.
constexpr std::array<std::pair<Method, std::string_view>, 8> kPathItemOrder{{
    {Method::get, "get"},
    {Method::put, "put"},
    {Method::post, "post"},
    {Method::delete_, "delete"},
    {Method::options, "options"},
    {Method::head, "head"},
    {Method::patch, "patch"},
    {Method::trace, "trace"},
}};

bool is_key_header(const Param& p) {
    // 15 is the length of "idempotency-key". The check has to come first because std::equal gets
    // no end for the second range and would read past the literal for a longer name.
    if (p.in != In::header || p.name.size() != 15) return false;
    // Only the parameter's side is lowered, as the literal is already in lower case. The cast is
    // needed because std::tolower is undefined for a negative char.
    return std::equal(p.name.begin(), p.name.end(), "idempotency-key",
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

// The registry is ignored: the schema is written out in place wherever it is used and gets no
// entry under components.
SchemaFn inline_schema(nlohmann::json schema) {
    return [schema = std::move(schema)](core::json::SchemaRegistry&) { return schema; };
}

// Registration waits until the schema is rendered, because only then is the registry known. This
// way the component that `$ref` points to is in the same registry as the operation using it.
SchemaFn error_body() {
    return [](core::json::SchemaRegistry& reg) {
        register_error_body(reg);
        return nlohmann::json{{"$ref", core::json::schema_ref("ErrorBody")}};
    };
}

// With no Content the reply is rendered with a description alone and no `content` key.
Reply empty(int status, std::string description) { return Reply{status, std::move(description), std::nullopt}; }

Reply error(int status, std::string description) {
    return Reply{status, std::move(description), Content{"application/json", error_body()}};
}

Param query(std::string name, std::string description, SchemaFn schema, bool required) {
    return Param{std::move(name), In::query, std::move(description), required, std::move(schema)};
}

// The empty schema function makes operation_json describe the value as a plain string.
Param header(std::string name, std::string description, bool required) {
    return Param{std::move(name), In::header, std::move(description), required, {}};
}

Param optional_header(std::string name, std::string description) {
    return Param{std::move(name), In::header, std::move(description), false, {}};
}

// Optional parts are left out when empty instead of being written as empty values. The path is
// passed separately because its template, not the operation, decides which path parameters exist.
// Schema functions called on the way may add to reg.
Ordered operation_json(const Operation& op, std::string_view path, core::json::SchemaRegistry& reg) {
    Ordered o = Ordered::object();
    o["tags"] = Ordered::array({op.tag});
    if (!op.summary.empty()) o["summary"] = op.summary;
    o["operationId"] = op.id;

    Ordered params = Ordered::array();
    const auto names = placeholders(path);
    // A path Param of the operation only lends its placeholder a description.
    const auto described = [&](const std::string& name) -> const Param* {
        for (const auto& param : op.params)
            if (param.in == In::path && param.name == name) return &param;
        return nullptr;
    };
    // Every placeholder is listed as a required string, even if the operation says nothing about
    // it. From a matching path Param only the description is taken; its schema and its required
    // flag are not read.
    for (const auto& name : names) {
        Ordered p = Ordered::object();
        p["name"] = name;
        p["in"] = "path";
        if (const Param* d = described(name); d && !d->description.empty()) p["description"] = d->description;
        p["required"] = true;
        p["schema"] = Ordered{{"type", "string"}};
        params.push_back(std::move(p));
    }
    for (const auto& param : op.params) {
        // Placeholders were written by the loop above, and a second entry with the same name and
        // place would be invalid OpenAPI.
        if (param.in == In::path && std::find(names.begin(), names.end(), param.name) != names.end()) continue;
        Ordered p = Ordered::object();
        p["name"] = param.name;
        p["in"] = in_text(param.in);
        if (!param.description.empty()) p["description"] = param.description;
        // OpenAPI demands `required: true` for a path parameter, so the Param's own flag cannot
        // switch it off.
        p["required"] = param.required || param.in == In::path;
        p["schema"] = param.schema ? ordered(param.schema(reg)) : Ordered{{"type", "string"}};
        params.push_back(std::move(p));
    }
    if (!params.empty()) o["parameters"] = std::move(params);

    if (op.request) {
        Ordered body = Ordered::object();
        if (!op.request_description.empty()) body["description"] = op.request_description;
        body["content"] = content_json(*op.request, reg);
        if (op.request_required) body["required"] = true;
        o["requestBody"] = std::move(body);
    }

    // Sorts the replies by status, whatever order they were listed in; three-digit codes sort the
    // same as text and as numbers. The pointers refer into op.responses, which stays unchanged
    // while the map lives.
    std::map<std::string, const Reply*> replies;
    for (const auto& r : op.responses) {
        // A JSON object holds one entry per status, so a second reply would be lost without a
        // trace. Such a table is a programming mistake and stops the process.
        if (!replies.emplace(std::to_string(r.status), &r).second) {
            std::fprintf(stderr, "operation %s lists status %d twice\n", op.id.c_str(), r.status);
            std::abort();
        }
    }
    Ordered responses = Ordered::object();
    for (const auto& [status, r] : replies) {
        Ordered entry = Ordered::object();
        entry["description"] = r->description;
        if (r->content) entry["content"] = content_json(*r->content, reg);
        // Adds further media types beside the main one. update replaces an entry with the same
        // key, so a repeated media type keeps the later schema.
        for (const Content& c : r->also) entry["content"].update(content_json(c, reg));
        responses[status] = std::move(entry);
    }
    o["responses"] = std::move(responses);

    if (!op.security.empty()) {
        Ordered security = Ordered::array();
        // Alternatives are joined by "or", the schemes inside one by "and". For example {{a, b},
        // {c}} becomes [{"a": [], "b": []}, {"c": []}]: either a and b together, or c alone. The
        // inner arrays would name scopes, and none are used.
        for (const auto& alternative : op.security) {
            Ordered req = Ordered::object();
            for (const auto& scheme : alternative) req[scheme] = Ordered::array();
            security.push_back(std::move(req));
        }
        o["security"] = std::move(security);
    }
    return o;
}

// What the layers in front of a protected route do, said on its operation:
// the key that a keyed POST needs (or that a row takes when one is sent),
// the order's version of a row with that rule (If-Match, 412), and each
// layer's refusals as one ErrorBody answer per status (the route's own
// entry for a status stays).
Operation with_layers(const Route& route) {
    // Works on a copy, so the table's own operation stays as declared. The route must have an
    // operation; document skips the rows without one before calling this.
    Operation op = *route.operation;
    if (route.is_public()) return op;
    // `keyed` has an effect on POST only: a route of another method marked that way gets neither
    // the header nor the key's refusals. With `keyed_when_sent` the header is described for any
    // method, but as optional.
    const bool required = route.method == Method::post && route.idempotency == Idempotency::keyed;
    const bool keyed = required || route.idempotency == Idempotency::keyed_when_sent;
    if (keyed) {
        std::string description =
            "1 to 128 characters, each visible ASCII or a tab. A retry with the same key and request gets the first "
            "answer (with `Idempotent-Replayed: true`).";
        if (!required)
            description = "Optional: a resend with the same key and request gets the first answer (with "
                          "`Idempotent-Replayed: true`) instead of running again. 1 to 128 characters, each visible "
                          "ASCII or a tab.";
        // A description given by the operation wins over the general text. It has to be read
        // before the erase below removes the parameter that carries it.
        for (const Param& p : op.params)
            if (is_key_header(p) && !p.description.empty()) description = p.description;
        // Removing the operation's own key headers first leaves exactly one, at the front, with
        // the required flag and length limits set here.
        std::erase_if(op.params, is_key_header);
        op.params.insert(op.params.begin(),
                         Param{"Idempotency-Key", In::header, std::move(description), required,
                               inline_schema({{"type", "string"}, {"minLength", 1}, {"maxLength", 128}})});
    }
    if (route.version == Version::order)
        op.params.push_back(header("If-Match", "The order's `ETag` this change was made on; without it the change "
                                               "is made on the order as it stands"));
    // Gathers the codes per status, as several layers can answer with the same one. A keyed route
    // with a request body ends up with "`missing_idempotency_key`, `invalid_json`" for 400. The
    // map also makes the added replies come in order of status.
    std::map<int, std::vector<std::string>> layers;
    layers[401].push_back("`unauthorized` (device token), `staff_session_required` (staff session)");
    layers[403].push_back("`forbidden` (the device's kind or the staff member's permission)");
    if (keyed) {
        layers[400].push_back("`missing_idempotency_key`");
        layers[409].push_back("`request_in_progress`");
        layers[413].push_back("`payload_too_large`");
        layers[422].push_back("`idempotency_key_reused`");
    }
    if (op.request) {
        layers[400].push_back("`invalid_json`");
        layers[415].push_back("`unsupported_media_type`");
        layers[422].push_back("`invalid_body`, `validation_failed`");
    }
    if (route.version == Version::order)
        layers[412].push_back("`order_changed`: the order changed since the `If-Match` version; `details.order` is "
                              "the order as it stands, and nothing was written");
    for (auto& [status, codes] : layers) {
        const bool listed = std::any_of(op.responses.begin(), op.responses.end(),
                                        [&status = status](const Reply& r) { return r.status == status; });
        if (listed) continue;
        std::string text;
        for (const auto& c : codes) text += (text.empty() ? "" : ", ") + c;
        op.responses.push_back(error(status, std::move(text)));
    }
    // A query string the request layer cannot read is refused before the
    // step in plain text, not with the error body.
    if (std::any_of(op.params.begin(), op.params.end(), [](const Param& p) { return p.in == In::query; })) {
        // Has to follow the loop above, which may have added the 400 that is looked for here.
        // Adding a second reply for 400 instead would make operation_json abort.
        auto bad =
            std::find_if(op.responses.begin(), op.responses.end(), [](const Reply& r) { return r.status == 400; });
        const std::string text =
            "a query string that cannot be read: plain text beginning \"Failed to deserialize query string\"";
        Content plain{"text/plain", inline_schema({{"type", "string"}})};
        if (bad == op.responses.end()) {
            op.responses.push_back(Reply{400, text, std::move(plain)});
        } else {
            bad->description = bad->description.empty() ? text : bad->description + "; " + text;
            // The first media type of this 400 stays in place and plain text becomes a further
            // one, so readers see both forms of the answer.
            bad->also.push_back(std::move(plain));
        }
    }
    return op;
}

// Paths are rendered before components for the sake of the registry, and rows without an operation
// do not appear at all.
Ordered document(const RouteTable& table) {
    Ordered doc = Ordered::object();
    doc["openapi"] = "3.1.0";
    Ordered info = Ordered::object();
    info["title"] = "tavlo hub API";
    info["description"] = "Local hub API. Money is integer cents; timestamps are Unix ms. See docs/reference/api.md.";
    info["contact"] = Ordered{{"name", TAVLO_OPENAPI_CONTACT}};
    Ordered license = Ordered::object();
    license["name"] = "UNLICENSED";
    license["identifier"] = "UNLICENSED";
    info["license"] = std::move(license);
    info["version"] = std::string(net::kVersion);
    doc["info"] = std::move(info);
    doc["servers"] = Ordered::array({Ordered{{"url", std::string(kApiPrefix)}}});

    core::json::SchemaRegistry reg;
    // These schemas are registered up front, so they are in the components even if no operation
    // refers to them.
    register_error_body(reg);
    core::json::register_schema<core::validation::FieldError>(reg);
    core::json::register_schema<core::inventory::Shortage>(reg);

    // Rows that share a path are gathered under one path item, and paths come out sorted by text,
    // independent of the table's order. If two rows had the same path and method, the later would
    // replace the earlier.
    std::map<std::string, std::map<Method, Ordered>> paths;
    for (const Route& route : table.rows()) {
        if (!route.operation) continue;
        Ordered o = operation_json(with_layers(route), route.path, reg);
        // Public: said so, rather than left to a default.
        if (route.is_public()) o["security"] = Ordered::array();
        paths[route.path][route.method] = std::move(o);
    }
    Ordered paths_json = Ordered::object();
    for (auto& [path, methods] : paths) {
        Ordered item = Ordered::object();
        for (const auto& [method, name] : kPathItemOrder) {
            if (auto it = methods.find(method); it != methods.end()) item[std::string(name)] = std::move(it->second);
        }
        paths_json[path] = std::move(item);
    }
    doc["paths"] = std::move(paths_json);

    Ordered components = Ordered::object();
    // Read only now, because the loop over the routes is what fills the registry.
    components["schemas"] = ordered(reg.components());
    // The keys set here are the names that an operation's `security` entries have to use, or the
    // document refers to a scheme it does not define.
    Ordered schemes = Ordered::object();
    schemes["device_token"] = Ordered{{"type", "http"}, {"scheme", "bearer"}};
    Ordered staff = Ordered::object();
    staff["type"] = "apiKey";
    staff["in"] = "header";
    staff["name"] = "X-Staff-Session";
    schemes["staff_session"] = std::move(staff);
    components["securitySchemes"] = std::move(schemes);
    doc["components"] = std::move(components);
    return doc;
}

// Gives the document with two-space indentation and a final newline. The strict handler throws on
// text that is not valid UTF-8, and the conversion in ordered() can throw likewise. Both end the
// process, so a caller never receives a partial document.
std::string spec_json(const RouteTable& table) {
    std::string out;
    try {
        out = document(table).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const std::exception&) {
        std::fputs("OpenAPI document serializes\n", stderr);
        std::abort();
    }
    out += '\n';
    return out;
}

}  // namespace tavlo::hub::openapi
