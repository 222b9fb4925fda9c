/*
 * Pairs devices with the hub, lets staff list, change and revoke them, and lets a guest tablet act
 * on itself under a manager's PIN. Staff obtain a code from the pairing state, a new device
 * redeems it for a token whose hash is stored, and handlers for paired devices find theirs through
 * auth::current_device. Records live in the store, while the code and who is online live in the
 * hub's state. Issuing a code and revoking a device therefore finish their transaction first and
 * touch that state in a follow-up step.
 */
#include "tavlo/hub/routes/devices.hpp"

#include <nlohmann/json.hpp>

#include "adapter.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/schema.hpp"
#include "tavlo/hub/current_device.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/pairing.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/floor.hpp"
#include "tavlo/store/orders.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::devices {

namespace sd = store::devices;
using core::device::Device;
using core::device::DeviceKind;
using core::device::DevicePatch;
using core::device::ManagerPinInput;
using core::device::PairInput;
using core::device::TableDevicePatch;
using core::guest::GuestOrder;
using core::guest::ManagerCheck;
using core::guest::TableChoice;
using core::guest::TableOrder;

namespace {

// Two minutes in milliseconds: how long a device without a live presence still counts as online
// after it was last seen.
inline constexpr std::int64_t kOnlineWindowMs = 120'000;

ApiError no_such_device() { return ApiError::not_found("No such device"); }

// Maps a refused redemption to its HTTP answer. The three code refusals share 403 and
// `pairing_failed` and differ only in message, while `slowed` returns early with its own 429, to
// which pair adds the waiting time.
ApiError pairing_failed(RedeemRefusal why) {
    std::string message;
    switch (why) {
        case RedeemRefusal::no_code: message = "There's no pairing code on the main POS right now."; break;
        case RedeemRefusal::expired: message = "The code expired. Show a new one on the main POS."; break;
        case RedeemRefusal::wrong_code: message = "That code doesn't match the one on the main POS."; break;
        case RedeemRefusal::slowed:
            return ApiError(Status::too_many_requests, "too_many_attempts",
                            "Too many wrong codes. Wait a moment and try again.");
    }
    return ApiError(Status::forbidden, "pairing_failed", std::move(message));
}

// One key per device for check_manager_pin, so PIN attempts made on one tablet are not filed under
// another tablet's key.
std::string manager_key(const Device& d) { return "device:" + d.id; }

// A literal JSON null with status 200, so a caller without a paired device gets a normal answer
// and not an error.
Response null_answer() { return make_response(Status::ok, "null", "application/json"); }

}  // namespace

// A live presence wins; otherwise the stored last_seen_at decides, and a device never seen is
// offline. The bound is strict: last seen at 1,000,000, a device is online at 1,119,999 (119,999
// ms) and offline at 1,120,000.
bool online(const DevicePresence& presence, const Device& device, std::int64_t now_ms) {
    if (presence.is_online(device.id)) return true;
    return device.last_seen_at && now_ms - *device.last_seen_at < kOnlineWindowMs;
}

// Throws 403 unless the request comes from a paired device of the table kind. Code that runs after
// it may therefore rely on a current device being there.
TableDevice TableDevice::from(const Request& rq) {
    const Device* d = auth::current_device(rq);
    if (d == nullptr || d->kind != DeviceKind::table)
        throw ApiError(Status::forbidden, "forbidden", "Only a table or room tablet can do this");
    return TableDevice{*d};
}

// Pairs each table of the floor plan with the name of its area, keeping the plan's table order. A
// table whose area_id matches no area is still listed, with an empty area name.
std::expected<std::vector<TableChoice>, store::Error> table_choices(store::Db db) {
    auto plan = store::floor::floor(db);
    if (!plan) return std::unexpected(plan.error());
    std::vector<TableChoice> out;
    out.reserve(plan->tables.size());
    for (const auto& t : plan->tables) {
        std::string area;
        for (const auto& a : plan->areas) {
            if (a.id == t.area_id) {
                area = a.name;
                break;
            }
        }
        out.push_back(TableChoice{t.id, t.name, std::move(area)});
    }
    return out;
}

