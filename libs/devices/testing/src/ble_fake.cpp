/*
 * Implements a virtual clock and a Bluetooth stack held in memory, so that timing tests finish
 * without real waiting. Sleeping coroutines register with the clock, and the run helpers alternate
 * between running every ready handler and moving time to the next wake-up. Adapter and peripheral
 * handles are thin views on one shared central, which holds the scripts, the known list, the links
 * and the scan state, and logs requests with their virtual time. There is no locking, so the
 * clock, the central and the io_context belong on one thread.
 */
#include "tavlo/devices/testing/ble_fake.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlo::devices::bluetooth::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- Virtual time ------------------------------------------------------------------------------

// A sleeper waits on a real timer that never expires; the clock cancels it when its time comes.
struct ManualClock::Sleeper {
    asio::steady_timer timer;
    // Tells a wake-up by the clock from a cancellation by anyone else, since both end the timer
    // wait in the same way.
    bool fired = false;
};

asio::awaitable<void> ManualClock::sleep_for(duration d) {
    // Keeps the clock alive while this coroutine is suspended, as the cleanup below still touches
    // its map.
    auto self = shared_from_this();
    Sleeper sleeper{asio::steady_timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max())};
    // A negative duration counts as zero, and even then the sleeper waits for the clock to be
    // advanced. The sequence number keeps sleepers with the same wake time apart and in the order
    // they registered.
    const auto key = std::pair(now_ + std::max(d, duration::zero()), next_++);
    sleepers_.emplace(key, &sleeper);
    // The map points into this coroutine's frame, so the entry has to go however the frame ends,
    // including by cancellation. After a normal wake-up the entry is already gone and the erase
    // does nothing.
    struct Unregister {
        ManualClock& clock;
        std::pair<time_point, std::uint64_t> key;
        ~Unregister() { clock.sleepers_.erase(key); }
    } unregister{*this, key};
    boost::system::error_code ec;
    co_await sleeper.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The wait's error code was redirected, so an outside cancellation has to be raised here or
    // the caller would take it for a finished sleep.
    if (!sleeper.fired) throw boost::system::system_error(asio::error::operation_aborted);
}

std::optional<Clock::time_point> ManualClock::next_wake() const {
    if (sleepers_.empty()) return std::nullopt;
    return sleepers_.begin()->first.first;
}

bool ManualClock::advance_to_next() {
    if (sleepers_.empty()) return false;
    now_ = std::max(now_, sleepers_.begin()->first.first);
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= now_) {
        Sleeper* s = sleepers_.begin()->second;
        sleepers_.erase(sleepers_.begin());
        // Must be set before the sleeper resumes. Cancelling only queues the resumption, which
        // runs at the next poll, so the pointer is still valid here although its map entry is
        // gone.
        s->fired = true;
        s->timer.cancel();
    }
    return true;
}

// Woken sleepers don't run in here, so a sleep they would start next is not seen. Where that
// matters, step with run_for instead.
void ManualClock::advance_to(time_point t) {
    while (!sleepers_.empty() && sleepers_.begin()->first.first <= t)
        advance_to_next();
    now_ = std::max(now_, t);
}

namespace {

void drain(asio::io_context& io) {
    for (;;) {
        // An io_context that has run out of work stays stopped, and poll would then return 0 even
        // with new handlers queued.
        if (io.stopped()) io.restart();
        if (io.poll() == 0) return;
    }
}

// Far beyond any timing of the radio: a test that gets here is stuck.
constexpr auto kRunawayLimit = std::chrono::hours(24);

}  // namespace

bool run_until(asio::io_context& io, ManualClock& clock, const std::function<bool()>& done) {
    const auto limit = clock.now() + kRunawayLimit;
    for (;;) {
        drain(io);
        // Checked before time moves, so the clock still shows the moment the condition came true
        // and tests can measure exact durations from it.
        if (done()) return true;
        if (clock.now() > limit || !clock.advance_to_next()) return false;
    }
}

void run_for(asio::io_context& io, ManualClock& clock, Clock::duration d) {
    const auto target = clock.now() + d;
    // One time step at a time, so that what a woken sleeper starts runs before the next step.
    for (;;) {
        drain(io);
        const auto next = clock.next_wake();
        // A sleeper due exactly at the target is still woken.
        if (!next || *next > target) break;
        clock.advance_to_next();
    }
    clock.advance_to(target);
    drain(io);
}

