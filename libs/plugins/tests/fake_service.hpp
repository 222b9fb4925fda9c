#pragma once

// A scripted stand-in for the online-ordering service: a Beast HTTPS server
// on 127.0.0.1 whose certificate comes from a test authority made at run
// time and trusted through SSL_CERT_FILE.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlo::plugins::test {

// Makes the test authority and the server's certificate once per process,
// writes the authority's certificate to a file and points SSL_CERT_FILE at it.
void trust_test_authority();

struct Recorded {
    std::string method;
    std::string target;                          // path and query, as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it arrived

    std::string path() const { return target.substr(0, target.find('?')); }
    bool has(const std::string& header) const { return headers.count(header) > 0; }
};

struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::string reason;                  // the status line's text; the standard one when empty
    std::chrono::milliseconds delay{0};  // before the answer is written
    std::vector<std::pair<std::string, std::string>> headers;
};

inline Reply answer(int status, std::string body = "{}") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

class FakeService {
public:
    using Script = std::function<Reply(const Recorded&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "https://127.0.0.1:<port>"
    std::string base() const;
    unsigned short port() const { return port_; }

    // Answers requests with this method and path (query left off). Unscripted
    // requests get 404.
    void on(const std::string& method, const std::string& path, Script script);
    void reply(const std::string& method, const std::string& path, Reply r) {
        on(method, path, [r](const Recorded&) { return r; });
    }

    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(const std::string& method, const std::string& path) const;

    // Blocks until a request with this method and path has arrived `count`
    // times, or the timeout passed; returns whether it did.
    bool wait_for(const std::string& method, const std::string& path, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

// A stand-in for the push server: Beast WebSocket over TLS on 127.0.0.1
// (same test authority), speaking the channel protocol's frames. Every
// connection is greeted with "pusher:connection_established"; a subscribe
// is answered with "pusher_internal:subscription_succeeded" and a
// "pusher:ping" with "pusher:pong", unless told otherwise.
class FakePush {
public:
    FakePush();
    ~FakePush();
    FakePush(const FakePush&) = delete;
    FakePush& operator=(const FakePush&) = delete;

    unsigned short port() const { return port_; }

    // The data of the greeting, sent as a JSON text; none sends no greeting.
    void greeting(std::optional<nlohmann::json> data);
    void auto_subscribe(bool on);
    void answer_pings(bool on);
    // Connections are closed right after the WebSocket handshake.
    void refuse(bool on);

    // To the latest connection: a text frame, or a "message" event whose
    // data is the message as a JSON text.
    void send(const std::string& text);
    void message(const std::string& channel, const nlohmann::json& message);
    // Closes the latest connection with a close frame.
    void drop();

    std::size_t connections() const;
    std::vector<std::chrono::steady_clock::time_point> connected_at() const;
    bool wait_connections(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Text frames received, as (connection number from 1, text).
    std::vector<std::pair<std::size_t, std::string>> frames() const;
    // Frames whose "event" is this name.
    std::vector<nlohmann::json> frames(const std::string& event) const;
    bool wait_frames(const std::string& event, std::size_t n,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

}  // namespace tavlo::plugins::test
