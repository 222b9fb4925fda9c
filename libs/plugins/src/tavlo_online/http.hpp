#pragma once

// The plugin's HTTP client on libcurl: one multi handle (one connection pool)
// driven by a thread of its own, so that no request ever holds a thread of
// the io_context or of the blocking pool while it waits for the network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo/net/api.hpp"

namespace tavlo::plugins::tavlo_online::http {

namespace asio = boost::asio;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";  // GET, POST, PUT or DELETE
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;  // sent as it is; POST and PUT only
};

struct Response {
    int status = 0;
    std::string body;
    std::string url;  // the URL that answered, after redirects
    std::chrono::seconds retry_after{0};  // the answer's Retry-After; 0 when it has none
};

struct Options {
    std::chrono::milliseconds timeout{15'000};  // the whole request, body included
    std::string user_agent = "tavlo/" + std::string(net::kVersion);
};

// A transport failure (name resolution, connection, TLS, timeout, a refused
// address) is the client's description of it as text.
using Outcome = std::expected<Response, std::string>;

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(int status);

class Client : public std::enable_shared_from_this<Client> {
public:
    // Fails with "HTTP client builds" and libcurl's reason.
    static std::expected<std::shared_ptr<Client>, std::string> make(Options options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request. Only https goes out, or http to a loopback host
    // (127.0.0.0/8, ::1, localhost): any other address is refused before
    // anything is sent, and redirects may not leave the scheme. An aborted
    // caller gets its request dropped at once. Safe to call from any number
    // of tasks at the same time.
    asio::awaitable<Outcome> send(Request request) {
        auto initiate = [self = shared_from_this()](auto handler, Request r) {
            self->start(std::move(r), std::move(handler));
        };
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
            std::move(initiate), asio::use_awaitable, std::move(request));
    }

    const Options& options() const { return options_; }

private:
    struct Transfer;
    struct Command;
    using Done = std::move_only_function<void(Outcome)>;

    explicit Client(Options options);

    template <class Handler>
    void start(Request request, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        const std::uint64_t id = next_id_.fetch_add(1);
        if (slot.is_connected()) {
            slot.assign([self = shared_from_this(), id](asio::cancellation_type) { self->cancel(id); });
        }
        submit(id, std::move(request), [h = std::move(handler), work = std::move(work)](Outcome r) mutable {
            auto target = work.get_executor();
            asio::post(target, [h = std::move(h), r = std::move(r)]() mutable {
                asio::get_associated_cancellation_slot(h).clear();
                std::move(h)(std::move(r));
            });
            work.reset();
        });
    }

    void submit(std::uint64_t id, Request request, Done done);
    void cancel(std::uint64_t id);
    void run();

    Options options_;
    void* multi_ = nullptr;  // CURLM*
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex mutex_;
    std::vector<Command> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tavlo::plugins::tavlo_online::http
