// One WebSocket session of the realtime feed, on either listener. All of a
// session runs on its connection's strand as three coroutines once it is
// live: the main one (sign-in, catch-up, then the channel), a reader of the
// client's frames, and a watcher of the deadlines (hello, idle, a write that
// does not finish). Any of them ends the session by closing the socket,
// which ends the others.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>
#include <variant>

#include "tavlo/core/device.hpp"
#include "tavlo/hub/auth.hpp"
#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/upgrade.hpp"
#include "tavlo/hub/wire.hpp"
#include "tavlo/net/any_stream.hpp"
#include "tavlo/net/websocket.hpp"
#include "tavlo/store/devices.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::hub::realtime {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

Frame shared(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The hub id, made on first use: a write, so in a transaction.
std::expected<std::string, store::Error> hub_id(const store::Store& store) {
    return store::transact(store, [](store::Tx tx) { return store::devices::hub_id(tx); });
}

const Frame& pong_frame() {
    static const Frame f = shared(pong_text());
    return f;
}
const Frame& error_frame(std::string_view code) {
    static const Frame hello_required = shared(error_text("hello_required"));
    static const Frame unauthorized = shared(error_text("unauthorized"));
    static const Frame revoked = shared(error_text("revoked"));
    if (code == "unauthorized") return unauthorized;
    if (code == "revoked") return revoked;
    return hello_required;
}
const Frame& resync_frame(std::string_view reason) {
    static const Frame gap = shared(resync_text("gap_too_large"));
    static const Frame lagged = shared(resync_text("lagged"));
    return reason == "lagged" ? lagged : gap;
}

// What sign-in reads besides the token: the head of the log and the hub's id.
struct Start {
    std::int64_t head = 0;
    std::expected<std::string, store::Error> hub_id;
};

// One type for both listeners: the WebSocket code is compiled once.
class Session final : public Connections::Entry, public Revocable, public std::enable_shared_from_this<Session> {
public:
    Session(net::AnyStream next, AppState state, asio::thread_pool& blocking, bool network)
        : ws_(std::move(next)),
          strand_(ws_.stream().get_executor()),
          state_(std::move(state)),
          rt_(of(state_)),
          blocking_(blocking),
          network_(network),
          settings_(rt_->settings()),
          clock_(settings_.clock),
          timer_(clock_->make_timer(strand_)),
          turn_(strand_) {
        turn_.expires_at(asio::steady_timer::time_point::max());
    }

    static void start(std::shared_ptr<Session> self, Connections* connections, Request::Head head) {
        if (connections) self->ticket_ = connections->add(self);
        auto ex = self->strand_;
        asio::co_spawn(ex, run(std::move(self), std::move(head)), asio::detached);
    }

    // What the connection keeps while it lives.
    void hold(std::shared_ptr<void> h) { hold_ = std::move(h); }

    // Shutdown: a session has no request to finish, so both close at once.
    void close_idle() override { close_now(); }
    void close_now() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->end(); });
    }
    void revoke() override {
        asio::post(strand_, [self = this->shared_from_this()] {
            self->revoked_ = true;
            self->rx_.cancel();
        });
    }

