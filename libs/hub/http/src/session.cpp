#include "session.hpp"

// One HTTP session code for both listeners: a session owns its stream and
// buffer and runs read head -> route -> (body on demand) -> write in a loop
// on its own strand. Deadlines live here, not in handlers: the head of each
// request (an idle keep-alive wait included), a body once a route asks for
// it, and each answer, all kept by one timer of the session. Both listeners'
// connections come as one stream type (plain TCP, or TLS after its
// handshake), so this code is compiled once.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include "framing.hpp"
#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/listener.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/hub/router.hpp"
#include "tavlo/hub/upgrade.hpp"
#include "tavlo/hub/wire.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::hub::detail {

namespace {

class Session : public Connections::Entry, public BodySource, public std::enable_shared_from_this<Session> {
public:
    // `hold` is kept while the connection lives, an upgrade included.
    Session(net::AnyStream stream, const SessionEnv& env, Listener listener, std::optional<Peer> peer,
            std::shared_ptr<void> hold = nullptr)
        : stream_(std::move(stream)),
          executor_(stream_.get_executor()),
          env_(env),
          listener_(listener),
          peer_(std::move(peer)),
          hold_(std::move(hold)),
          timer_(executor_) {}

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
            if (!self->idle_) return;
            // A connection that has sent nothing yet may have its first
            // request on the way (a station opens one per request): it is
            // answered, not cut, when it comes soon.
            if (self->served_ == 0) self->watch(kFirstRequestGrace);
            else self->close_socket();
        });
    }

    void close_now() override {
        asio::post(executor_, [self = this->shared_from_this()] {
            self->closing_ = true;
            self->close_socket();
        });
    }

    Task<std::expected<std::string, BodyError>> read(std::size_t limit) override {
        std::string body;
        if (auto got = co_await receive(limit, &body); !got) co_return std::unexpected(got.error());
        co_return body;
    }

