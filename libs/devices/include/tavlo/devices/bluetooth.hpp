#pragma once

// Bluetooth LE printers: the adapter, the radio lock, the link and seen caches, scanning,
// presence, and printing over a link that stays open for reuse until it has been idle.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavlo/devices/ble_central.hpp"
#include "tavlo/devices/transport.hpp"

namespace tavlo::devices::bluetooth {

using transport::PrintError;
template <class T>
using Result = std::expected<T, PrintError>;

using namespace std::chrono_literals;

inline constexpr Clock::duration kPresentFor = 180s;  // a seen entry younger than this is present
inline constexpr Clock::duration kBackgroundScanEvery = 60s;
inline constexpr Clock::duration kBackgroundScanLength = 4s;
inline constexpr int kConnectAttempts = 2;
inline constexpr Clock::duration kRetryPause = 500ms;
inline constexpr Clock::duration kSearchLength = 8s;
inline constexpr Clock::duration kSearchPoll = 250ms;
inline constexpr Clock::duration kConnectLimit = 10s;
inline constexpr std::size_t kPieceSize = 20;
inline constexpr Clock::duration kPiecePause = 20ms;
inline constexpr Clock::duration kSettleWithoutResponse = 500ms;
inline constexpr Clock::duration kSettleWithResponse = 300ms;
inline constexpr Clock::duration kIdleLink = 120s;

// One device in the result of a scan.
struct Found {
    std::string identifier;
    std::optional<std::string> name;
    std::optional<std::int16_t> signal;  // dBm; always present in a scan result
    bool looks_like_printer = false;
    bool operator==(const Found&) const = default;
};

// The (service, characteristic) pairs that printers take their data on, in order of preference.
struct PrinterPair {
    Uuid service;
    Uuid characteristic;
};
const std::array<PrinterPair, 5>& printer_pairs();

// A characteristic as the choice of where to write sees it.
struct CharacteristicInfo {
    bool can_write = false;
    bool can_write_without_response = false;
    Uuid service;
    Uuid characteristic;
};
struct Pick {
    std::size_t index = 0;
    WriteType mode = WriteType::with_response;
    bool operator==(const Pick&) const = default;
};

// True for a printer service among `services`, or a printer-like word in the name.
bool looks_like_printer(std::optional<std::string_view> name, std::span<const Uuid> services);
// Where to write the print data: a known printer pair first, else the first writable
// characteristic outside the standard services; nothing when none can be written.
std::optional<Pick> pick(std::span<const CharacteristicInfo> characteristics);
// The peripheral's identifier or hardware address equals id, ignoring ASCII case.
bool matches(const Peripheral& peripheral, std::string_view id);
// The stack's error as a print failure.
PrintError ble(const StackError& error);

// A lock for coroutines: waiting for it can be cancelled, and it can be tried without waiting.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { unlock(); }
        void unlock();
        explicit operator bool() const { return lock_ != nullptr; }

    private:
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock();
    ~AsyncLock();
    boost::asio::awaitable<Guard> lock();
    Guard try_lock();  // empty when held

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The state every Bluetooth operation shares, and the operations on it. One instance lives for the
// process (`shared()`); tests make their own over a fake central and a virtual clock.
class Bluetooth : public std::enable_shared_from_this<Bluetooth> {
public:
    struct SeenState {
        std::unordered_map<std::string, Clock::time_point> seen;  // lowercase id -> last seen
        std::optional<Clock::time_point> last_scan;
    };
    struct Link {
        PeripheralHandle peripheral;
        Clock::time_point last_used;
    };
    using LinkMap = std::unordered_map<std::string, Link>;  // lowercase id -> link

    // Always held by a shared pointer: detached checks keep the instance alive while they wait.
    static std::shared_ptr<Bluetooth> create(std::shared_ptr<Central> central, std::shared_ptr<Clock> clock);
    Bluetooth(const Bluetooth&) = delete;
    Bluetooth& operator=(const Bluetooth&) = delete;

    // The process-wide instance over the system's Bluetooth stack, made on first use, never freed.
    static Bluetooth& shared();

