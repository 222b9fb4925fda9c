#pragma once

// Built-in plugins as the interface sees them, and the switch that turns one on or off.

#include <cstdint>
#include <optional>
#include <string>

#include "tavlo/core/json/record.hpp"

namespace tavlo::core::plugin {

// A connection to the cloud account that waits for the owner's approval in a browser.
struct PendingConnect {
    std::string user_code;
    std::string verify_url;
    std::int64_t expires_at = 0;
    bool operator==(const PendingConnect&) const = default;
};
constexpr auto describe(json::Tag<PendingConnect>) {
    return json::record<PendingConnect>(
        "PendingConnect",
        json::field("userCode", &PendingConnect::user_code)
            .description("Shown here and on the approval page, e.g. `KQVD-4821`."),
        json::field("verifyUrl", &PendingConnect::verify_url)
            .description("Where the owner approves it (opens in the browser)."),
        json::field("expiresAt", &PendingConnect::expires_at));
}

// Where a plugin stands with its cloud account.
struct PluginStatus {
    bool connected = false;
    bool online = false;
    std::optional<PendingConnect> pending;
    bool operator==(const PluginStatus&) const = default;
};
constexpr auto describe(json::Tag<PluginStatus>) {
    return json::record<PluginStatus>(
               "PluginStatus", json::field("connected", &PluginStatus::connected).description("Linked to its cloud account."),
               json::field("online", &PluginStatus::online).description("The live link to the cloud is up right now."),
               json::field("pending", &PluginStatus::pending)
                   .ref_description("Waiting for the owner to approve the connection in the browser."))
        .description("Where a plugin stands with its cloud account.");
}

// One plugin as the API lists it: its switch and its status in one flat object.
struct PluginInfo {
    std::string id;
    bool enabled = false;  // false for a plugin never switched on
    PluginStatus status;
    bool operator==(const PluginInfo&) const = default;
};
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
constexpr auto describe(json::Tag<UpdatePluginInput>) {
    return json::record<UpdatePluginInput>("UpdatePluginInput", json::field("enabled", &UpdatePluginInput::enabled));
}

}  // namespace tavlo::core::plugin

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_PLUGIN_RECORDS(X) \
    X(tavlo::core::plugin::PendingConnect) \
    X(tavlo::core::plugin::PluginStatus) \
    X(tavlo::core::plugin::PluginInfo) \
    X(tavlo::core::plugin::UpdatePluginInput)
TAVLO_CORE_PLUGIN_RECORDS(TAVLO_JSON_EXTERN)