private:
    static Task<void> run(std::shared_ptr<Session> self) { co_await self->loop(); }

    Task<void> loop() {
        while (!closing_ || served_ == 0) {
            head_parser_.emplace();
            head_parser_->header_limit(static_cast<std::uint32_t>(env_.limits.header_limit));
            head_parser_->body_limit(boost::none);
            idle_ = true;
            watch(closing_ ? std::min<Clock::duration>(kFirstRequestGrace, env_.limits.header_timeout)
                           : Clock::duration(env_.limits.header_timeout));
            auto [ec, n] =
                co_await http::async_read_header(stream_, buffer_, *head_parser_, asio::as_tuple(asio::use_awaitable));
            idle_ = false;
            unwatch();
            if (ec) {
                if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                    ec != http::error::end_of_stream && ec != http::error::partial_message) {
                    co_await refuse(Status::bad_request);
                }
                break;
            }
            // The parser is done with the head: the request takes it over.
            std::optional<std::uint64_t> length;
            if (auto cl = head_parser_->content_length()) length = *cl;
            Request::Head head = wire::head_of(head_parser_->release());
            // Framing the router never sees: a body that cannot be delimited
            // for sure is refused, never guessed at.
            auto framing = detail::framing_of(head, length);
            if (!framing || !detail::normalize_target(head)) {
                co_await refuse(framing ? Status::bad_request : framing.error());
                break;
            }
            framing_ = *framing;
            body_done_ = framing_.kind == Framing::Kind::none;
            expect_continue_ = !body_done_ && detail::expects_continue(head);
            continue_sent_ = false;

            Request rq(std::move(head), Request::Context{
                                                 .state = *env_.state,
                                                 .blocking = env_.blocking,
                                                 .listener = listener_,
                                                 .peer = peer_,
                                                 .body = this,
                                                 .connections = env_.connections,
                                                 .pins = env_.pins,
                                                 .writes = env_.writes,
                                             });
            Response res = co_await env_.router->handle(rq);
            ++served_;

            if (auto upgrade = rq.take_upgrade()) {
                hand_over(std::move(upgrade), rq.head());
                co_return;
            }

            // A client still waiting for "100 Continue" may send its body
            // or not: the connection cannot tell, so it ends with the answer.
            const bool undecided = expect_continue_ && !continue_sent_ && !body_done_;
            bool keep = rq.head().keep_alive && !closing_ && !broken_ && !undecided;

            // A HEAD answer is the GET's head: its Content-Length, no body.
            const std::string head_text = wire::head_text(res, rq.head().version, keep);
            const bool body = rq.method() != Method::head && wire::has_body(res) && !res.body.empty();
            const std::array<asio::const_buffer, 2> buffers{asio::buffer(head_text),
                                                           asio::buffer(res.body.data(), body ? res.body.size() : 0)};
            const std::size_t sent = write_now(buffers);
            if (sent < asio::buffer_size(buffers)) {
                beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
                rest.consume(sent);
                watch(env_.limits.write_timeout);
                auto [wec, written] = co_await asio::async_write(stream_, rest, asio::as_tuple(asio::use_awaitable));
                unwatch();
                if (wec) break;
            }
            if (!keep) {
                if (broken_ || !body_done_) co_await linger();
                break;
            }
            if (!body_done_) {
                // Nobody read the body: read past it after the answer, or
                // close when it is too big to keep the connection.
                auto drained = co_await receive(rq.body_limit(), nullptr);
                if (!drained) {
                    co_await linger();
                    break;
                }
            }
        }
        close_socket();
    }

    // After refusing a body it did not read, the session stops sending and
    // reads past what the client still sends for a moment, so that closing
    // does not reset the connection before the client has read the answer.
    Task<void> linger() {
        auto& lowest = stream_.tcp();
        boost::system::error_code ec;
        lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        watch(std::chrono::seconds(2));
        std::size_t total = 0;
        char scratch[16 * 1024];
        while (!closing_ && total < kLingerBytes) {
            auto [rec, n] = co_await lowest.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            total += n;
        }
        unwatch();
    }

    static constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;

    // Answers a request the session will not route, then closes.
    Task<void> refuse(Status status) {
        const std::string text = wire::head_text(Response(status), 11, false);
        watch(env_.limits.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        unwatch();
        if (!ec) co_await linger();
    }

    // The body of the request in hand, up to `limit` bytes of data, into
    // `out` (dropped when null). Reads only what the framing says is body:
    // what follows stays in the buffer for the next request.
    Task<std::expected<void, BodyError>> receive(std::size_t limit, std::string* out) {
        if (body_done_) co_return std::expected<void, BodyError>{};
        body_done_ = true;
        if (framing_.kind == Framing::Kind::length && framing_.length > limit) {
            broken_ = true;
            co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
        }
        if (expect_continue_ && !continue_sent_) {
            continue_sent_ = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            watch(env_.limits.write_timeout);
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                                      asio::as_tuple(asio::use_awaitable));
            unwatch();
            if (ec) {
                broken_ = true;
                co_return std::unexpected(BodyError{BodyError::Kind::receive, ec.message()});
            }
        }
        watch(env_.limits.body_timeout);
        std::expected<void, BodyError> got;
        if (framing_.kind == Framing::Kind::length) {
            got = co_await receive_length(out);
        } else {
            got = co_await receive_chunked(limit, out);
        }
        unwatch();
        if (!got) broken_ = true;
        co_return got;
    }

    BodyError receive_error(const boost::system::error_code& ec) const {
        auto cause = ec == asio::error::eof ? http::make_error_code(http::error::partial_message) : ec;
        if (timed_out_) cause = beast::error::timeout;
        return BodyError{BodyError::Kind::receive, cause.message()};
    }

    Task<std::expected<void, BodyError>> receive_length(std::string* out) {
        std::uint64_t left = framing_.length;
        if (out) out->reserve(static_cast<std::size_t>(left));
        while (left > 0) {
            if (buffer_.size() == 0) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBlock));
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::unexpected(receive_error(ec));
                buffer_.commit(n);
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
            if (out) out->append(static_cast<const char*>(buffer_.data().data()), n);
            buffer_.consume(n);
            left -= n;
        }
        co_return std::expected<void, BodyError>{};
    }

    // Every byte of a chunked body counts: its data against the route's
    // limit, its chunk lines and trailer against an allowance of their own.
    Task<std::expected<void, BodyError>> receive_chunked(std::size_t limit, std::string* out) {
        using State = ChunkedDecoder::State;
        const std::size_t trailer = env_.limits.header_limit;
        ChunkedDecoder decoder({.data = limit, .line = kChunkLineLimit, .trailer = trailer, .framing = trailer + limit / 16});
        while (true) {
            if (buffer_.size() > 0) {
                std::size_t used = 0;
                const auto* data = static_cast<const char*>(buffer_.data().data());
                const State state = decoder.feed(std::string_view(data, buffer_.size()), used, out);
                buffer_.consume(used);
                switch (state) {
                    case State::more: break;
                    case State::done: co_return std::expected<void, BodyError>{};
                    case State::too_large:
                        co_return std::unexpected(BodyError{BodyError::Kind::too_large, "length limit exceeded"});
                    case State::line_too_long:
                        co_return std::unexpected(BodyError{BodyError::Kind::receive, "chunk line too long"});
                    case State::trailer_too_large:
                        co_return std::unexpected(BodyError{BodyError::Kind::receive, "trailer fields too large"});
                    case State::malformed:
                        co_return std::unexpected(BodyError{BodyError::Kind::receive, "bad chunk"});
                }
            }
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadBlock), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(receive_error(ec));
            buffer_.commit(n);
        }
    }

    static constexpr std::size_t kReadBlock = 16 * 1024;
    static constexpr std::size_t kChunkLineLimit = 1024;

    // ---------------------------------------------------------------- deadlines

    using Clock = std::chrono::steady_clock;

    // Each phase (a head, a body, an answer, a linger) says by when it must
    // be over, and the session's one timer closes the socket once that time
    // has passed. Nothing is armed or cancelled per read or write: a
    // cancelled wait is one more handler to run, mostly on another network
    // thread woken for it. The timer wakes about once per timeout while the
    // connection lives, to look at the deadline of the moment.
    void watch(Clock::duration timeout) {
        deadline_ = Clock::now() + timeout;
        if (!armed_ || deadline_ < armed_at_) arm(deadline_);
    }

    void unwatch() { deadline_ = Clock::time_point::max(); }

    void arm(Clock::time_point at) {
        armed_ = true;
        armed_at_ = at;
        timer_.expires_at(at);  // a wait for a later time ends as aborted
        timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) self->on_timer();
        });
    }

    void on_timer() {
        armed_ = false;
        if (handed_over_ || deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < deadline_) {
            arm(deadline_);
            return;
        }
        timed_out_ = true;
        close_socket();
    }

    // As much of the answer as a plain connection takes at once, without
    // waiting (nearly always all of it): then no completion is posted to
    // run on another thread. TLS connections write the usual way.
    std::size_t write_now(const std::array<asio::const_buffer, 2>& buffers) {
        if (stream_.tls()) return 0;
        std::array<iovec, 2> parts{};
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            parts[i].iov_base = const_cast<void*>(buffers[i].data());
            parts[i].iov_len = buffers[i].size();
        }
        msghdr msg{};
        msg.msg_iov = parts.data();
        msg.msg_iovlen = parts.size();
        const ssize_t n = ::sendmsg(stream_.tcp().socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        // A failure is left to the usual write, which reports it.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    void hand_over(UpgradeFn fn, const Request::Head& head) {
        handed_over_ = true;
        ticket_.reset();
        timer_.cancel();
        Upgraded up{std::move(stream_), std::move(buffer_), head, env_.connections, std::move(hold_)};
        fn(std::move(up));
    }

    void close_socket() {
        if (handed_over_) return;
        boost::system::error_code ec;
        auto& socket = stream_.tcp().socket();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

    net::AnyStream stream_;
    asio::any_io_executor executor_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_parser_;
    SessionEnv env_;
    Listener listener_;
    std::optional<Peer> peer_;
    Connections::Ticket ticket_;
    std::shared_ptr<void> hold_;
    // How long a connection closed before its first request waits for it.
    static constexpr std::chrono::milliseconds kFirstRequestGrace{1'000};
    bool idle_ = false;
    bool closing_ = false;
    std::uint64_t served_ = 0;
    bool broken_ = false;
    detail::Framing framing_;
    bool body_done_ = true;        // the body of the request in hand is read or refused
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool handed_over_ = false;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_at_{};
    bool armed_ = false;
    bool timed_out_ = false;
};

}  // namespace

void start_session(net::AnyStream stream, const SessionEnv& env, Listener listener, std::optional<Peer> peer,
                   std::shared_ptr<void> hold) {
    Session::start(std::make_shared<Session>(std::move(stream), env, listener, std::move(peer), std::move(hold)));
}

}  // namespace tavlo::hub::detail