    Clock& clock() { return *clock_; }
    AsyncLock& radio() { return radio_; }

    // The first adapter, kept once found. Without one: no_bluetooth, and the next call looks again.
    boost::asio::awaitable<Result<AdapterHandle>> adapter();

    // Scans for `length` holding the radio; printers first, then strongest signal first.
    boost::asio::awaitable<Result<std::vector<Found>>> scan(Clock::duration length);
    // The same, for a caller that holds the radio.
    boost::asio::awaitable<Result<std::vector<Found>>> scan_locked(AdapterHandle adapter, Clock::duration length);
    boost::asio::awaitable<std::optional<Found>> describe(PeripheralHandle peripheral);

    void mark_seen(std::string_view id);
    template <class F>
    auto with_seen(F&& op) {
        std::lock_guard lock(seen_mutex_);
        if (!seen_) seen_.emplace();
        return std::forward<F>(op)(*seen_);
    }
    // Answers at once from the caches. With an executor it may also start a background scan there,
    // at most one a minute, that keeps the seen cache fresh.
    bool seen_recently(std::string_view id);
    bool seen_recently(std::string_view id, const boost::asio::any_io_executor& executor);
    // When the peripheral was last heard by a scan or printed to; nothing when never.
    std::optional<Clock::time_point> last_seen(std::string_view id);
    // Scans for `length` if the radio is free (a check in the background never queues behind a
    // print); false when it was not, or there is no adapter.
    boost::asio::awaitable<bool> look_around(Clock::duration length);

    void keep(std::string_view id, PeripheralHandle peripheral);
    PeripheralHandle linked(std::string_view id);
    // Drops the link (without disconnecting) and makes the next search start afresh.
    void forget(std::string_view id);
    template <class F>
    auto with_links(F&& op) {
        std::lock_guard lock(links_mutex_);
        if (!links_) links_.emplace();
        return std::forward<F>(op)(*links_);
    }
    bool needs_fresh() const { return needs_fresh_.load(std::memory_order_acquire); }

    // Prints the bytes on the peripheral with this id within `limit` (else timeout), holding the
    // radio throughout. A print given up at the limit has written its last byte when this returns:
    // what was still on its way is cancelled, or waited for, before the answer.
    boost::asio::awaitable<Result<void>> print(std::string id, transport::Bytes bytes,
                                               Clock::duration limit = transport::kBluetoothFloor);
    boost::asio::awaitable<Result<PeripheralHandle>> connect(AdapterHandle adapter, std::string id);
    boost::asio::awaitable<Result<PeripheralHandle>> find(AdapterHandle adapter, std::string id, bool fresh);
    boost::asio::awaitable<Result<void>> write_all(PeripheralHandle peripheral, transport::Bytes bytes);
    // Closes the link once it has not been used for kIdleLink; the check runs on `executor`.
    void disconnect_when_idle(std::string id, const boost::asio::any_io_executor& executor);

private:
    Bluetooth(std::shared_ptr<Central> central, std::shared_ptr<Clock> clock);
    bool seen_recently(std::string_view id, const boost::asio::any_io_executor* executor);
    boost::asio::awaitable<void> background_scan();
    boost::asio::awaitable<void> idle_check(std::string id);
    struct Attempt;
    boost::asio::awaitable<Result<void>> attempt(std::string id, transport::Bytes bytes, std::shared_ptr<Attempt> at);

    std::shared_ptr<Central> central_;
    std::shared_ptr<Clock> clock_;
    AsyncLock adapter_init_;
    std::mutex adapter_mutex_;
    AdapterHandle adapter_;
    AsyncLock radio_;
    std::mutex links_mutex_;
    std::optional<LinkMap> links_;
    std::mutex seen_mutex_;
    std::optional<SeenState> seen_;
    std::atomic<bool> needs_fresh_{false};
};

// The same operations on the process-wide instance.
boost::asio::awaitable<Result<std::vector<Found>>> scan(Clock::duration length);
boost::asio::awaitable<Result<void>> print(std::string id, transport::Bytes bytes);
bool seen_recently(std::string_view id, const boost::asio::any_io_executor& executor);

}  // namespace tavlo::devices::bluetooth
