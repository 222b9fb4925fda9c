/*
 * Decides which Bluetooth devices look like printers and where their data is written, and keeps
 * the state that scans, prints and presence checks share. A scan gets the adapter, takes the radio
 * lock, lets discovery run for a set time, then turns each device that was heard into a Found and
 * records when. Presence checks answer at once from those records and the kept links, and at most
 * start a scan in the background. Ids pass through key() before they index a map, so "AA:01" and
 * "aa:01" share one entry.
 */
#include <algorithm>
#include <cassert>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo/core/text.hpp"
#include "tavlo/devices/ble_bluez.hpp"
#include "tavlo/devices/bluetooth.hpp"

namespace tavlo::devices::bluetooth {

namespace asio = boost::asio;

// --- UUIDs -------------------------------------------------------------------------------------

namespace {

// Gives -1 for anything that is not a hex digit, so callers test for a negative value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only for literals known to be well formed: the dereference relies on it, and the assert checks
// it in debug builds.
Uuid uuid(std::string_view text) {
    auto parsed = Uuid::parse(text);
    assert(parsed);
    return *parsed;
}

}  // namespace

// Takes the dashed 36-character form only, in either letter case. The 32 digits fill the 16 bytes
// in reading order.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The groups have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash
        // position and i + 1 stays inside the text. A dash anywhere else fails here as a
        // non-digit.
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string Uuid::to_string() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte counts, not text positions: 4 bytes are 8 digits, so the first dash lands
        // at index 8, where parse() expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

// --- Pure rules --------------------------------------------------------------------------------

const std::array<PrinterPair, 5>& printer_pairs() {
    // Built once, on the first call. The order counts: pick() tries the pairs from top to bottom.
    static const std::array<PrinterPair, 5> pairs{{
        {uuid("000018f0-0000-1000-8000-00805f9b34fb"), uuid("00002af1-0000-1000-8000-00805f9b34fb")},
        {uuid("49535343-fe7d-4ae5-8fa9-9fafd205e455"), uuid("49535343-8841-43f4-a8d4-ecbe34729bb3")},
        {uuid("e7810a71-73ae-499d-8c15-faa9aef0c3f2"), uuid("bef8d6c9-9c21-4c9e-b632-bd58c1009f9f")},
        {uuid("0000ff00-0000-1000-8000-00805f9b34fb"), uuid("0000ff02-0000-1000-8000-00805f9b34fb")},
        {uuid("0000ffe0-0000-1000-8000-00805f9b34fb"), uuid("0000ffe1-0000-1000-8000-00805f9b34fb")},
    }};
    return pairs;
}

// One known service is enough whatever the name says; the name is tried only after that. A device
// with neither a known service nor a name gives false.
bool looks_like_printer(std::optional<std::string_view> name, std::span<const Uuid> services) {
    for (const auto& service : services) {
        for (const auto& pair : printer_pairs()) {
            if (service == pair.service) return true;
        }
    }
    if (name) {
        static constexpr std::string_view kFragments[] = {"print",    "impres",  "pos",     "mtp",  "rpp",
                                                          "xp-",      "pt-",     "mpt",     "zj-",  "goojprt",
                                                          "peripage", "thermal", "receipt", "58mm", "80mm"};
        // The fragments are lower case and may sit anywhere in the name, so "BT-Printer" matches
        // through "print".
        const std::string lower = core::text::ascii_lower(*name);
        for (auto fragment : kFragments) {
            if (lower.find(fragment) != std::string::npos) return true;
        }
    }
    return false;
}

namespace {

// Generic Access, Generic Attribute, Device Information and Battery Service never take print data.
bool is_standard_service(const Uuid& service) {
    static const Uuid base = uuid("00000000-0000-1000-8000-00805f9b34fb");
    // The last twelve bytes must be those of the Bluetooth base UUID; otherwise the number in
    // front has no standard meaning.
    if (!std::equal(service.bytes.begin() + 4, service.bytes.end(), base.bytes.begin() + 4)) return false;
    // Joins two bytes into the 16-bit number: 0x18 and 0x0a give 0x180a.
    const unsigned low = (unsigned{service.bytes[2]} << 8) | service.bytes[3];
    return low == 0x1800 || low == 0x1801 || low == 0x180a || low == 0x180f;
}

bool writable(const CharacteristicInfo& c) { return c.can_write || c.can_write_without_response; }

// Takes a write with response when both kinds are offered. The entry must already have passed
// writable(), because without_response is also what an unwritable one would get.
Pick pick_at(std::span<const CharacteristicInfo> list, std::size_t i) {
    return {i, list[i].can_write ? WriteType::with_response : WriteType::without_response};
}

}  // namespace

// The result holds an index into the caller's list, so it is meaningful only with that same list.
// Nothing is returned when no characteristic qualifies.
std::optional<Pick> pick(std::span<const CharacteristicInfo> characteristics) {
    // A known pair wins over a characteristic listed earlier.
    for (const auto& pair : printer_pairs()) {
        for (std::size_t i = 0; i < characteristics.size(); ++i) {
            const auto& c = characteristics[i];
            // A known pair that cannot be written is passed over and the search goes on with the
            // next pair.
            if (c.service == pair.service && c.characteristic == pair.characteristic && writable(c)) {
                return pick_at(characteristics, i);
            }
        }
    }
    // Without a known pair, the first writable characteristic in list order wins, outside the
    // standard services.
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
        const auto& c = characteristics[i];
        if (writable(c) && !is_standard_service(c.service)) return pick_at(characteristics, i);
    }
    return std::nullopt;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

std::string key(std::string_view id) { return core::text::ascii_lower(id); }

}  // namespace

