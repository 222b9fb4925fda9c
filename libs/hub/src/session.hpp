#pragma once

// One HTTP session code for both listeners: a session owns its stream and
// buffer and runs read head -> route -> (body on demand) -> write in a loop
// on its own strand. Deadlines live here, not in handlers: the head of each
// request (an idle keep-alive wait included), a body once a route asks for
// it, and each answer. The stream type is the only difference between the
// listeners (plain TCP now; the TLS stream of the network listener plugs in
// as another Stream, with its handshake before run()).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <memory>
#include <optional>

#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/router.hpp"
#include "tavlo/hub/server.hpp"
#include "tavlo/hub/upgrade.hpp"

namespace tavlo::hub::detail {

// What every session of one hub shares.
struct SessionEnv {
    const Router* router = nullptr;
    AppState* state = nullptr;
    asio::thread_pool* blocking = nullptr;
    Connections* connections = nullptr;
    ServerLimits limits;
};

template <class Stream>
class Session : public Connections::Entry, public BodySource, public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Stream stream, const SessionEnv& env, Listener listener, std::optional<Peer> peer)
        : stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          env_(env),
          listener_(listener),
          peer_(std::move(peer)) {}

    static void start(std::shared_ptr<Session> self) {
        self->ticket_ = self->env_.connections->add(self);
        auto ex = self->executor_;
        asio::co_spawn(ex, run(std::move(self)), [](std::exception_ptr e) {
            if (e) error::report("http session: ", "ended by an exception");
        });
    }

    void close_idle() override {
        asio::post(executor_, [self = this->shared_from_this()] {
            self->closing_ = true;
            if (self->idle_) self->close_socket();
        });
    }

    void close_now() override {
        asio::post(executor_, [self = this->shared_from_this()] {
            self->closing_ = true;
            self->close_socket();
        });
    }

    Task<std::expected<std::string, BodyError>> read(std::size_t limit) override {
        body_read_ = true;
        http::request_parser<http::string_body> parser{std::move(*head_parser_)};
        head_parser_.reset();
        // The head was read without a limit; the route's limit applies from here.
        if (auto length = parser.content_length(); length && *length > limit) {
            broken_ = true;
            co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
        }
        parser.body_limit(limit);
        beast::get_lowest_layer(stream_).expires_after(env_.limits.body_timeout);
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(stream_).expires_never();
        if (ec == http::error::body_limit) {
            broken_ = true;
            co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
        }
        if (ec) {
            broken_ = true;
            co_return std::unexpected(BodyError{BodyError::Kind::receive, ec.message()});
        }
        co_return std::move(parser.get().body());
    }

private:
    static Task<void> run(std::shared_ptr<Session> self) { co_await self->loop(); }

    Task<void> loop() {
        auto& lowest = beast::get_lowest_layer(stream_);
        while (!closing_) {
            head_parser_.emplace();
            head_parser_->header_limit(static_cast<std::uint32_t>(env_.limits.header_limit));
            head_parser_->body_limit(boost::none);
            body_read_ = false;
            idle_ = true;
            lowest.expires_after(env_.limits.header_timeout);
            auto [ec, n] =
                co_await http::async_read_header(stream_, buffer_, *head_parser_, asio::as_tuple(asio::use_awaitable));
            idle_ = false;
            lowest.expires_never();
            if (ec) {
                if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await write_bad_request();
                }
                break;
            }

            Request rq(head_parser_->get(), Request::Context{
                                                 .state = *env_.state,
                                                 .blocking = env_.blocking,
                                                 .listener = listener_,
                                                 .peer = peer_,
                                                 .body = this,
                                                 .connections = env_.connections,
                                             });
            Response res = co_await env_.router->handle(rq);

            if (auto upgrade = rq.take_upgrade()) {
                hand_over(std::move(upgrade), rq.head());
                co_return;
            }

            bool keep = rq.head().keep_alive() && !closing_ && !broken_;

            res.version(rq.head().version());
            res.keep_alive(keep);
            if (rq.method() != Method::head) res.prepare_payload();
            lowest.expires_after(env_.limits.write_timeout);
            boost::system::error_code wec;
            if (rq.method() == Method::head) {
                http::response_serializer<http::string_body> sr{res};
                std::tie(wec, n) = co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
            } else {
                std::tie(wec, n) = co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
            }
            lowest.expires_never();
            if (wec) break;
            if (!keep) {
                if (broken_) co_await linger();
                break;
            }
            if (!body_read_ && head_parser_ && !head_parser_->is_done()) {
                // Nobody read the body: read past it after the answer, or
                // close when it is too big to keep the connection.
                auto drained = co_await read(rq.body_limit());
                if (!drained) break;
            }
        }
        close_socket();
    }

    // After refusing a body it did not read, the session stops sending and
    // reads past what the client still sends for a moment, so that closing
    // does not reset the connection before the client has read the answer.
    Task<void> linger() {
        auto& lowest = beast::get_lowest_layer(stream_);
        boost::system::error_code ec;
        lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        lowest.expires_after(std::chrono::seconds(2));
        std::size_t total = 0;
        char scratch[16 * 1024];
        while (!closing_ && total < kLingerBytes) {
            auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            total += n;
        }
        lowest.expires_never();
    }

    static constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

    Task<void> write_bad_request() {
        Response res{Status::bad_request, 11};
        res.keep_alive(false);
        res.prepare_payload();
        beast::get_lowest_layer(stream_).expires_after(env_.limits.write_timeout);
        co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    }

    void hand_over(UpgradeFn fn, const Request::Head& head) {
        handed_over_ = true;
        ticket_.reset();
        Upgraded up{std::move(stream_), std::move(buffer_), head, env_.connections};
        fn(std::move(up));
    }

    void close_socket() {
        if (handed_over_) return;
        boost::system::error_code ec;
        auto& socket = beast::get_lowest_layer(stream_).socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    Stream stream_;
    asio::any_io_executor executor_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_parser_;
    SessionEnv env_;
    Listener listener_;
    std::optional<Peer> peer_;
    Connections::Ticket ticket_;
    bool idle_ = false;
    bool closing_ = false;
    bool broken_ = false;
    bool body_read_ = false;
    bool handed_over_ = false;
};

}  // namespace tavlo::hub::detail