// ---------------------------------------------------------------- pairing

Handler create_code() {
    // The transaction step gathers everything that can fail in the store, then hands the
    // half-filled answer to the follow-up step, which issues the code and sends the response.
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            const CurrentStaff& me = staff_of(rq);
            auto hub_id = sd::hub_id(tx);
            // StepAnswer has no room for an error, so store failures leave this step as thrown
            // ApiErrors; handlers whose step returns std::expected hand theirs back instead.
            if (!hub_id) throw api_error(hub_id.error());
            auto location = store::setup::location(tx);
            if (!location) throw api_error(location.error());
            // The empty code and zero expiry are placeholders that the follow-up step overwrites
            // before anything is sent. The hub name stays null without a location record, and the
            // port stays null when lan_port is 0.
            PairingCode answer{.code = {},
                               .expires_at = 0,
                               .hub_id = std::move(*hub_id),
                               .hub_name = std::nullopt,
                               .fingerprint = rq.state().fingerprint(),
                               .addresses = listener_addresses(rq.state().lan_address()),
                               .port = std::nullopt};
            if (*location) answer.hub_name = (*location)->name;
            if (rq.state().lan_port() != 0) answer.port = rq.state().lan_port();
            // Issued once the reads are committed: a store failure issues no code.
            return {{}, [answer = std::move(answer), staff = me.id](Request& r, Response) mutable -> Task<Response> {
                        // The expiry is counted from this moment, not from the start of the
                        // transaction. The staff id was copied into the lambda because `me` is
                        // only a local reference of the step that has already returned.
                        auto issued = r.state().inner().pairing.issue(staff, core::id::now_ms());
                        if (!issued) throw ApiError::internal();
                        answer.code = issued->code;
                        answer.expires_at = issued->expires_at_ms;
                        co_return json_answer(answer, Status::created);
                    }};
        },
        false);
}

// Works on the pairing state alone and leaves the database handle unused. The answer is 204
// whether or not a code was showing.
Handler cancel_code() {
    return own_run([](Request& rq, store::Db) {
        rq.state().inner().pairing.cancel();
        return no_content();
    });
}

// Trades a code for a device token in a fixed order: validate the body, check the table, redeem
// the code, then store the device. It is a coroutine of its own because it awaits the store twice
// with the redemption in between.
Task<Response> pair(Request& rq) {
    auto input = co_await rq.body<PairInput>();
    const auto valid = validated(std::move(input));
    // Checked before the code is redeemed, so a request naming an unknown table is refused without
    // its code being tried at all.
    if (valid.table_id) {
        const std::string table_id = *valid.table_id;
        const bool exists = co_await rq.run([&](store::Db db) { return store::floor::table_exists(db, table_id); });
        if (!exists) throw ApiError::validation("tableId", "unknown");
    }
    // Attempts are told apart by peer address. Requests without a peer all share the empty string,
    // so they count as one source.
    const std::string from = rq.peer() ? rq.peer()->address : std::string();
    const std::int64_t now = core::id::now_ms();
    auto staff_id = rq.state().inner().pairing.redeem(valid.code, now, from);
    if (!staff_id) {
        auto refused = pairing_failed(staff_id.error());
        // Only `slowed` carries retryAfterMs. The wait is asked for with the same address and the
        // same `now` as the redemption, so it describes the attempt just refused.
        if (staff_id.error() == RedeemRefusal::slowed)
            refused = std::move(refused).with_details({{"retryAfterMs", rq.state().inner().pairing.wait_ms(from, now)}});
        throw refused;
    }

    // Made only after the code was accepted. The store receives the hash alone; the plain token
    // stays in this coroutine until it is put in the answer, so it can't be read back from the
    // device record later.
    std::string token = net::generate_token();
    const std::string hash = net::hash_token(token);
    std::optional<std::string> ip;
    // Unlike `from` above, a missing peer is kept as no address here, so the record doesn't hold
    // an empty string as if it were one.
    if (rq.peer()) ip = rq.peer()->address;
    // Capturing by reference is fine here because the coroutine is suspended on this very call,
    // which keeps its locals alive until the write has finished. Device, hub id and location name
    // come from one transaction.
    auto answer = co_await rq.write([&](store::Transaction& tx) -> std::expected<Paired, store::Error> {
        auto id = sd::create_at_table(tx, valid.name, valid.kind, hash, *staff_id, ip, valid.table_id);
        if (!id) return std::unexpected(id.error());
        auto hub = sd::hub_id(tx);
        if (!hub) return std::unexpected(hub.error());
        auto location = store::setup::location(tx);
        if (!location) return std::unexpected(location.error());
        Paired p{.device_id = std::move(*id), .token = {}, .hub_id = std::move(*hub), .hub_name = {}, .fingerprint = {}};
        if (*location) p.hub_name = (*location)->name;
        return p;
    });
    // Filled in after the write has succeeded, so a failed write never yields a token to the
    // caller.
    answer.token = std::move(token);
    answer.fingerprint = rq.state().fingerprint();
    co_return json_answer(answer, Status::created);
}