// The id may be the stack's identifier or the device address. An empty address is never compared,
// or an empty id would match a device that reports none.
bool matches(const Peripheral& peripheral, std::string_view id) {
    if (iequals(peripheral.identifier(), id)) return true;
    const std::string address = peripheral.address();
    return !address.empty() && iequals(address, id);
}

PrintError ble(const StackError& error) {
    // Staff get words they can act on; the stack's own text stays for the log.
    switch (error.cause) {
        case StackError::Cause::radio_off: return PrintError::no_bluetooth().with_stack_text(error.text);
        case StackError::Cause::no_service:
            return PrintError::bluetooth_error("the computer's Bluetooth service is not running")
                .with_stack_text(error.text);
        case StackError::Cause::other: break;
    }
    // Here the stack's words are the error's own detail, so stack_text stays empty.
    return PrintError::bluetooth_error(error.text);
}

// --- The lock ----------------------------------------------------------------------------------

// A channel with room for one token: holding the lock is having put the token in.
struct AsyncLock::Impl {
    // The concurrent kind of channel allows use from several threads, and the system executor ties
    // the lock to no caller's context.
    asio::experimental::concurrent_channel<asio::system_executor, void(boost::system::error_code)> channel{
        asio::system_executor(), 1};
};

AsyncLock::AsyncLock() : impl_(std::make_unique<Impl>()) {}
AsyncLock::~AsyncLock() = default;

// Waits while another holder's token fills the channel, without blocking a thread. A cancelled
// wait throws before a Guard exists, so there is nothing to release.
asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    co_await impl_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
}

// Never waits: when the lock is held elsewhere the Guard comes back empty, and the caller must
// test it.
AsyncLock::Guard AsyncLock::try_lock() {
    return impl_->channel.try_send(boost::system::error_code{}) ? Guard(this) : Guard();
}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first; overwriting the pointer would leave its token in the
        // channel and block later callers for good.
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void AsyncLock::Guard::unlock() {
    // The pointer is cleared before the release, so a second call does nothing.
    if (auto* lock = std::exchange(lock_, nullptr)) {
        // Removing the token lets the next waiter in. The receive stands outside the assert
        // because release builds drop the assert's expression.
        [[maybe_unused]] const bool taken = lock->impl_->channel.try_receive([](boost::system::error_code) {});
        assert(taken);
    }
}

// --- Clock -------------------------------------------------------------------------------------

