/*
 * Defines the plain data records that carry plugin state out through the API as JSON, and the
 * small request record that carries a switch change in. The records nest by value: a plugin's
 * entry holds its cloud status, which may hold a pending approval and a health report, which in
 * turn holds the refused messages. Each type is paired with a constexpr `describe` overload that
 * names its JSON keys and ties them to members. Nothing here computes or checks a value, so
 * whoever fills a record must keep its members consistent with each other. The macro at the end
 * gathers the same types for the JSON templates.
 */
#pragma once

// Built-in plugins as the interface sees them, and the switch that turns one on or off.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::plugin {

// A connection to the cloud account that waits for the owner's approval in a browser.
struct PendingConnect {
    std::string user_code;
    std::string verify_url;
    std::int64_t expires_at = 0;
    bool operator==(const PendingConnect&) const = default;
};
// `describe` is picked by the type inside `json::Tag`, and argument-dependent lookup finds it
// because that type lives in this namespace. It must follow the complete struct, since it takes
// the addresses of its members.
constexpr auto describe(json::Tag<PendingConnect>) {
    return json::record<PendingConnect>(
        "PendingConnect",
        json::field("userCode", &PendingConnect::user_code)
            .description("Shown here and on the approval page, e.g. `KQVD-4821`."),
        json::field("verifyUrl", &PendingConnect::verify_url)
            .description("Where the owner approves it (opens in the browser)."),
        json::field("expiresAt", &PendingConnect::expires_at));
}

// A message of the cloud that the hub did not take, as staff are told of it.
struct RefusedMessage {
    std::int64_t at = 0;
    // Absent when the message could not be read far enough to learn its order, so code that
    // handles a refusal can't count on having one.
    std::optional<std::string> order_id;
    std::string code;
    std::string message;
    bool operator==(const RefusedMessage&) const = default;
};
constexpr auto describe(json::Tag<RefusedMessage>) {
    return json::record<RefusedMessage>(
               "RefusedMessage", json::field("at", &RefusedMessage::at).description("When it was refused (ms)."),
               json::field("orderId", &RefusedMessage::order_id).description("The pre-order, when that much was read."),
               json::field("code", &RefusedMessage::code)
                   .description("`unreadable`, `too_many_lines`, `quantity_out_of_range`, `text_too_long`, "
                                "`control_character`, `total_out_of_range`, `cancelled_before`."),
               json::field("message", &RefusedMessage::message).description("Why, in words (English)."))
        .description("A message of the cloud that the hub did not take; it stays in the cloud's inbox.");
}

// Whether the cloud's API answered the plugin's latest request.
enum class ApiState { unknown, ok, failing };
constexpr auto describe(json::Tag<ApiState>) {
    // The names are passed without their enumerators, so position alone links them: keep this list
    // in the order of `ApiState`, or `ok` could be reported as `failing`.
    return json::enumeration<ApiState>("ApiState", "unknown", "ok", "failing");
}

// How the plugin's work with its cloud goes right now.
struct PluginHealth {
    bool channel = false;
    ApiState api = ApiState::unknown;
    // Optional so that "no time known" stays distinct from a timestamp of 0; a fresh record has
    // `unknown` above and no time here.
    std::optional<std::int64_t> api_since;
    std::optional<std::string> api_problem;
    std::int64_t waiting = 0;
    std::optional<std::int64_t> waiting_since;
    bool unsent_while_unlinked = false;
    std::vector<RefusedMessage> refused;
    // Compares member by member, and `refused` in order: two reports with the same refusals in a
    // different order are unequal.
    bool operator==(const PluginHealth&) const = default;
};
constexpr auto describe(json::Tag<PluginHealth>) {
    return json::record<PluginHealth>(
               "PluginHealth",
               json::field("channel", &PluginHealth::channel).description("The push channel is up."),
               json::field("api", &PluginHealth::api).description("How the cloud's API answered the latest request."),
               json::field("apiSince", &PluginHealth::api_since).description("Since when `api` is so (ms)."),
               json::field("apiProblem", &PluginHealth::api_problem).description("The latest failure, in words."),
               json::field("waiting", &PluginHealth::waiting)
                   .description("Order updates that wait to be told to the cloud."),
               json::field("waitingSince", &PluginHealth::waiting_since)
                   .description("Since when the first of them could not be told (ms)."),
               json::field("unsentWhileUnlinked", &PluginHealth::unsent_while_unlinked)
                   .description("Updates of orders were not told to the cloud while the hub was not linked."),
               json::field("refused", &PluginHealth::refused)
                   .description("The latest messages refused, newest first (at most 50)."))
        .description("How the plugin's work with its cloud goes right now.");
}

// Where a plugin stands with its cloud account.
struct PluginStatus {
    bool connected = false;
    bool online = false;
    std::optional<PendingConnect> pending;
    // Absent for a plugin that reports no health, which differs from a present `PluginHealth` with
    // default values such as `channel` false and `waiting` 0.
    std::optional<PluginHealth> health;
    bool operator==(const PluginStatus&) const = default;
};
constexpr auto describe(json::Tag<PluginStatus>) {
    return json::record<PluginStatus>(
               "PluginStatus", json::field("connected", &PluginStatus::connected).description("Linked to its cloud account."),
               json::field("online", &PluginStatus::online).description("The live link to the cloud is up right now."),
               json::field("pending", &PluginStatus::pending)
                   .ref_description("Waiting for the owner to approve the connection in the browser."),
               json::field("health", &PluginStatus::health)
                   .ref_description("How its work with the cloud goes; for a plugin that tells it."))
        .description("Where a plugin stands with its cloud account.");
}

// One plugin as the API lists it: its switch and its status in one flat object.
struct PluginInfo {
    std::string id;
    bool enabled = false;  // false for a plugin never switched on
    PluginStatus status;
    bool operator==(const PluginInfo&) const = default;
};
// The status is flattened, so its keys `connected`, `online`, `pending` and `health` sit beside
// `id` and `enabled`. A new key in `PluginStatus` must therefore not reuse either of those two
// names.
constexpr auto describe(json::Tag<PluginInfo>) {
    return json::record<PluginInfo>(
        "PluginInfo", json::field("id", &PluginInfo::id).description("e.g. `tavlo_online`; the UI names and describes it."),
        json::field("enabled", &PluginInfo::enabled), json::flattened(&PluginInfo::status));
}

// Switches a plugin on or off.
struct UpdatePluginInput {
    bool enabled = false;
    bool operator==(const UpdatePluginInput&) const = default;
};
// The body holds only the new switch position, not which plugin it is for, so the caller has to
// get the id from elsewhere in the request.
constexpr auto describe(json::Tag<UpdatePluginInput>) {
    return json::record<UpdatePluginInput>("UpdatePluginInput", json::field("enabled", &UpdatePluginInput::enabled));
}

}  // namespace tavlo::core::plugin

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_PLUGIN_RECORDS(X) \
    X(tavlo::core::plugin::PendingConnect) \
    X(tavlo::core::plugin::RefusedMessage) \
    X(tavlo::core::plugin::ApiState) \
    X(tavlo::core::plugin::PluginHealth) \
    X(tavlo::core::plugin::PluginStatus) \
    X(tavlo::core::plugin::PluginInfo) \
    X(tavlo::core::plugin::UpdatePluginInput)
// The list takes a macro as its argument, so one list serves both these declarations and the
// single instantiation. A new record must be added to it to get either, with its full namespace,
// because the expansion happens outside `tavlo::core::plugin`.
TAVLO_CORE_PLUGIN_RECORDS(TAVLO_JSON_EXTERN)
