#pragma once

// The realtime feed at work: the GET /ws route that turns an HTTP request of
// either listener into a WebSocket session, and the tail that reads the
// event log and broadcasts each new event to the sessions.
//
//   auto tail = realtime::tail(state, io.get_executor(), blocking);  // at start-up
//   ...
//   tail->stop();                 // at shutdown, before the channel is closed
//   realtime::of(state)->close(); // every session ends

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/realtime.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub::realtime {

// GET /ws under the API prefix, a public route: hands the connection to a
// session of its own, which signs in by its first message. A request that is
// no valid upgrade gets the WebSocket layer's refusal and no session.
Task<Response> upgrade(Request& rq);

// Reads the event log every `period` and sends each new event on the
// registry's channel, the only sender there is.
class Tail : public std::enable_shared_from_this<Tail> {
public:
    static constexpr std::int64_t kPage = 500;

    explicit Tail(AppState state) : state_(std::move(state)), rt_(of(state_)) {}

    // The cursor starts at the newest event of the log (0 when that read
    // fails), announced on the channel (Realtime::start).
    void init();
    // One firing: at most one page after the cursor, sent in order. The
    // number of events sent; none when the read failed (the cursor stays).
    std::optional<std::size_t> step();
    std::int64_t cursor() const { return cursor_.load(); }

    // Runs init() and then step() every `period` (the first at once) on the
    // blocking pool, timed on `ex`; a commit through the hub's store wakes it
    // at once, the period serving writers outside the hub.
    void start(const asio::any_io_executor& ex, asio::thread_pool& blocking,
               std::chrono::milliseconds period = std::chrono::milliseconds(100));
    // Ends the loop and waits until it has ended. Not on a thread of the runtime.
    void stop();

    // Tests only: every tail of the process runs `hook` at the head of
    // init(), before it reads where it starts; empty: none.
    static void set_start_hook(std::function<void()> hook);

private:
    static Task<void> loop(std::shared_ptr<Tail> self);
    void wake();

    AppState state_;
    std::shared_ptr<Realtime> rt_;
    std::atomic<std::int64_t> cursor_{0};
    asio::thread_pool* blocking_ = nullptr;
    std::chrono::milliseconds period_{100};
    std::optional<asio::steady_timer> timer_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> woken_{false};  // a commit came since the last step began
    std::uint64_t listener_ = 0;      // the store's commit listener
    std::promise<void> ended_;
    bool started_ = false;
    // Whether the last page failed to read: a lasting store error is told
    // once, and again when the feed reads anew.
    bool failing_ = false;
};

// A running tail of the hub (start-up step "realtime tail").
std::shared_ptr<Tail> tail(const AppState& state, const asio::any_io_executor& ex, asio::thread_pool& blocking);

}  // namespace tavlo::hub::realtime
