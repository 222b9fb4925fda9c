#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/devices/bluetooth.hpp"

namespace tavlo::devices::bluetooth {

namespace asio = boost::asio;

// What a print holds that must outlive it when its limit cuts it short: the radio, and the
// peripheral it was writing to.
struct Bluetooth::Attempt {
    AsyncLock::Guard radio;
    PeripheralHandle peripheral;
};

asio::awaitable<Result<void>> Bluetooth::print(std::string id, transport::Bytes bytes, Clock::duration limit) {
    auto at = std::make_shared<Attempt>();
    // Awaitables are made as named locals, never as temporaries inside a co_await (see network.cpp).
    auto printing = attempt(id, std::move(bytes), at);
    auto limit_passed = clock_->sleep_for(limit);
    auto done = co_await detail::first_or_timeout(std::move(printing), std::move(limit_passed));
    if (done) co_return *done;
    // Given up: a piece still on its way would print after the job was reported failed and offered
    // again. Still holding the radio, the link is dropped and whatever the stack had is let end.
    if (at->peripheral) {
        auto aborting = at->peripheral->abort();
        co_await std::move(aborting);
        forget(id);
    }
    co_return std::unexpected(PrintError::timeout());
}

asio::awaitable<Result<void>> Bluetooth::attempt(std::string id, transport::Bytes bytes, std::shared_ptr<Attempt> at) {
    auto adapter = co_await this->adapter();
    if (!adapter) co_return std::unexpected(adapter.error());
    // Held for the whole connection and write, settling pause included; released on every path.
    at->radio = co_await radio_.lock();
    auto peripheral = co_await connect(*adapter, id);
    if (!peripheral) co_return std::unexpected(peripheral.error());
    at->peripheral = *peripheral;
    auto written = co_await write_all(*peripheral, std::move(bytes));
    if (written) {
        mark_seen(id);
        keep(id, *peripheral);
        disconnect_when_idle(id, co_await asio::this_coro::executor);
    } else {
        // The next print connects anew rather than trusting a link that failed.
        (void)co_await (*peripheral)->disconnect();
        forget(id);
    }
    at->peripheral.reset();
    at->radio.unlock();
    co_return written;
}

asio::awaitable<Result<PeripheralHandle>> Bluetooth::connect(AdapterHandle adapter, std::string id) {
    if (auto link = linked(id)) {
        auto connected = co_await link->is_connected();
        if (connected && *connected) co_return link;
        forget(id);
    }
    bool fresh = needs_fresh_.exchange(false, std::memory_order_acq_rel);
    PrintError failure = PrintError::not_in_range();
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0) {
            co_await clock_->sleep_for(kRetryPause);
            fresh = true;
        }
        auto found = co_await find(adapter, id, fresh);
        if (!found) {
            failure = found.error();
            continue;
        }
        auto connected = co_await (*found)->is_connected();
        if (connected && *connected) co_return *found;
        auto done = co_await detail::first_or_timeout((*found)->connect(), clock_->sleep_for(kConnectLimit));
        if (!done) {
            failure = PrintError::timeout();
        } else if (*done) {
            co_return *found;
        } else {
            failure = ble(done->error());
        }
    }
    co_return std::unexpected(failure);
}

asio::awaitable<Result<PeripheralHandle>> Bluetooth::find(AdapterHandle adapter, std::string id, bool fresh) {
    if (!fresh) {
        auto known = co_await adapter->peripherals();
        if (!known) co_return std::unexpected(ble(known.error()));
        for (const auto& p : *known) {
            if (matches(*p, id)) co_return p;
        }
    } else {
        // Only what answers now is found, not what an earlier scan remembered.
        (void)co_await adapter->clear_peripherals();
    }
    if (auto started = co_await adapter->start_scan(); !started) co_return std::unexpected(ble(started.error()));

    const auto deadline = clock_->now() + kSearchLength;
    PeripheralHandle hit;
    for (;;) {
        auto listed = co_await adapter->peripherals();
        if (!listed) co_return std::unexpected(ble(listed.error()));
        const auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& p) { return matches(*p, id); });
        if (it != listed->end()) {
            hit = *it;
            break;
        }
        if (clock_->now() >= deadline) break;
        co_await clock_->sleep_for(kSearchPoll);
    }
    (void)co_await adapter->stop_scan();
    if (!hit) co_return std::unexpected(PrintError::not_in_range());
    co_return hit;
}

asio::awaitable<Result<void>> Bluetooth::write_all(PeripheralHandle peripheral, transport::Bytes bytes) {
    if (auto discovered = co_await peripheral->discover_services(); !discovered) {
        co_return std::unexpected(ble(discovered.error()));
    }
    auto characteristics = co_await peripheral->characteristics();
    if (!characteristics) co_return std::unexpected(ble(characteristics.error()));
    auto& all = *characteristics;
    // Considered by characteristic, then service, so the choice never depends on the stack's order.
    std::stable_sort(all.begin(), all.end(), [](const Characteristic& a, const Characteristic& b) {
        return std::tie(a.uuid, a.service) < std::tie(b.uuid, b.service);
    });
    std::vector<CharacteristicInfo> infos;
    infos.reserve(all.size());
    for (const auto& c : all) {
        infos.push_back(
            {(c.properties & kPropWrite) != 0, (c.properties & kPropWriteWithoutResponse) != 0, c.service, c.uuid});
    }
    const auto choice = pick(infos);
    if (!choice) co_return std::unexpected(PrintError::not_a_printer());
    const Characteristic& target = all[choice->index];
    const bool unacknowledged = choice->mode == WriteType::without_response;

    for (std::size_t at = 0; at < bytes.size(); at += kPieceSize) {
        const auto end = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPieceSize, bytes.size()));
        std::vector<std::uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
        if (auto w = co_await peripheral->write(target, std::move(piece), choice->mode); !w) {
            co_return std::unexpected(ble(w.error()));
        }
        // Nothing acknowledges these writes: pacing is all that keeps the printer's buffer from overflowing.
        if (unacknowledged) co_await clock_->sleep_for(kPiecePause);
    }
    co_await clock_->sleep_for(unacknowledged ? kSettleWithoutResponse : kSettleWithResponse);
    co_return Result<void>{};
}

void Bluetooth::disconnect_when_idle(std::string id, const asio::any_io_executor& executor) {
    asio::co_spawn(
        executor, [self = shared_from_this(), id = std::move(id)] { return self->idle_check(id); }, asio::detached);
}

asio::awaitable<void> Bluetooth::idle_check(std::string id) {
    co_await clock_->sleep_for(kIdleLink);
    auto radio = co_await radio_.lock();
    const std::string k = core::text::ascii_lower(id);
    // A link used again since this check was started is younger; its own check closes it.
    auto idle = with_links([&](LinkMap& links) -> PeripheralHandle {
        const auto it = links.find(k);
        if (it == links.end() || clock_->now() - it->second.last_used < kIdleLink) return nullptr;
        return it->second.peripheral;
    });
    if (!idle) co_return;
    (void)co_await idle->disconnect();
    forget(id);
}

}  // namespace tavlo::devices::bluetooth
