/*
 * Reports whether first-run setup is done and carries it out. The read looks up the stored
 * location and derives its status from that alone. The write runs in two steps: a check that
 * hashes the owner's PIN, then a transaction step that receives the validated input and the hash
 * together and stores them. The read hands a store error back as a value, while the write throws
 * it as an api_error.
 */
#include "tavlo/hub/routes/setup.hpp"

#include <string>

#include "adapter.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/store/setup.hpp"

namespace tavlo::hub::routes::setup {

using core::setup::Location;
using core::setup::SetupInput;

Handler get() {
    return run([](store::Db db, const Call&) -> std::expected<SetupStatus, store::Error> {
        auto location = store::setup::location(db);
        if (!location) return std::unexpected(location.error());
        SetupStatus out;
        // Setup counts as completed exactly when a location is stored, so the flag and the
        // optional beside it always agree.
        out.completed = location->has_value();
        out.location = std::move(*location);
        return out;
    });
}

Handler post() {
    struct Checked {
        core::setup::ValidSetup valid;
        std::string pin_hash;
    };
    // Argon2 is slow on purpose: hashed before the transaction opens, so no
    // connection waits on it.
    return checked_write<Valid<SetupInput>>(
        [](Request&, store::Db, auto valid) {
            // The hash has to come first: the next line moves `valid` away, owner PIN included.
            auto hash = core::pin::hash(valid.owner_pin);
            return Checked{std::move(valid), std::move(hash)};
        },
        [](Request&, store::Transaction& tx, const Checked& c) -> StepAnswer {
            auto applied = store::setup::apply(tx, c.valid, c.pin_hash);
            // Throwing leaves the step before it can answer, so a setup that can't be applied
            // never gets the 201.
            if (!applied) throw api_error(applied.error());
            return {json_answer(*applied, Status::created)};
        });
}

void add_routes(RouteTable& table) {
    using namespace openapi;
    table.add({
        .method = Method::get,
        .path = "/setup",
        .handler = get(),
        .scopes = scope::kds | scope::table,
        .operation =
            Operation{
                .id = "getSetup",
                .tag = "setup",
                .summary = "Whether first-run setup has been completed.",
                .responses = {reply<SetupStatus>(200)},
                .security = kDevice,
            },
    });
    table.add({
        .method = Method::post,
        .path = "/setup",
        .handler = post(),
        .operation =
            Operation{
                .id = "completeSetup",
                .tag = "setup",
                .summary = "Creates the restaurant, its tax rates and the owner account. Only once.",
                .params = {header("Idempotency-Key",
                                  "Unique per logical request. The UI client adds one automatically; pass your own to "
                                  "retry safely.")},
                .request = body<SetupInput>(),
                .responses = {reply<Location>(201), openapi::error(409), openapi::error(422)},
                .security = kDevice,
            },
    });
}

}  // namespace tavlo::hub::routes::setup