// --- The fake central --------------------------------------------------------------------------

namespace {

std::vector<Uuid> uuids(const std::vector<std::string>& texts) {
    std::vector<Uuid> out;
    for (const auto& t : texts) {
        if (auto u = Uuid::parse(t)) out.push_back(*u);
    }
    return out;
}

StackResult<void> ok() { return {}; }

}  // namespace

class FakeHandle final : public Peripheral {
public:
    // As BlueZ's objects, a handle holds the properties of the moment it was listed.
    FakeHandle(std::shared_ptr<FakeCentral> central, std::string id)
        : c_(std::move(central)), id_(std::move(id)), heard_(c_->keeps_rssi_ || c_->heard_now_.contains(id_)) {}

    std::string identifier() const override { return id_; }
    std::string address() const override { return c_->peripheral(id_).address; }

    // The script is read at call time, but the signal reading is given only if the handle had one
    // when it was listed.
    asio::awaitable<StackResult<std::optional<Properties>>> properties() override {
        const auto& p = c_->peripheral(id_);
        if (p.no_properties) co_return std::optional<Properties>();
        co_return std::optional<Properties>(
            Properties{p.local_name, p.advertised_name, heard_ ? p.rssi : std::nullopt, uuids(p.services)});
    }

    asio::awaitable<StackResult<bool>> is_connected() override {
        c_->record("connected", id_);
        co_return c_->connected(id_);
    }

    asio::awaitable<StackResult<void>> connect() override {
        c_->record("connect", id_);
        // This reference is held across the sleeps below. It stays valid when peripherals are
        // added meanwhile, because a deque doesn't move its elements on emplace_back.
        const auto& p = c_->peripheral(id_);
        // Out of range, a connect never finishes; the caller's limit ends it.
        if (!p.in_range) co_await c_->clock().sleep_for(std::chrono::hours(1));
        co_await c_->clock().sleep_for(p.connect_latency);
        if (p.connect_error) co_return std::unexpected(StackError{*p.connect_error});
        // The link is entered only after the latency, so a connect abandoned during the sleep
        // leaves no link behind.
        c_->connected_.insert(id_);
        writes_ = 0;
        co_return ok();
    }

    asio::awaitable<StackResult<void>> disconnect() override {
        c_->record("disconnect", id_);
        if (!c_->connected_.erase(id_)) co_return std::unexpected(StackError{"not connected"});
        co_return ok();
    }

    asio::awaitable<StackResult<void>> discover_services() override {
        c_->record("discover", id_);
        if (!c_->connected(id_)) co_return std::unexpected(StackError{"not connected"});
        if (const auto& e = c_->peripheral(id_).discover_error) co_return std::unexpected(StackError{*e});
        co_return ok();
    }

    asio::awaitable<StackResult<std::vector<Characteristic>>> characteristics() override {
        c_->record("characteristics", id_);
        std::vector<Characteristic> out;
        for (const auto& fc : c_->peripheral(id_).characteristics) {
            auto service = Uuid::parse(fc.service);
            auto uuid = Uuid::parse(fc.uuid);
            // Entries whose UUIDs don't parse are left out. The handle is the two scripted texts
            // joined by a slash, which is what write events record.
            if (service && uuid) out.push_back({*service, *uuid, fc.properties, fc.service + "/" + fc.uuid});
        }
        co_return out;
    }

    asio::awaitable<StackResult<void>> write(const Characteristic& characteristic, std::vector<std::uint8_t> piece,
                                             WriteType type) override {
        // Logged before the latency and the failure checks, so failed writes appear too, at the
        // time they were asked for.
        c_->record("write", id_, piece, type, characteristic.handle);
        const auto& p = c_->peripheral(id_);
        if (p.write_latency > Clock::duration::zero()) co_await c_->clock().sleep_for(p.write_latency);
        // Checked after the latency, so a link dropped during the write fails it.
        if (!c_->connected(id_)) co_return std::unexpected(StackError{"not connected"});
        // Pieces count from 0 since the connect: with 1, the first piece succeeds and the second
        // fails. A failed piece doesn't advance the count.
        if (p.fail_write_at && *p.fail_write_at == writes_) co_return std::unexpected(StackError{"write failed"});
        ++writes_;
        co_return ok();
    }

private:
    std::shared_ptr<FakeCentral> c_;
    std::string id_;
    bool heard_;  // had a signal reading when listed
    std::size_t writes_ = 0;
};