private:
    enum class Phase { accepting, hello, signing_in, live };

    Realtime& realtime() { return *rt_; }

    static Task<void> run(std::shared_ptr<Session> self, Request::Head head) {
        try {
            co_await self->serve(std::move(head));
        } catch (const std::exception& e) {
            // Sessions end by their own rules; an exception is a fault worth one line.
            error::report("realtime session: ", e.what());
        } catch (...) {
            error::report("realtime session: ", "ended by an unknown exception");
        }
        self->end();
    }

    Task<void> serve(Request::Head head) {
        auto self = this->shared_from_this();
        std::weak_ptr<Session> weak = self;
        // The handshake's own time limit, no idle limit or pings of the
        // layer's own, and every message written as one frame.
        ws_.set_options({.handshake_timeout = settings_.handshake_timeout,
                         .max_message = settings_.max_message,
                         .fragment = false});
        ws_.on_control([weak](net::WebSocket::Control kind, std::string_view) {
            if (auto s = weak.lock()) s->on_control(kind);
        });
        ws_.stream().tcp().expires_never();
        const auto upgrade_request = wire::to_message(head);
        auto aec = co_await ws_.accept(upgrade_request);
        if (aec || ended_) co_return;

        // 1. The hello, within its time.
        phase_ = Phase::hello;
        deadline_ = clock_->now() + settings_.hello_timeout;
        watching_ = true;
        asio::co_spawn(strand_, watch(self), asio::detached);
        auto first = co_await ws_.read();
        if (first.error || ended_ || !first.text) co_return;
        auto msg = read_client_msg(first.data);
        Hello* hello = msg ? std::get_if<Hello>(&*msg) : nullptr;
        if (!hello) {
            co_await write(error_frame("hello_required"));
            co_return;
        }
        phase_ = Phase::signing_in;
        deadline_.reset();

        // 2. Its token, by the rule of the listener.
        const std::uint64_t epoch = realtime().revocation_epoch();
        std::string token = std::move(hello->token);
        std::optional<std::string> no_address;
        auto caller = co_await auth::authenticate(state_, blocking_, std::move(token), std::move(no_address), network_);
        if (ended_) co_return;
        // A failed lookup is no refusal: the client reconnects and keeps its token.
        if (!caller) co_return;
        if (!*caller) {
            co_await write(error_frame("unauthorized"));
            co_return;
        }

        // 3. The filter, and the device for presence and revocation.
        std::optional<TableDevice> table;
        if (auto* paired = std::get_if<auth::PairedDevice>(&**caller)) {
            device_id_ = paired->device.id;
            if (realtime().attach(*device_id_, self, epoch)) {
                attached_ = true;
            } else {
                revoked_ = true;
            }
            if (paired->device.kind == core::device::DeviceKind::table) {
                table = TableDevice{paired->device.id, paired->device.table_id};
            }
        }
        filter_.emplace(std::move(hello->topics), std::move(table), state_.store());

        // 4-6. Subscribe before reading the head, so nothing falls between.
        rx_ = realtime().subscribe();
        auto read_start = [store = state_.store()] {
            Start s;
            auto head_seq = store::events::latest_seq(store);
            s.head = head_seq ? *head_seq : 0;
            s.hub_id = hub_id(store);
            return s;
        };
        Start start = co_await run_blocking(blocking_, read_start);
        if (ended_ || !start.hub_id) co_return;

        // 7. Welcome.
        Frame welcome = shared(welcome_text(*start.hub_id, start.head));
        if (!co_await write(welcome)) co_return;

        // 8. Catch up from the client's position.
        const CatchUp plan = plan_catch_up(hello->since, start.head);
        cursor_ = plan.cursor;
        if (plan.kind == CatchUp::Kind::resync) {
            if (!co_await write(resync_frame("gap_too_large"))) co_return;
        } else if (plan.kind == CatchUp::Kind::replay) {
            // One page: the gap is at most one page long.
            if (!co_await replay(start.head)) co_return;
        }
        if (revoked_) {
            co_await write(error_frame("revoked"));
            co_return;
        }

        // 9-10. Online from here; the client must speak every idle period.
        if (device_id_) {
            realtime().connected(*device_id_);
            online_ = true;
        }
        phase_ = Phase::live;
        deadline_ = clock_->now() + settings_.idle_timeout;
        poke();

        // 11. Live.
        asio::co_spawn(strand_, read_loop(self), asio::detached);
        co_await pump();
    }

    // The stored events after the cursor, page by page until the cursor
    // reaches `through`; a page may go past it. Each is sent as a live one
    // would be, and moves the cursor whether or not it was sent. False when
    // the session is to end (a store error, a failed write, its revocation).
    Task<bool> replay(std::int64_t through) {
        while (cursor_ < through) {
            auto read_page = [store = state_.store(), after = cursor_] {
                return store::events::since(store, after, kMaxReplay);
            };
            auto page = co_await run_blocking(blocking_, read_page);
            if (ended_ || !page) co_return false;
            if (page->empty()) co_return true;
            for (const auto& event : *page) {
                Wire w = wire(event);
                if (own_revocation(w)) {
                    co_await write(error_frame("revoked"));
                    co_return false;
                }
                Frame f = co_await filter_->view(w, blocking_);
                if (ended_) co_return false;
                if (f && !co_await write(f)) co_return false;
                cursor_ = w.seq;
            }
        }
        co_return true;
    }

    // The channel's values, in order, through the filter.
    Task<void> pump() {
        while (!ended_) {
            auto got = co_await rx_.recv();
            if (ended_) co_return;
            if (revoked_) {
                co_await write(error_frame("revoked"));
                co_return;
            }
            if (std::holds_alternative<Receiver::Closed>(got)) co_return;
            if (std::holds_alternative<Receiver::Lagged>(got)) {
                if (!co_await write(resync_frame("lagged"))) co_return;
                continue;
            }
            if (auto* started = std::get_if<Receiver::Started>(&got)) {
                // Subscribed before the tail started: what was committed
                // between the catch-up and that start is in the log only.
                if (!co_await replay(started->head)) co_return;
                continue;
            }
            const auto& w = *std::get<std::shared_ptr<const Wire>>(got);
            if (w.seq <= cursor_) continue;  // replayed already
            cursor_ = w.seq;
            if (own_revocation(w)) {
                co_await write(error_frame("revoked"));
                co_return;
            }
            Frame f = co_await filter_->view(w, blocking_);
            if (ended_) co_return;
            if (f && !co_await write(f)) co_return;
        }
    }

    static Task<void> read_loop(std::shared_ptr<Session> self) {
        try {
            co_await self->read_frames();
        } catch (const std::exception& e) {
            error::report("realtime session reader: ", e.what());
        } catch (...) {
            error::report("realtime session reader: ", "ended by an unknown exception");
        }
        self->end();
    }

    // Every frame of the client counts as a sign of life; a "ping" is answered.
    Task<void> read_frames() {
        while (!ended_) {
            auto got = co_await ws_.read();
            if (got.error || ended_) co_return;
            touch();
            bool ping = false;
            if (got.text) {
                auto msg = read_client_msg(got.data);
                ping = msg && std::holds_alternative<Ping>(*msg);
            }
            if (ping && !co_await write(pong_frame())) co_return;
        }
    }

    // Protocol-level frames: a ping or pong before the hello ends the
    // session; afterwards they count as signs of life.
    void on_control(net::WebSocket::Control kind) {
        if (kind == net::WebSocket::Control::close) return;
        if (phase_ == Phase::hello) {
            asio::post(strand_, [self = this->shared_from_this()] { self->end(); });
        } else if (phase_ == Phase::live) {
            touch();
        }
    }

    void touch() {
        if (phase_ == Phase::live) deadline_ = clock_->now() + settings_.idle_timeout;
    }

    bool own_revocation(const Wire& w) const {
        return device_id_ && w.type == "device.revoked" && w.entity_id == *device_id_;
    }

    // One frame at a time; false when it could not be written, which ends the session.
    Task<bool> write(Frame text) {
        while (writing_ && !ended_) co_await turn_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ended_) co_return false;
        writing_ = true;
        write_started_ = clock_->now();
        poke();
        auto ec = co_await ws_.write(*text);
        writing_ = false;
        turn_.cancel_one();
        if (ec) {
            end();
            co_return false;
        }
        co_return true;
    }

    // ------------------------------------------------------------ deadlines

    TimePoint next_deadline() const {
        TimePoint t = TimePoint::max();
        if (deadline_) t = std::min(t, *deadline_);
        if (writing_) t = std::min(t, write_started_ + settings_.write_timeout);
        return t;
    }

    // The watcher sleeps until the earliest deadline; a changed one wakes it
    // to sleep again (a stale earlier wake would hide the armed deadline).
    void poke() {
        if (watching_ && next_deadline() != target_) timer_->cancel();
    }

    static Task<void> watch(std::shared_ptr<Session> self) {
        while (!self->ended_) {
            self->target_ = self->next_deadline();
            co_await self->timer_->wait_until(self->target_);
            if (self->ended_) break;
            const TimePoint now = self->clock_->now();
            const bool idle = self->deadline_ && now >= *self->deadline_;
            const bool stuck = self->writing_ && now >= self->write_started_ + self->settings_.write_timeout;
            if (idle || stuck) self->end();
        }
        self->watching_ = false;
    }

    // Ends the session once: leaves the presence table, wakes every waiting
    // coroutine and closes the connection without a closing handshake.
    void end() {
        if (ended_) return;
        ended_ = true;
        if (online_) {
            realtime().disconnected(*device_id_);
            online_ = false;
        }
        if (attached_) {
            realtime().detach(*device_id_, this);
            attached_ = false;
        }
        rx_.cancel();
        timer_->cancel();
        turn_.cancel();
        auto& lowest = ws_.stream().tcp();
        boost::system::error_code ec;
        lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        lowest.close();
        hold_.reset();
    }

    net::WebSocket ws_;
    asio::any_io_executor strand_;
    AppState state_;
    std::shared_ptr<Realtime> rt_;
    asio::thread_pool& blocking_;
    const bool network_;
    const Settings settings_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<Timer> timer_;
    asio::steady_timer turn_;  // wakes a writer waiting for its turn
    Connections::Ticket ticket_;
    std::shared_ptr<void> hold_;

    Phase phase_ = Phase::accepting;
    std::optional<std::string> device_id_;
    std::optional<Filter> filter_;
    Receiver rx_;
    std::int64_t cursor_ = 0;
    std::optional<TimePoint> deadline_;  // of the hello, or of the idle end
    TimePoint target_ = TimePoint::max();
    TimePoint write_started_{};
    bool writing_ = false;
    bool watching_ = false;
    bool attached_ = false;
    bool online_ = false;
    bool revoked_ = false;
    bool ended_ = false;
};

void start_session(net::AnyStream stream, const AppState& state, asio::thread_pool& blocking, bool network,
                   Connections* connections, Request::Head head, std::shared_ptr<void> hold) {
    auto session = std::make_shared<Session>(std::move(stream), state, blocking, network);
    session->hold(std::move(hold));
    Session::start(std::move(session), connections, std::move(head));
}

}  // namespace

Task<Response> upgrade(Request& rq) {
    AppState state = rq.state();
    asio::thread_pool* blocking = &rq.blocking_pool();
    const bool network = rq.from_network();
    UpgradeFn hand_over = [state, blocking, network](Upgraded up) {
        // A client speaks only after the 101 answer; what it sent before is dropped.
        up.buffer.consume(up.buffer.size());
        start_session(std::move(up.stream), state, *blocking, network, up.connections, std::move(up.request),
                      std::move(up.hold));
    };
    co_return rq.upgrade(std::move(hand_over));
}

}  // namespace tavlo::hub::realtime
