#pragma once

// The realtime feed's registry and vocabulary: the broadcast channel that the
// tail feeds and every WebSocket session reads, the presence table of
// devices with an open session, the messages of the protocol and the filter
// that decides what one session may see. The sessions and the tail
// themselves live in realtime_feed.hpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/hub/state.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::realtime {

namespace asio = boost::asio;

// ---------------------------------------------------------------- events on the wire

// The text of one frame, shared by every session that sends it; null: nothing to send.
using Frame = std::shared_ptr<const std::string>;

// One event as the tail hands it to the sessions.
struct Wire {
    std::int64_t seq = 0;
    std::string type;
    std::string entity;
    std::string entity_id;
    std::string_view topic;  // one of the topic names, a constant
    Frame frame;             // the full event frame
};

// The topic of an entity: "orders", "tables", "menu", "inventory", "shifts",
// "staff", "devices", "service", or "system" for any other.
std::string_view topic_for(std::string_view entity);

// The Wire of a stored event: its topic, its alert and the frame text, made once.
Wire wire(const store::events::Event& event);

// The frame without "data" and "alert", for table tablets.
std::string reduced_frame(const Wire& w);

// ---------------------------------------------------------------- client messages

struct Hello {
    std::string token;
    std::optional<std::int64_t> since;
    std::vector<std::string> topics;
    bool operator==(const Hello&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
using ClientMsg = std::variant<Hello, Ping>;

// One text frame of the client, or none when it is unreadable: not a JSON
// object, no or another "type", a member named twice, a member of the wrong
// type (a hello's "token" not a string, "since" neither a signed 64-bit
// integer nor null, "topics" not an array of strings). Other members are ignored.
std::optional<ClientMsg> read_client_msg(std::string_view text);

// The hub's frames, compact with members in byte order.
std::string welcome_text(std::string_view hub_id, std::int64_t seq);
std::string error_text(std::string_view code);  // "hello_required", "unauthorized", "revoked"
std::string resync_text(std::string_view reason);  // "gap_too_large", "lagged"
std::string pong_text();

// Where a session starts after its welcome, from the client's "since" and
// the head of the log. The gap is computed exactly for every 64-bit "since".
struct CatchUp {
    enum class Kind { none, replay, resync };
    Kind kind = Kind::none;
    std::int64_t cursor = 0;  // the session's cursor before any replayed event
    bool operator==(const CatchUp&) const = default;
};
inline constexpr std::int64_t kMaxReplay = 1000;
CatchUp plan_catch_up(std::optional<std::int64_t> since, std::int64_t head);

// ---------------------------------------------------------------- filter

// The part of a filter that only table tablets have.
struct TableDevice {
    std::string device_id;
    std::optional<std::string> table_id;  // where the tablet stands now
};

// What one session may see; owned and changed by its session only.
class Filter {
public:
    Filter(std::vector<std::string> topics, std::optional<TableDevice> table, store::Store store)
        : topics_(std::move(topics)), table_(std::move(table)), store_(std::move(store)) {}

    // The frame to send for this event, or null. Reads the store for table
    // tablets only (and may then move the tablet to another table).
    Frame decide(const Wire& w);
    // decide() for a session: on the blocking pool when it reads the store.
    asio::awaitable<Frame> view(const Wire& w, asio::thread_pool& blocking);

    bool reads_store() const { return table_.has_value(); }
    const std::optional<TableDevice>& table() const { return table_; }
    const std::vector<std::string>& topics() const { return topics_; }

private:
    std::vector<std::string> topics_;
    std::optional<TableDevice> table_;
    store::Store store_;
};

// ---------------------------------------------------------------- time

// A timer of one session, used on that session's strand only.
class Timer {
public:
    virtual ~Timer() = default;
    // Completes when the clock reaches `at`, or earlier after cancel().
    virtual asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) = 0;
    // Ends a pending wait at once; nothing when none is pending.
    virtual void cancel() = 0;
};

// The sessions' clock: the steady clock, or a test's own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::unique_ptr<Timer> make_timer(const asio::any_io_executor& ex) = 0;
};
std::shared_ptr<Clock> steady_clock();

