#pragma once

// A byte stream over plain TCP or over TLS behind one type. Protocol code on
// top of it (a WebSocket) is then compiled once for both, and the TLS
// layer's operations once for the whole program: instantiated per stream
// type inside each coroutine that used them, they made single units that
// needed several gigabytes of compiler memory.
//
// Its operations complete on the stream's executor, where its users run.
// A write hands the TLS layer one buffer at a time anyway; a sequence of
// several is gathered into the stream's own buffer first (at most
// kGatherLimit bytes per write, the rest left to the caller's next write).

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace tavlo::net {

class AnyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using Plain = boost::beast::tcp_stream;
    using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using AsioTls = boost::asio::ssl::stream<boost::beast::tcp_stream>;

    static constexpr std::size_t kGatherLimit = 64 * 1024;

    explicit AnyStream(Plain stream);
    explicit AnyStream(Tls stream);
    explicit AnyStream(AsioTls&& stream);
    AnyStream(AnyStream&&) noexcept;
    AnyStream& operator=(AnyStream&&) noexcept;
    ~AnyStream();

    executor_type get_executor() noexcept { return executor_; }
    // The connection under it, for its deadlines and for closing it.
    Plain& tcp();
    bool tls() const;
    // The stream inside when it is an S, else null.
    template <class S>
    S* get() noexcept {
        return static_cast<S*>(target(typeid(S)));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { read_some(first_of(b), IoHandler(std::move(handler))); },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) { write_some(gather(b), IoHandler(std::move(handler))); },
            token, buffers);
    }

    // The WebSocket layer's closing of the connection under it (teardown).
    void teardown(boost::beast::role_type role, boost::system::error_code& ec);
    void async_teardown(boost::beast::role_type role, DoneHandler handler);

private:
    struct Impl;
    template <class S>
    struct Of;

    void* target(const std::type_info& type) noexcept;
    void read_some(boost::asio::mutable_buffer buffer, IoHandler handler);
    void write_some(boost::asio::const_buffer buffer, IoHandler handler);

    template <class Buffers>
    static boost::asio::mutable_buffer first_of(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    template <class Buffers>
    boost::asio::const_buffer gather(const Buffers& buffers) {
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        boost::asio::const_buffer first(*it);
        auto next = it;
        ++next;
        while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
        if (next == end) return first;
        scratch_.clear();
        for (; it != end && scratch_.size() < kGatherLimit; ++it) {
            boost::asio::const_buffer b(*it);
            const std::size_t n = std::min(b.size(), kGatherLimit - scratch_.size());
            scratch_.append(static_cast<const char*>(b.data()), n);
        }
        return boost::asio::buffer(scratch_);
    }

    std::unique_ptr<Impl> impl_;
    executor_type executor_;
    std::string scratch_;  // a gathered write; one write at a time, as the layers above keep it
};

// Found by the WebSocket layer through argument-dependent lookup.
inline void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec) {
    stream.teardown(role, ec);
}
// Closing the socket when a WebSocket's own deadline passes.
inline void beast_close_socket(AnyStream& stream) { stream.tcp().close(); }
template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.async_teardown(role, AnyStream::DoneHandler(std::forward<Handler>(handler)));
}

}  // namespace tavlo::net
