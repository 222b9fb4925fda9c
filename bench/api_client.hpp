#pragma once
// One keep-alive connection to a running hub's local listener, signed in as
// one staff session: what the benches that go through the API share.

#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/net/api.hpp"

namespace tavlo::bench {

class ApiClient {
public:
    ApiClient(const hub::RunningHub& hub, std::string session) : ApiClient(hub.local_addr, hub.token, std::move(session)) {}
    // A hub of another process: its local listener and its token.
    ApiClient(const boost::asio::ip::tcp::endpoint& at, std::string token, std::string session)
        : socket_(io_), token_(std::move(token)), session_(std::move(session)) {
        socket_.connect(at);
        // Room for a whole answer: one receive per answer, not one per 512 bytes.
        buffer_.reserve(64 * 1024);
    }
    // The answer's status and body; each call under a key of its own.
    std::pair<unsigned, std::string> post(const std::string& path, const std::string& body) {
        namespace http = boost::beast::http;
        http::request<http::string_body> rq{http::verb::post, std::string(net::kApiPrefix) + path, 11};
        rq.set(http::field::host, "127.0.0.1");
        rq.set(http::field::authorization, "Bearer " + token_);
        rq.set("x-staff-session", session_);
        rq.set("idempotency-key", core::id::new_id());
        rq.set(http::field::content_type, "application/json");
        rq.keep_alive(true);
        rq.body() = body;
        rq.prepare_payload();
        http::write(socket_, rq);
        http::response<http::string_body> res;
        http::read(socket_, buffer_, res);
        return {res.result_int(), std::move(res.body())};
    }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string token_;
    std::string session_;
};

}  // namespace tavlo::bench
