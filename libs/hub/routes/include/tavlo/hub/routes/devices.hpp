#pragma once

// Devices: the pairing code and pairing itself, the device list and a
// device's own record, renaming, binding and revoking devices, and the
// routes a table tablet calls with a manager's PIN typed on it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/device.hpp"
#include "tavlo/core/guest.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/device_presence.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::routes::devices {

// Everything a new device needs to find and trust this hub.
struct PairingCode {
    std::string code;
    std::int64_t expires_at = 0;
    std::string hub_id;
    std::optional<std::string> hub_name;
    std::optional<std::string> fingerprint;
    std::vector<std::string> addresses;
    std::optional<std::uint16_t> port;
    bool operator==(const PairingCode&) const = default;
};
constexpr auto describe(core::json::Tag<PairingCode>) {
    namespace json = core::json;
    return json::record<PairingCode>(
               "PairingCode", json::field("code", &PairingCode::code),
               json::field("expiresAt", &PairingCode::expires_at).description("Unix ms."),
               json::field("hubId", &PairingCode::hub_id), json::field("hubName", &PairingCode::hub_name),
               json::field("fingerprint", &PairingCode::fingerprint)
                   .description("Full SHA-256 of the hub's certificate; `None` when the LAN listener is off."),
               json::field("addresses", &PairingCode::addresses)
                   .description("LAN addresses (IPv4 first) and port devices can reach."),
               json::field("port", &PairingCode::port))
        .description("Everything a new device needs to find and trust this hub. The UI turns\n"
                     "it into the QR: `tavlo://pair?h=<host:port>&fp=<fingerprint>&c=<code>`.");
}

// What a newly paired device keeps.
struct Paired {
    std::string device_id;
    std::string token;
    std::string hub_id;
    std::optional<std::string> hub_name;
    std::optional<std::string> fingerprint;
    bool operator==(const Paired&) const = default;
};
constexpr auto describe(core::json::Tag<Paired>) {
    namespace json = core::json;
    return json::record<Paired>(
               "Paired", json::field("deviceId", &Paired::device_id),
               json::field("token", &Paired::token)
                   .description("Send as `Authorization: Bearer` on every request. Shown only once."),
               json::field("hubId", &Paired::hub_id), json::field("hubName", &Paired::hub_name),
               json::field("fingerprint", &Paired::fingerprint))
        .description("What a newly paired device keeps: its token and the hub's identity.");
}

// The request of a table tablet: its device as authentication read it.
// 403 "forbidden" "Only a table or room tablet can do this" for any other caller.
struct TableDevice {
    core::device::Device device;
    static TableDevice from(const Request& rq);
};

// Online: an open realtime session, or last seen less than 120000 ms before now.
bool online(const DevicePresence& presence, const core::device::Device& device, std::int64_t now_ms);

// Every live table, in floor order, with its live area's name ("" without one).
std::expected<std::vector<core::guest::TableChoice>, store::Error> table_choices(store::Db db);

Handler create_code();
Handler cancel_code();
Task<Response> pair(Request& rq);
Handler list();
Handler me();
Handler update();
Handler revoke();
Handler table_device_order();
Handler manager_pin();
Handler move_table_device();
Handler unpair_table_device();

void add_routes(RouteTable& table);

}  // namespace tavlo::hub::routes::devices

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_HUB_ROUTES_DEVICES_RECORDS(X) \
    X(tavlo::hub::routes::devices::PairingCode) \
    X(tavlo::hub::routes::devices::Paired)
TAVLO_HUB_ROUTES_DEVICES_RECORDS(TAVLO_JSON_EXTERN)