// ---------------------------------------------------------------- administration

Handler list() {
    return run([](store::Db db, const Call& c) -> std::expected<std::vector<Device>, store::Error> {
        auto all = sd::list(db);
        if (!all) return all;
        // One clock reading serves the whole list, so two devices last seen at the same time can't
        // get different answers.
        const std::int64_t now = core::id::now_ms();
        for (auto& d : *all) d.online = online(c.rq.state().inner().presence, d, now);
        return all;
    });
}

// Returns the device behind the request, or null when there is none. The `online` field is passed
// on as current_device gives it, without the recalculation that list does.
Handler me() {
    return own_run([](Request& rq, store::Db) {
        const Device* d = auth::current_device(rq);
        if (d == nullptr) return null_answer();
        return json_answer(*d, Status::ok);
    });
}

// Applies only the fields present in the patch, then reads the device again for the answer. The
// kind is checked before any write: a device that isn't a tablet is refused on tableId or
// orderMode while nothing has been changed yet.
Handler update() {
    return write<Valid<DevicePatch>>([](store::Transaction& tx, const Call& c, auto valid)
                                         -> std::expected<Device, ApiError> {
        const CurrentStaff& me = c.staff();
        const std::string& id = c.id();
        auto found = sd::get(tx, id);
        if (!found) return std::unexpected(api_error(found.error()));
        if (!*found) return std::unexpected(no_such_device());
        const bool tablet = (*found)->kind == DeviceKind::table;
        // The field has three states. Missing leaves the binding alone, a null value passes an
        // empty `table` to set_table and so unbinds the tablet, and a set value must name an
        // existing table before it is bound.
        if (!valid.table_id.is_missing()) {
            if (!tablet) return std::unexpected(ApiError::validation("tableId", "only_table_devices"));
            std::optional<std::string> table;
            if (valid.table_id.is_set()) {
                table = valid.table_id.value();
                auto exists = store::floor::table_exists(tx, *table);
                if (!exists) return std::unexpected(api_error(exists.error()));
                if (!*exists) return std::unexpected(ApiError::validation("tableId", "unknown"));
            }
            auto bound = sd::set_table(tx, id, table, me.id);
            if (!bound) return std::unexpected(api_error(bound.error()));
            if (!*bound) return std::unexpected(no_such_device());
        }
        if (valid.order_mode) {
            if (!tablet) return std::unexpected(ApiError::validation("orderMode", "only_table_devices"));
            // Only a store error is looked at here and in the rename below; a device that is no
            // longer there is caught by the final read.
            auto set = sd::set_order_mode(tx, id, *valid.order_mode, me.id);
            if (!set) return std::unexpected(api_error(set.error()));
        }
        if (valid.name) {
            auto renamed = sd::rename(tx, id, *valid.name, me.id);
            if (!renamed) return std::unexpected(api_error(renamed.error()));
        }
        // Read inside the same transaction, so the answer shows all the changes of this patch
        // together, whichever of them were asked for.
        auto after = sd::get(tx, id);
        if (!after) return std::unexpected(api_error(after.error()));
        if (!*after) return std::unexpected(no_such_device());
        Device device = std::move(**after);
        device.online = online(c.rq.state().inner().presence, device, core::id::now_ms());
        return device;
    });
}