namespace {

class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_for(duration d) override {
        // The timer runs on the executor of the waiting coroutine, so cancelling that coroutine
        // ends the sleep early.
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::steady() {
    static const auto clock = std::make_shared<SteadyClock>();
    return clock;
}

// --- Shared state ------------------------------------------------------------------------------

Bluetooth::Bluetooth(std::shared_ptr<Central> central, std::shared_ptr<Clock> clock)
    : central_(std::move(central)), clock_(std::move(clock)) {}

// The object must belong to a shared_ptr from the start, because seen_recently() calls
// shared_from_this().
std::shared_ptr<Bluetooth> Bluetooth::create(std::shared_ptr<Central> central, std::shared_ptr<Clock> clock) {
    return std::shared_ptr<Bluetooth>(new Bluetooth(std::move(central), std::move(clock)));
}

Bluetooth& Bluetooth::shared() {
    // Never freed: detached idle checks and background scans may outlive every caller.
    static auto* instance = new std::shared_ptr<Bluetooth>(create(bluez::central(), Clock::steady()));
    return **instance;
}

asio::awaitable<Result<AdapterHandle>> Bluetooth::adapter() {
    {
        // The mutex covers only the pointer and is let go before each co_await: a coroutine may
        // resume on another thread, and a std::mutex must be unlocked by the thread that locked
        // it.
        std::lock_guard lock(adapter_mutex_);
        if (adapter_) co_return adapter_;
    }
    // One caller looks at a time; the others wait and take what it found.
    auto guard = co_await adapter_init_.lock();
    {
        std::lock_guard lock(adapter_mutex_);
        if (adapter_) co_return adapter_;
    }
    // Not found stays unremembered: Bluetooth turned on after start-up is found by the next caller.
    auto adapters = co_await central_->adapters();
    // A failed query and an empty list give the same error.
    if (!adapters || adapters->empty()) co_return std::unexpected(PrintError::no_bluetooth());
    std::lock_guard lock(adapter_mutex_);
    // The first adapter listed is used and kept for later calls.
    adapter_ = adapters->front();
    co_return adapter_;
}

asio::awaitable<Result<std::vector<Found>>> Bluetooth::scan(Clock::duration length) {
    auto adapter = co_await this->adapter();
    if (!adapter) co_return std::unexpected(adapter.error());
    // Taken after the adapter is known, so a slow lookup does not hold up the radio. The guard
    // lives in this coroutine until the scan has ended.
    auto radio = co_await radio_.lock();
    co_return co_await scan_locked(*adapter, length);
}

// The caller must hold the radio lock for the whole call.
asio::awaitable<Result<std::vector<Found>>> Bluetooth::scan_locked(AdapterHandle adapter, Clock::duration length) {
    if (auto started = co_await adapter->start_scan(); !started) co_return std::unexpected(ble(started.error()));
    co_await clock_->sleep_for(length);
    // Read while discovery still runs: when its last client stops, BlueZ drops every device's signal
    // reading, and a list taken after the stop would hold no device that was heard.
    auto peripherals = co_await adapter->peripherals();
    (void)co_await adapter->stop_scan();
    // Looked at only after the stop, so a failed listing still ends discovery.
    if (!peripherals) co_return std::unexpected(ble(peripherals.error()));

    std::vector<Found> found;
    for (const auto& peripheral : *peripherals) {
        auto described = co_await describe(peripheral);
        // A device that cannot be described, or has no signal reading, is left out and not marked
        // as seen; it does not fail the scan.
        if (!described || !described->signal) continue;
        mark_seen(described->identifier);
        found.push_back(std::move(*described));
    }
    // Stamped at the end and even when nothing was found, so the wait for the next background scan
    // counts from here.
    with_seen([&](SeenState& state) { state.last_scan = clock_->now(); });
    // Likely printers come first, then the stronger signal: -50 goes before -70. Equal entries
    // keep their order, and the dereferences rely on the filter above.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.looks_like_printer != b.looks_like_printer) return a.looks_like_printer;
        return *a.signal > *b.signal;
    });
    co_return found;
}

asio::awaitable<std::optional<Found>> Bluetooth::describe(PeripheralHandle peripheral) {
    auto properties = co_await peripheral->properties();
    if (!properties || !*properties) co_return std::nullopt;
    auto& p = **properties;
    // The local name wins over the advertised one. The last field is a placeholder until the next
    // statement, which needs the chosen name.
    Found found{peripheral->identifier(), p.local_name ? p.local_name : p.advertised_name, p.rssi, false};
    found.looks_like_printer =
        looks_like_printer(found.name ? std::optional<std::string_view>(*found.name) : std::nullopt, p.services);
    co_return found;
}

void Bluetooth::mark_seen(std::string_view id) {
    with_seen([&](SeenState& state) { state.seen[key(id)] = clock_->now(); });
}