// How sessions run; read by each session when it starts.
struct Settings {
    std::chrono::milliseconds hello_timeout{10'000};
    std::chrono::milliseconds idle_timeout{45'000};
    // The longest one frame may take to go out before the session is dropped.
    std::chrono::milliseconds write_timeout{10'000};
    // The 101 answer, and the protocol's own closing handshake.
    std::chrono::milliseconds handshake_timeout{10'000};
    std::size_t max_message = 64 * 1024;
    std::shared_ptr<Clock> clock;  // none: the steady clock
};

// ---------------------------------------------------------------- registry

namespace detail {
struct Channel;
struct Waiter;
}  // namespace detail

// A receiving end of the broadcast channel, one per session.
class Receiver {
public:
    struct Lagged {
        std::uint64_t missed = 0;
    };
    struct Closed {};
    // The tail started after `head`: a receiver subscribed before that may
    // have missed events up to `head`, which the tail never sends.
    struct Started {
        std::int64_t head = 0;
    };
    using Received = std::variant<std::shared_ptr<const Wire>, Lagged, Closed, Started>;

    Receiver() = default;
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    ~Receiver();

    // The next value in sending order; Lagged once when the values that came
    // after the last one taken no longer fit the channel (it then goes on
    // with the oldest one still held); Closed when the channel is closed or
    // cancel() was called. At most one call at a time.
    asio::awaitable<Received> recv();
    // What recv() would give now, without waiting; none when it would wait.
    std::optional<Received> try_recv();
    // Wakes a pending recv(), which gives Closed; so do all later calls. Thread-safe.
    void cancel();

private:
    friend class Realtime;
    Receiver(std::shared_ptr<detail::Channel> channel, std::uint64_t position);
    std::shared_ptr<detail::Channel> channel_;
    std::shared_ptr<detail::Waiter> waiter_;
};

// A session as the revocation of its device reaches it. Thread-safe.
class Revocable {
public:
    virtual ~Revocable() = default;
    virtual void revoke() = 0;
};

class Realtime {
public:
    static constexpr std::size_t kCapacity = 1024;

    Realtime() : Realtime(kCapacity) {}
    explicit Realtime(std::size_t capacity);
    ~Realtime();
    Realtime(const Realtime&) = delete;
    Realtime& operator=(const Realtime&) = delete;

    // The channel. Values sent while nobody is subscribed are dropped; after
    // close() nothing is sent any more and every receiver gets Closed.
    Receiver subscribe();
    void send(Wire w);
    // The tail starts after `head`: receivers subscribed by now get Started
    // in its place among the values.
    void start(std::int64_t head);
    void close();
    std::size_t receivers() const;

    // The presence table: open sessions per device, counted from the end of
    // their catch-up until they end.
    void connected(const std::string& device_id);
    void disconnected(const std::string& device_id);
    bool is_online(std::string_view device_id) const;

    // Ending a revoked device's sessions. A session reads the epoch before it
    // authenticates and attaches once it knows its device: attach() refuses
    // (false) when the device was revoked after that epoch, so a revocation
    // that raced the sign-in still reaches it.
    std::uint64_t revocation_epoch() const;
    bool attach(const std::string& device_id, const std::shared_ptr<Revocable>& session, std::uint64_t epoch);
    void detach(const std::string& device_id, const Revocable* session);
    void revoke(std::string_view device_id);

    // Only before sessions start (tests change the clock and the limits).
    void set_settings(Settings settings);
    Settings settings() const;

private:
    void put(Wire w, bool start);

    std::shared_ptr<detail::Channel> channel_;

    mutable std::mutex presence_mutex_;
    std::map<std::string, std::uint64_t, std::less<>> presence_;

    mutable std::mutex sessions_mutex_;
    std::multimap<std::string, std::weak_ptr<Revocable>, std::less<>> sessions_;
    std::map<std::string, std::uint64_t, std::less<>> revoked_at_;
    std::uint64_t epoch_ = 0;

    mutable std::mutex settings_mutex_;
    Settings settings_;
};

// The registry of a hub's state, made with the state (which also connects
// the device routes' presence hooks to it).
std::shared_ptr<Realtime> of(const AppState& state);

}  // namespace tavlo::hub::realtime