Handler revoke() {
    return own_write(
        [](Request& rq, store::Transaction& tx) -> StepAnswer {
            const CurrentStaff& me = staff_of(rq);
            // A false result means there was nothing to revoke and becomes a 404. It is thrown
            // before the follow-up step is returned, so presence is not touched in that case.
            auto revoked = sd::revoke(tx, rq.param(0), me.id);
            if (!revoked) throw api_error(revoked.error());
            if (!*revoked) throw no_such_device();
            // Its open sessions end once the revocation is committed.
            return {no_content(), [](Request& r, Response res) -> Task<Response> {
                        r.state().inner().presence.revoked(r.param(0));
                        co_return res;
                    }};
        },
        false);
}

// ---------------------------------------------------------------- table tablets

Handler table_device_order() {
    // The table comes from the paired device and not from the request, so a tablet can't ask about
    // another table. Without a table the answer is empty; with a table but no open order, it names
    // the table and leaves the order null.
    return run([](store::Db db, const Call& c) -> std::expected<TableOrder, store::Error> {
        auto tablet = TableDevice::from(c.rq);
        TableOrder out{tablet.device.table_id, tablet.device.table_name, std::nullopt};
        if (!tablet.device.table_id) return out;
        auto open = store::orders::open_for_table(db, *tablet.device.table_id);
        if (!open) return std::unexpected(open.error());
        // Goes through GuestOrder so that the full store order is never what gets serialized to a
        // guest screen.
        if (*open) out.order = GuestOrder::from_order((*open)->order, (*open)->bill_printed);
        return out;
    });
}

namespace {

// A tablet's request with a manager's PIN: the PIN checked with the
// chain's reads, on the Argon2 pool; the manager it named for the write.
template <class Input>
struct Approved {
    // The whole parsed body, kept so that the write step can use its other fields, such as the
    // table to move to.
    Input input;
    // Whoever the PIN belongs to. The write steps record this person as the one acting, since the
    // tablet itself has no staff session.
    core::staff::Staff manager;
};

// The read half of the three PIN-guarded handlers below. The device kind is checked before the
// body is parsed and the PIN tried, so other devices never reach the PIN check. Input can be any
// body type with a `pin` field.
template <class Input>
auto approved(Request& rq, store::Db db) {
    auto tablet = TableDevice::from(rq);
    auto input = rq.body_now<Input>();
    auto manager = check_manager_pin(rq, db, manager_key(tablet.device), input.pin);
    return Approved<Input>{std::move(input), std::move(manager)};
}

}  // namespace

// Confirms the PIN and answers with the manager's id and name plus the tables to choose from. It
// changes no device; a move or unpairing is a separate request that carries the PIN again.
Handler manager_pin() {
    return checked_write([](Request& rq, store::Db db) { return approved<ManagerPinInput>(rq, db); },
                         [](Request&, store::Transaction& tx, const Approved<ManagerPinInput>& a) -> StepAnswer {
                             auto tables = table_choices(tx);
                             if (!tables) throw api_error(tables.error());
                             return {json_answer(ManagerCheck{a.manager.id, a.manager.name, std::move(*tables)},
                                                 Status::ok)};
                         },
                         true);
}

