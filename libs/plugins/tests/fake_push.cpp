// The fake push server of the online service: a WebSocket server over TLS.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "tavlo/net/websocket.hpp"
#include "tls_server.hpp"

namespace tavlo::plugins::test {

// State is split by thread. The settings and records after the mutex are shared with the test's
// thread and used under the lock, while `latest` and the connections need none, as the public
// methods reach them only through handlers posted to io.
struct FakePush::Impl : TlsServer {
    using Ws = net::WebSocket;

    // One connection: its stream and the frames waiting to be written. Only
    // the server's thread touches it.
    struct Conn {
        explicit Conn(Ws w) : ws(std::move(w)) {}
        Ws ws;
        std::deque<std::optional<std::string>> out;  // none: close
        // True while a pump runs, which keeps it to one pump and so to one write at a time on the
        // stream.
        bool writing = false;
        bool closed = false;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // With none the server stays silent after the handshake.
    std::optional<nlohmann::json> greeting = nlohmann::json{{"socket_id", "1234.5678"}, {"activity_timeout", 30}};
    bool subscribe = true;
    bool pongs = true;
    bool refuse = false;
    std::vector<std::chrono::steady_clock::time_point> connected;
    // The connection's number, counted from 1 in order of connecting, and the raw text of the
    // frame.
    std::vector<std::pair<std::size_t, std::string>> received;
    std::shared_ptr<Conn> latest;  // server thread only

    // Takes the pointer by value: the coroutine is detached, and its copy keeps the connection
    // alive until the queue is empty.
    asio::awaitable<void> pump(std::shared_ptr<Conn> c) {
        c->writing = true;
        while (!c->out.empty()) {
            // Moved out before the write suspends, because queue may add to the deque in the
            // meantime.
            auto next = std::move(c->out.front());
            c->out.pop_front();
            if (!next) {
                // Set before the close suspends, so frames queued during the closing handshake are
                // dropped.
                c->closed = true;
                (void)co_await c->ws.close(Ws::kNormalClosure);
                break;
            }
            if (co_await c->ws.write(*next)) break;
        }
        c->writing = false;
    }

    // A null pointer means that nobody has connected yet, and the frame is dropped. A close waits
    // its turn behind the texts queued before it.
    void queue(const std::shared_ptr<Conn>& c, std::optional<std::string> text) {
        if (!c || c->closed) return;
        c->out.push_back(std::move(text));
        // A running pump finds the new frame by itself when its current write is done.
        if (!c->writing) asio::co_spawn(io, pump(c), asio::detached);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        try {
            Ws ws(co_await handshake(std::move(socket)));
            if (co_await ws.accept()) co_return;
            auto c = std::make_shared<Conn>(std::move(ws));
            std::size_t number = 0;
            std::optional<nlohmann::json> hello;
            bool refusing = false;
            {
                std::lock_guard lock(mutex);
                connected.push_back(std::chrono::steady_clock::now());
                // The size after the push, so the first connection is number 1.
                number = connected.size();
                // Copied once per connection: a later change of the greeting or of refusal applies
                // to the next one.
                hello = greeting;
                refusing = refuse;
            }
            changed.notify_all();
            // No suspension lies between the notify and the queued greeting, so a send posted by a
            // test that was just woken finds this connection and goes out after the greeting.
            latest = c;
            if (refusing) {
                queue(c, std::nullopt);
            } else if (hello) {
                // The data is JSON text inside JSON, hence the two dumps: the client has to parse
                // the field a second time.
                queue(c, nlohmann::json{{"event", "pusher:connection_established"}, {"data", hello->dump()}}.dump());
            }
            for (;;) {
                auto got = co_await c->ws.read();
                if (got.error) break;
                std::string text = std::move(got.data);
                bool sub = false, pong = false;
                {
                    // Read anew for every frame, so these two switches also act on a connection
                    // that is already open.
                    std::lock_guard lock(mutex);
                    received.emplace_back(number, text);
                    sub = subscribe;
                    pong = pongs;
                }
                changed.notify_all();
                // With exceptions off, broken JSON gives a discarded value, which the next check
                // skips; the raw text is recorded already.
                auto frame = nlohmann::json::parse(text, nullptr, false);
                if (!frame.is_object()) continue;
                const std::string event = frame.value("event", "");
                if (event == "pusher:subscribe" && sub) {
                    queue(c, nlohmann::json{{"event", "pusher_internal:subscription_succeeded"},
                                            {"channel", frame["data"].value("channel", "")},
                                            {"data", "{}"}}
                                 .dump());
                } else if (event == "pusher:ping" && pong) {
                    queue(c, R"({"event":"pusher:pong","data":"{}"})");
                }
            }
        } catch (const std::exception&) {
            // The client went away, or the connection was closed.
        }
    }
};

FakePush::FakePush() : impl_(std::make_unique<Impl>()) {
    // The raw pointer is enough because the destructor stops the server before the Impl is
    // released.
    port_ = impl_->start([impl = impl_.get()](tcp::socket socket) { return impl->session(std::move(socket)); });
}

FakePush::~FakePush() { impl_->stop(); }

void FakePush::greeting(std::optional<nlohmann::json> data) {
    std::lock_guard lock(impl_->mutex);
    impl_->greeting = std::move(data);
}

void FakePush::auto_subscribe(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->subscribe = on;
}

void FakePush::answer_pings(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->pongs = on;
}

// A refused client still completes the WebSocket handshake and counts as a connection; it then
// gets a close in place of the greeting.
void FakePush::refuse(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse = on;
}

void FakePush::send(const std::string& text) {
    // The text is copied since the handler runs later on the server's thread, where `latest` is
    // also looked up.
    asio::post(impl_->io, [impl = impl_.get(), text] { impl->queue(impl->latest, text); });
}

void FakePush::message(const std::string& channel, const nlohmann::json& message) {
    send(nlohmann::json{{"event", "message"}, {"channel", channel}, {"data", message.dump()}}.dump());
}

void FakePush::drop() {
    // Goes through the same queue as send, so texts sent earlier are written before the close.
    asio::post(impl_->io, [impl = impl_.get()] { impl->queue(impl->latest, std::nullopt); });
}

std::size_t FakePush::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected.size();
}

std::vector<std::chrono::steady_clock::time_point> FakePush::connected_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connected;
}

// Counts connections since the start, closed ones included, and returns false when the time runs
// out first.
bool FakePush::wait_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connected.size() >= n; });
}

std::vector<std::pair<std::size_t, std::string>> FakePush::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<nlohmann::json> FakePush::frames(const std::string& event) const {
    // Frames that are not JSON objects are left out here but remain in the raw list.
    std::vector<nlohmann::json> out;
    for (const auto& [n, text] : frames()) {
        auto f = nlohmann::json::parse(text, nullptr, false);
        if (f.is_object() && f.value("event", "") == event) out.push_back(f);
    }
    return out;
}

bool FakePush::wait_frames(const std::string& event, std::size_t n, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (frames(event).size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a frame from the final pause counts and a zero timeout
    // still checks once.
    return frames(event).size() >= n;
}

}  // namespace tavlo::plugins::test
