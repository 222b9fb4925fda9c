#pragma once

// The OpenAPI 3.1 document of the API, built from the operations that the
// route rows carry and from the records' own schemas.
//
// A row's operation names its id, tag, summary, extra parameters, request
// body, responses and security; the path parameters come from the row's
// template, so a template writes each placeholder under the name the
// document shows ("/orders/{id}/items/{itemId}/void"); a Param with In::path
// and a placeholder's name only lends that parameter its description. For
// example:
//
//   openapi::Operation{
//       .id = "createIngredient",
//       .tag = "inventory",
//       .request = openapi::body<core::inventory::IngredientInput>(),
//       .responses = {openapi::reply<core::inventory::Ingredient>(201),
//                     openapi::error(422)},
//   }
//
// Every schema a reply, body or parameter refers to is registered under its
// record's name with the schemas it refers to in turn.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/hub/http.hpp"

namespace tavlo::hub {
class RouteTable;
}

namespace tavlo::hub::openapi {

// Makes the inline schema of a value and registers the components it needs.
using SchemaFn = std::function<nlohmann::json(core::json::SchemaRegistry&)>;

// The schema of T: a reference for records and enumerations.
template <class T>
SchemaFn schema() {
    return [](core::json::SchemaRegistry& reg) { return core::json::schema_of<T>(reg); };
}
// An array of T.
template <class T>
SchemaFn array_of() {
    return [](core::json::SchemaRegistry& reg) {
        return nlohmann::json{{"type", "array"}, {"items", core::json::schema_of<T>(reg)}};
    };
}
// A schema written out (for bytes, text and the like), registering nothing.
SchemaFn inline_schema(nlohmann::json schema);

// The ErrorBody reference (registers ErrorBody and ErrorDetail).
SchemaFn error_body();

// A body or response content: one media type and its schema.
struct Content {
    std::string media_type = "application/json";
    SchemaFn schema{};
};

enum class In { path, query, header };

struct Param {
    std::string name{};
    In in = In::query;
    std::string description{};
    bool required = false;
    SchemaFn schema{};  // a string when none is given
};

struct Reply {
    int status = 200;
    std::string description{};
    std::optional<Content> content{};
    // Other media types the same status may come in (a plain-text refusal).
    std::vector<Content> also{};
};

// One alternative of an operation's security: schemes that must all be present.
using SecurityAlternative = std::vector<std::string>;
using Security = std::vector<SecurityAlternative>;

// No security member at all: a public operation.
inline const Security kPublic{};
// The hub window's or a device's token alone.
inline const Security kDevice{{"device_token"}};
// A device token and a signed-in staff member: most operations.
inline const Security kStaff{{"device_token", "staff_session"}};
// A device alone, or with a signed-in staff member.
inline const Security kDeviceOrStaff{{"device_token"}, {"device_token", "staff_session"}};

struct Operation {
    std::string id{};       // camelCase, unique
    std::string tag{};
    std::string summary{};  // the whole documentation text; may hold line breaks
    std::vector<Param> params{};  // after the path parameters
    std::optional<Content> request{};
    std::string request_description{};  // the body's own text, when it needs one
    bool request_required = true;        // false for a body the client may leave out
    std::vector<Reply> responses{};
    Security security = kStaff;
};

// ---------------------------------------------------------------- builders

// A success answer with a T (a record, an enumeration, or a list type).
template <class T>
Reply reply(int status = 200, std::string description = {}) {
    return Reply{status, std::move(description), Content{"application/json", schema<T>()}};
}
// A success answer with an array of T.
template <class T>
Reply reply_array(int status = 200, std::string description = {}) {
    return Reply{status, std::move(description), Content{"application/json", array_of<T>()}};
}
// An answer without content (204, 304).
Reply empty(int status = 204, std::string description = {});
// An error answer: ErrorBody, with the codes it can carry as description.
Reply error(int status, std::string description = {});

// The JSON request body, a T.
template <class T>
Content body() {
    return Content{"application/json", schema<T>()};
}

Param query(std::string name, std::string description = {}, SchemaFn schema = {}, bool required = false);
Param header(std::string name, std::string description = {}, bool required = false);
// A header that may be left out: a string when it is sent (a header is never null).
Param optional_header(std::string name, std::string description = {});

// ---------------------------------------------------------------- the document

// The document as a value: frame, paths of every documented row, the
// explicit and referred schemas, the security schemes.
nlohmann::ordered_json document(const RouteTable& table);
// document() as text: two spaces per level, one member per line, then one
// line feed. Built anew on every call. The hub's own document (of
// routes::table()) is in tavlo/hub/routes.hpp.
std::string spec_json(const RouteTable& table);

// The operation's JSON under a path and method; schemas go into reg.
nlohmann::ordered_json operation_json(const Operation& op, std::string_view path, core::json::SchemaRegistry& reg);

}  // namespace tavlo::hub::openapi