Handler move_table_device() {
    return checked_write([](Request& rq, store::Db db) { return approved<TableDevicePatch>(rq, db); },
                         [](Request& rq, store::Transaction& tx, const Approved<TableDevicePatch>& a) -> StepAnswer {
                             // Dereferenced without a null test because the check step has already
                             // passed TableDevice::from for this request. A caller that skips that
                             // step would need its own test.
                             const std::string& id = auth::current_device(rq)->id;
                             auto exists = store::floor::table_exists(tx, a.input.table_id);
                             if (!exists) throw api_error(exists.error());
                             if (!*exists) throw ApiError::validation("tableId", "unknown");
                             // Unlike the staff update, a table is required here, so a tablet can
                             // be moved but not left unbound. The device that comes back is used
                             // for the answer, with no second read.
                             auto bound = sd::set_table(tx, id, a.input.table_id, a.manager.id);
                             if (!bound) throw api_error(bound.error());
                             if (!*bound) throw no_such_device();
                             Device device = std::move(**bound);
                             device.online = online(rq.state().inner().presence, device, core::id::now_ms());
                             return {json_answer(device, Status::ok)};
                         },
                         true);
}

Handler unpair_table_device() {
    return checked_write([](Request& rq, store::Db db) { return approved<ManagerPinInput>(rq, db); },
                         [](Request& rq, store::Transaction& tx, const Approved<ManagerPinInput>& a) -> StepAnswer {
                             // Taken from the request's own device, so a tablet can only unpair
                             // itself. It is a copy, which the follow-up step captures in turn.
                             const std::string id = auth::current_device(rq)->id;
                             auto revoked = sd::revoke(tx, id, a.manager.id);
                             if (!revoked) throw api_error(revoked.error());
                             // A device already revoked counts as success here, with 204 and no
                             // follow-up step, whereas the staff revoke answers 404.
                             if (!*revoked) return {no_content()};
                             return {no_content(), [id](Request& r, Response res) -> Task<Response> {
                                         r.state().inner().presence.revoked(id);
                                         co_return res;
                                     }};
                         },
                         true);
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using openapi::Operation;
    // Fills in the shared tag and makes staff security the default. Routes called by a paired
    // device, and the public pairing route, must pass their own value, or the document would
    // describe them as staff routes.
    const auto op = [](std::string id, std::string summary, std::optional<openapi::Content> request,
                       std::vector<openapi::Reply> responses, openapi::Security security = openapi::kStaff) {
        return Operation{.id = std::move(id),
                         .tag = "devices",
                         .summary = std::move(summary),
                         .request = std::move(request),
                         .responses = std::move(responses),
                         .security = std::move(security)};
    };
    table.add({.method = Method::post,
               .path = "/devices/pairing-code",
               .handler = create_code(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("createPairingCode",
                               "Shows a new 6-digit code (replacing any previous one), valid 5 minutes.", std::nullopt,
                               {openapi::reply<PairingCode>(201), openapi::error(403)}),
               // The answer carries the code: never kept.
               .idempotency = Idempotency::none});
    table.add({.method = Method::delete_,
               .path = "/devices/pairing-code",
               .handler = cancel_code(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("cancelPairingCode", "Stops showing the current code.", std::nullopt,
                               {openapi::empty(204)})});
    // The coroutine itself is the handler here, not the result of a factory call. Identity is none
    // because the caller has no token until this route has answered.
    table.add({.method = Method::post,
               .path = "/pair",
               .handler = pair,
               .identity = Identity::none,
               .operation = op("pair",
                               "A new device trades the code shown on the hub for its device token.\n"
                               "Public (the device has no token yet); five wrong codes void the code.",
                               openapi::body<PairInput>(),
                               {openapi::reply<Paired>(201), openapi::error(400, "`invalid_json`"),
                                openapi::error(403, "`pairing_failed`"), openapi::error(422),
                                openapi::error(429, "`too_many_attempts` (`details.retryAfterMs`)")},
                               openapi::kPublic)});
    table.add({.method = Method::get,
               .path = "/devices",
               .handler = list(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("listDevices", {}, std::nullopt, {openapi::reply_array<Device>(200)})});
    // Open to kitchen and table scopes alike, so the handler can't assume a tablet and doesn't use
    // TableDevice::from.
    table.add({.method = Method::get,
               .path = "/devices/me",
               .handler = me(),
               .scopes = scope::kds | scope::table,
               .operation = op("currentDevice",
                               "The paired device behind this request; `null` on the main POS's own UI.\n"
                               "A station screen uses it to open straight to its board.",
                               std::nullopt,
                               {openapi::Reply{200, {},
                                               openapi::Content{"application/json",
                                                                [](core::json::SchemaRegistry& reg) {
                                                                    // Written by hand because the handler may answer
                                                                    // null, which the plain reply for Device would not
                                                                    // describe.
                                                                    return nlohmann::json{
                                                                        {"oneOf",
                                                                         nlohmann::json::array(
                                                                             {core::json::schema_of<Device>(reg),
                                                                              nlohmann::json{{"type", "null"}}})}};
                                                                }}}},
                               openapi::kDevice)});
    // Takes the device from the request, while the staff route on `/devices/{id}` takes it from
    // the path.
    table.add({.method = Method::patch,
               .path = "/devices/me",
               .handler = move_table_device(),
               .scopes = scope::table,
               .operation = op("moveTableDevice", "A manager moves the guest tablet to another table, from the tablet.",
                               openapi::body<TableDevicePatch>(),
                               {openapi::reply<Device>(200), openapi::error(401), openapi::error(422)},
                               openapi::kDevice)});
    table.add({.method = Method::get,
               .path = "/devices/me/order",
               .handler = table_device_order(),
               .scopes = scope::table,
               .operation = op("tableDeviceOrder",
                               "A guest tablet's table and its open order, as status only: no prices,\n"
                               "no staff, no other tables.",
                               std::nullopt, {openapi::reply<TableOrder>(200), openapi::error(403)},
                               openapi::kDevice)});
    table.add({.method = Method::post,
               .path = "/devices/me/manager-pin",
               .handler = manager_pin(),
               .scopes = scope::table,
               .operation = op("tableDeviceManagerPin",
                               "A manager unlocks a guest tablet (to move it or leave guest mode). The\n"
                               "PIN can be any owner's or manager's; five wrong PINs lock the tablet out\n"
                               "for a minute. Returns the tables it can move to.",
                               openapi::body<ManagerPinInput>(),
                               {openapi::reply<ManagerCheck>(200), openapi::error(401), openapi::error(429)},
                               openapi::kDevice)});
    table.add({.method = Method::post,
               .path = "/devices/me/unpair",
               .handler = unpair_table_device(),
               .scopes = scope::table,
               .operation = op("unpairTableDevice",
                               "A manager unpairs the guest tablet from the tablet itself: its token\n"
                               "stops working right away.",
                               openapi::body<ManagerPinInput>(), {openapi::empty(204), openapi::error(401)},
                               openapi::kDevice)});
    // The staff counterpart of the tablet's own move: no PIN in the body, but the manage_staff
    // permission, and it reaches name and order mode too.
    table.add({.method = Method::patch,
               .path = "/devices/{id}",
               .handler = update(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("updateDevice", {}, openapi::body<DevicePatch>(),
                               {openapi::reply<Device>(200), openapi::error(404)})});
    table.add({.method = Method::delete_,
               .path = "/devices/{id}",
               .handler = revoke(),
               .identity = Identity::staff,
               .permission = Permission::manage_staff,
               .operation = op("revokeDevice", "Revokes a device: its token stops working on the next request.",
                               std::nullopt, {openapi::empty(204), openapi::error(404)})});
}

}  // namespace tavlo::hub::routes::devices
