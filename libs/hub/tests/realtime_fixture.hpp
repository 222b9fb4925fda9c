#pragma once

// The realtime feed in tests: a clock that moves only when the test says so,
// and WebSocket clients for both listeners.
//
//   auto clock = std::make_shared<ManualClock>();
//   realtime::of(hub().state())->set_settings({.clock = clock});
//   WsClient ws(hub().local_addr);
//   ws.send(R"({"type":"hello","token":"..."})");
//   auto welcome = ws.json();
//   clock->advance(45s);                    // no real wait
//   EXPECT_TRUE(ws.closed());

#include <gtest/gtest.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "tavlo/hub/realtime.hpp"

namespace tavlo::hub::testing {

namespace rt = tavlo::hub::realtime;
using namespace std::chrono_literals;

// Time that passes only in advance(). Timers of sessions wait on it.
class ManualClock : public rt::Clock, public std::enable_shared_from_this<ManualClock> {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    std::unique_ptr<rt::Timer> make_timer(const asio::any_io_executor&) override {
        return std::make_unique<ManualTimer>(shared_from_this());
    }

    // Moves the clock on and wakes the timers that are due.
    void advance(std::chrono::steady_clock::duration d) {
        std::vector<Handler> due;
        {
            std::lock_guard lock(mutex_);
            now_ += d;
            for (auto it = waits_.begin(); it != waits_.end();) {
                if (it->second.at <= now_) {
                    due.push_back(std::move(it->second.handler));
                    it = waits_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& h : due) complete(std::move(h));
    }

    // Timers waiting now.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waits_.size();
    }
    // Waits (in real time, bounded) until at least n timers wait.
    bool waiting_at_least(std::size_t n, std::chrono::milliseconds real = 30000ms) const {
        const auto until = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < until) {
            if (waiting() >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Waits (in real time, bounded) until a timer waits for a time after now
    // plus `beyond`: a session has armed its deadline.
    bool armed_beyond(std::chrono::steady_clock::duration beyond, std::chrono::milliseconds real = 30000ms) const {
        const auto until = std::chrono::steady_clock::now() + real;
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [id, w] : waits_) {
                    if (w.at != TimePoint::max() && w.at >= now_ + beyond) return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    using Handler = std::pair<std::function<void()>, asio::any_io_executor>;
    struct Wait {
        TimePoint at;
        Handler handler;
    };

    static void complete(Handler h) { asio::post(h.second, std::move(h.first)); }

    class ManualTimer final : public rt::Timer {
    public:
        explicit ManualTimer(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
        ~ManualTimer() override {
            std::lock_guard lock(clock_->mutex_);
            clock_->waits_.erase(this);
        }
        asio::awaitable<void> wait_until(TimePoint at) override {
            auto clock = clock_;
            auto* self = this;
            auto park = [clock, self, at](auto handler) {
                        asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler),
                                                            asio::execution::outstanding_work.tracked);
                    auto held = std::make_shared<decltype(handler)>(std::move(handler));
                    Handler h{[held] { std::move(*held)(); }, std::move(ex)};
                    {
                        std::lock_guard lock(clock->mutex_);
                        if (at > clock->now_) {
                            clock->waits_[self] = Wait{at, std::move(h)};
                            return;
                        }
                    }
                    complete(std::move(h));
                };
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
        }
        void cancel() override {
            std::optional<Handler> h;
            {
                std::lock_guard lock(clock_->mutex_);
                auto it = clock_->waits_.find(this);
                if (it == clock_->waits_.end()) return;
                h = std::move(it->second.handler);
                clock_->waits_.erase(it);
            }
            complete(std::move(*h));
        }

    private:
        std::shared_ptr<ManualClock> clock_;
    };

    mutable std::mutex mutex_;
    TimePoint now_ = TimePoint{} + std::chrono::hours(1);
    std::map<const void*, Wait> waits_;
};

// A WebSocket client of /api/v1/ws over plain TCP or TLS (pinned to the
// hub's fingerprint). Reads wait at most a few seconds. Compiled once in the
// fixture library (realtime_ws_client.cpp over realtime_ws_stream.cpp, where
// both kinds share one stream type): Beast's WebSocket code is heavy.
class BasicWsClient {
public:
    struct Got {
        enum class Kind { text, binary, closed, timeout } kind = Kind::closed;
        std::string text;
    };

    BasicWsClient(BasicWsClient&&) noexcept;
    BasicWsClient& operator=(BasicWsClient&&) noexcept;
    ~BasicWsClient();

    // Sends exactly these bytes as one text frame.
    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    void ping();
    void hello(const std::string& token, const std::string& rest = "");

    Got read(std::chrono::milliseconds wait = 15000ms);
    // The next frame as JSON; fails the test when none comes.
    nlohmann::json json(std::chrono::milliseconds wait = 15000ms);
    // The next frame's exact text.
    std::string text(std::chrono::milliseconds wait = 15000ms);
    // Whether the hub ended the connection (with no more frames first).
    bool closed(std::chrono::milliseconds wait = 15000ms);

    // A hello answered by its welcome; the welcome.
    nlohmann::json sign_in(const std::string& token, const std::string& rest = "");

    bool upgraded() const;

protected:
    struct Impl;
    explicit BasicWsClient(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

class WsClient : public BasicWsClient {
public:
    explicit WsClient(const tcp::endpoint& at);
};

class TlsWsClient : public BasicWsClient {
public:
    TlsWsClient(const tcp::endpoint& at, std::string fingerprint);
};

}  // namespace tavlo::hub::testing
