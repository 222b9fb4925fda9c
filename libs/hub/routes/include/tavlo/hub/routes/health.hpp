/*
 * Couples the health answer's data with its JSON form: the `get` handler's answer has the shape of
 * `Health`, and `describe` ties each member to its key on the wire.
 */
#pragma once

// GET /health: that this is a hub, which one, and how far its event log has come.

#include <cstdint>
#include <optional>
#include <string>

#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::hub::routes::health {

inline constexpr std::string_view kVersion = net::kVersion;

struct Health {
    std::string status = "ok";
    // Braces are needed: `std::string` converts from a `string_view` only explicitly, so `=
    // kVersion` would not compile.
    std::string version{kVersion};
    std::uint32_t api = 1;
    // A client that has seen 120 while this says 125 is behind.
    std::int64_t seq = 0;
    std::string hub_id;
    std::optional<std::string> name;
    std::optional<std::string> fingerprint;
};

constexpr auto describe(core::json::Tag<Health>) {
    namespace json = core::json;
    // The quoted keys are what clients see; renaming a member such as `hub_id` is harmless,
    // changing "hubId" is not.
    return json::record<Health>(
        "Health", json::field("status", &Health::status), json::field("version", &Health::version),
        json::field("api", &Health::api),
        json::field("seq", &Health::seq)
            .description("Latest event sequence number; lets clients see whether they're behind."),
        json::field("hubId", &Health::hub_id).description("This hub's stable id (also advertised over mDNS)."),
        json::field("name", &Health::name).description("The restaurant's name, once set up."),
        json::field("fingerprint", &Health::fingerprint)
            .description("SHA-256 of the LAN TLS certificate; `None` when the hub is local-only."));
}

// `rq` is held by reference, so it must outlive the task.
Task<Response> get(Request& rq);

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::health

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_HEALTH_RECORDS(X) \
    X(tavlo::hub::routes::health::Health)
TAVLO_HUB_ROUTES_HEALTH_RECORDS(TAVLO_JSON_EXTERN)