class FakeAdapter final : public Adapter {
public:
    explicit FakeAdapter(std::shared_ptr<FakeCentral> central) : c_(std::move(central)) {}

    asio::awaitable<StackResult<void>> start_scan() override {
        c_->record("start_scan");
        if (c_->scan_error_) co_return std::unexpected(StackError{*c_->scan_error_});
        // Starting again during a running scan keeps the first start time, from which the hearing
        // delays are measured.
        if (!c_->scanning_) c_->scan_since_ = c_->clock_->now();
        c_->scanning_ = true;
        co_return ok();
    }

    asio::awaitable<StackResult<void>> stop_scan() override {
        c_->record("stop_scan");
        // Must come before the scan is marked as stopped, because hear does nothing without a
        // running scan.
        c_->hear();
        c_->scanning_ = false;
        c_->heard_now_.clear();  // the stack's discovery cleanup drops every signal reading
        co_return ok();
    }

    asio::awaitable<StackResult<std::vector<PeripheralHandle>>> peripherals() override {
        c_->record("list");
        if (c_->list_error_) co_return std::unexpected(StackError{*c_->list_error_});
        // Hearing has no timer of its own and is worked out on request. With a delay of 300 ms, a
        // listing at 250 ms misses the peripheral and one at 500 ms has it.
        c_->hear();
        std::vector<PeripheralHandle> out;
        for (const auto& id : c_->known_)
            out.push_back(std::make_shared<FakeHandle>(c_, id));
        co_return out;
    }

    asio::awaitable<StackResult<void>> clear_peripherals() override {
        c_->record("clear");
        // Links and the scan's start time are kept, so a running scan puts its peripherals back at
        // the next listing.
        c_->known_.clear();
        co_return ok();
    }

private:
    std::shared_ptr<FakeCentral> c_;
};

FakePeripheral& FakeCentral::add(FakePeripheral peripheral) { return peripherals_.emplace_back(std::move(peripheral)); }

// Matches the exact spelling, including case, and throws for an identifier that was not added.
FakePeripheral& FakeCentral::peripheral(const std::string& identifier) {
    const auto it = std::find_if(peripherals_.begin(), peripherals_.end(),
                                 [&](const FakePeripheral& p) { return p.identifier == identifier; });
    if (it == peripherals_.end()) throw std::out_of_range("no fake peripheral " + identifier);
    return *it;
}

std::size_t FakeCentral::count(const std::string& what, const std::string& id) const {
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](const Event& e) { return e.what == what && (id.empty() || e.id == id); }));
}

std::vector<Event> FakeCentral::of(const std::string& what) const {
    std::vector<Event> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [&](const Event& e) { return e.what == what; });
    return out;
}

void FakeCentral::record(std::string what, std::string id, std::vector<std::uint8_t> bytes, WriteType type,
                         std::string characteristic) {
    events_.push_back(
        {clock_->now(), std::move(what), std::move(id), std::move(bytes), type, std::move(characteristic)});
}

void FakeCentral::hear() {
    if (!scanning_) return;
    const auto now = clock_->now();
    for (const auto& p : peripherals_) {
        // A peripheral is heard once the scan has lasted exactly its delay or longer.
        if (!p.in_range || now - scan_since_ < p.heard_after) continue;
        if (std::find(known_.begin(), known_.end(), p.identifier) == known_.end()) known_.push_back(p.identifier);
        heard_now_.insert(p.identifier);
    }
}

asio::awaitable<StackResult<std::vector<AdapterHandle>>> FakeCentral::adapters() {
    record("adapters");
    std::vector<AdapterHandle> out;
    if (adapter_present_) out.push_back(std::make_shared<FakeAdapter>(shared_from_this()));
    co_return out;
}

}  // namespace tavlo::devices::bluetooth::testing
