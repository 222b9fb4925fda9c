#pragma once

// A Bluetooth state over the fake central, run in virtual time.

#include <exception>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavlo/devices/bluetooth.hpp"
#include "tavlo/devices/testing/ble_fake.hpp"

namespace tavlo::devices::bluetooth::testing {

using namespace std::chrono_literals;

inline constexpr const char* kPrinterService = "000018f0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kPrinterCharacteristic = "00002af1-0000-1000-8000-00805f9b34fb";

// A printer that takes data on the first known pair.
inline FakePeripheral printer(std::string identifier, std::uint8_t properties = kPropWriteWithoutResponse) {
    FakePeripheral p;
    p.identifier = std::move(identifier);
    p.address = "66:55:44:33:22:11";
    p.local_name = "MTP-II";
    p.characteristics = {{"00001800-0000-1000-8000-00805f9b34fb", "00002a00-0000-1000-8000-00805f9b34fb", 0x0a},
                         {kPrinterService, kPrinterCharacteristic, properties}};
    return p;
}

// Virtual time since the test began, in milliseconds.
inline long long ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class BleTest : public ::testing::Test {
protected:
    void TearDown() override { run_for(io, *clock, 1h); }  // lets detached checks finish

    // Starts op now; the result appears once it has run.
    template <class T>
    std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> op) {
        auto out = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out->emplace(std::move(value));
        });
        return out;
    }

    // Runs op to its end in virtual time.
    template <class T>
    T finish(boost::asio::awaitable<T> op) {
        auto out = start(std::move(op));
        EXPECT_TRUE(run_until(io, *clock, [&] { return out->has_value(); }));
        return std::move(out->value());
    }

    boost::asio::io_context io;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>(clock);
    std::shared_ptr<Bluetooth> bt = Bluetooth::create(central, clock);
};

}  // namespace tavlo::devices::bluetooth::testing
