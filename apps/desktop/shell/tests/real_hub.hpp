/*
 * Builds a working hub in the constructor, so a test only has to declare one and read its address
 * and fingerprint. The data is written straight into the store, which is then moved into the hub's
 * configuration and started. Each failure on the way throws, so an object that exists has a
 * running hub with an open network listener, and the accessors rely on that.
 */
#pragma once

// A real hub for a station to pair with: its own database in a temporary
// folder, the network listener on 127.0.0.1 with a port chosen by the
// operating system, no mDNS, a restaurant with an owner, and a pairing
// code issued in its memory as the owner's.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hub_fixture.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/pin.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::app::testing {

class RealHub {
public:
    RealHub() {
        // The store reports failure in its result; the throw turns that into a failed test with
        // the reason.
        auto store = store::Store::open(dir_.path() / "tavlo.db");
        if (!store) throw std::runtime_error(store.error().to_string());
        core::setup::ValidSetup setup{.restaurant_name = "Casa Tavlo",
                                      .currency = "USD",
                                      .currency_digits = 2,
                                      .timezone = "UTC",
                                      .locale = "en",
                                      .tax_inclusive = false,
                                      .tax_rates = {{.name = "IVA", .rate_bp = 1600, .is_default = true}},
                                      .owner_name = "Olga Owner",
                                      .owner_pin = "1111"};
        {
            // The transaction lives in this block, so it is over before the store is moved into
            // the configuration.
            auto tx = store->begin();
            if (!tx) throw std::runtime_error(tx.error().to_string());
            if (!store::setup::apply(*tx, setup, core::pin::hash("1111"))) throw std::runtime_error("setup");
            {
                // The inner block ends the statement before the commit.
                auto st = tx->conn().query("SELECT id FROM staff WHERE role = 'owner'");
                // An error and an empty result both end here, as value_or turns a failed step into
                // false.
                if (!st || !st->step().value_or(false)) throw std::runtime_error("no owner");
                owner_id_ = st->text(0);
            }
            if (!tx->commit()) throw std::runtime_error("commit");
        }
        ::tavlo::hub::HubConfig config{.token = ::tavlo::hub::generate_token(),
                                       .store = std::move(*store),
                                       .openapi_document = ::tavlo::hub::testing::standard_openapi_document()};
        // Port 0 takes a free port from the system, so several hubs can run in one test.
        config.lan = ::tavlo::hub::LanConfig{
            .dir = dir_.path(), .addr = {boost::asio::ip::address_v4::loopback(), 0}, .advertise = false};
        auto hub = ::tavlo::hub::start(std::move(config));
        if (!hub) throw std::runtime_error(hub.error().message);
        hub_.emplace(std::move(*hub));
        // The start can succeed without the network listener and keep the reason in lan_error, so
        // this needs its own check.
        if (!hub_->lan_addr) throw std::runtime_error("no LAN listener: " + hub_->lan_error.value_or(""));
    }

    // "127.0.0.1:PORT" of the network listener.
    std::string address() const { return "127.0.0.1:" + std::to_string(hub_->lan_addr->port()); }
    std::uint16_t port() const { return hub_->lan_addr->port(); }
    std::string fingerprint() const { return hub_->fingerprint.value(); }
    ::tavlo::hub::RunningHub& hub() { return *hub_; }

    // Issues a code with a chosen value, directly in the hub's state and not over the network, so
    // a test knows in advance which code is right and which is wrong.
    std::string issue_code(std::uint32_t value = 123456) {
        return hub_->state().inner().pairing.issue_with(value, owner_id_, core::id::now_ms()).code;
    }

private:
    ::tavlo::hub::testing::TempDir dir_;
    std::string owner_id_;
    // Filled late in the constructor, hence optional. Declared after dir_, so it is destroyed
    // first and the hub is gone before its folder is.
    std::optional<::tavlo::hub::RunningHub> hub_;
};

}  // namespace tavlo::app::testing