bool Bluetooth::seen_recently(std::string_view id) {
    // Without an executor the question is only answered; no scan is started.
    return seen_recently(id, static_cast<const asio::any_io_executor*>(nullptr));
}

bool Bluetooth::seen_recently(std::string_view id, const asio::any_io_executor& executor) {
    return seen_recently(id, &executor);
}

bool Bluetooth::seen_recently(std::string_view id, const asio::any_io_executor* executor) {
    const std::string k = key(id);
    // A kept link counts as present whatever its age, and returns before a scan is considered.
    if (with_links([&](LinkMap& links) { return links.contains(k); })) return true;
    bool due = false;
    const bool present = with_seen([&](SeenState& state) {
        const auto now = clock_->now();
        const auto it = state.seen.find(k);
        const bool recent = it != state.seen.end() && now - it->second < kPresentFor;
        if (!state.last_scan || now - *state.last_scan > kBackgroundScanEvery) {
            // Claimed under the same lock as the test, before the scan runs, so callers arriving
            // together do not each start one.
            state.last_scan = now;
            due = true;
        }
        return recent;
    });
    if (due && executor) {
        // Started outside the lock. The captured self keeps this object alive until the scan ends,
        // and its findings serve later calls, not this answer.
        asio::co_spawn(
            *executor, [self = shared_from_this()] { return self->background_scan(); }, asio::detached);
    }
    return present;
}

asio::awaitable<void> Bluetooth::background_scan() {
    auto looking = look_around(kBackgroundScanLength);
    (void)co_await std::move(looking);
}

// False when there is no adapter or the radio is busy. True means the scan was tried, even if it
// failed, since its result is dropped and only the seen times matter.
asio::awaitable<bool> Bluetooth::look_around(Clock::duration length) {
    auto adapter = co_await this->adapter();
    if (!adapter) co_return false;
    // A probe never queues a scan behind a print.
    auto radio = radio_.try_lock();
    if (!radio) co_return false;
    auto scanning = scan_locked(*adapter, length);
    (void)co_await std::move(scanning);
    co_return true;
}

// Unlike seen_recently(), this applies no age limit and ignores kept links.
std::optional<Clock::time_point> Bluetooth::last_seen(std::string_view id) {
    return with_seen([&](SeenState& state) -> std::optional<Clock::time_point> {
        const auto it = state.seen.find(key(id));
        if (it == state.seen.end()) return std::nullopt;
        return it->second;
    });
}

void Bluetooth::keep(std::string_view id, PeripheralHandle peripheral) {
    Link link{std::move(peripheral), clock_->now()};
    // For a new id, operator[] first makes an empty Link, and the swap then leaves that empty one
    // in the local variable.
    with_links([&](LinkMap& links) { std::swap(links[key(id)], link); });
    // The replaced handle is released here, outside the lock.
}

// Null when no link is kept for the id. This is a lookup only and does not test the connection.
PeripheralHandle Bluetooth::linked(std::string_view id) {
    return with_links([&](LinkMap& links) -> PeripheralHandle {
        const auto it = links.find(key(id));
        return it == links.end() ? nullptr : it->second.peripheral;
    });
}

void Bluetooth::forget(std::string_view id) {
    // Receives the removed link so that its handle is released on return, after the map's lock is
    // gone.
    Link dropped;
    with_links([&](LinkMap& links) {
        if (auto node = links.extract(key(id))) dropped = std::move(node.mapped());
    });
    // Set even when no link was kept. It follows the removal, so a thread that reads true with
    // acquire order also sees that removal.
    needs_fresh_.store(true, std::memory_order_release);
}

// --- The process-wide instance -----------------------------------------------------------------

asio::awaitable<Result<std::vector<Found>>> scan(Clock::duration length) { return Bluetooth::shared().scan(length); }

// Both arguments are taken by value and moved on, since the awaitable may run after the caller's
// own copies are gone.
asio::awaitable<Result<void>> print(std::string id, transport::Bytes bytes) {
    return Bluetooth::shared().print(std::move(id), std::move(bytes));
}

// A due scan runs on this executor and can outlast the call.
bool seen_recently(std::string_view id, const asio::any_io_executor& executor) {
    return Bluetooth::shared().seen_recently(id, executor);
}

}  // namespace tavlo::devices::bluetooth
