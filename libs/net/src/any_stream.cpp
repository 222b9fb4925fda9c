/*
 * Hides which of three concrete streams a connection uses behind one pointer to a virtual base.
 * Each constructor moves its stream into a heap-held Of<S> and caches the executor of the TCP
 * layer beneath it; the public calls then forward through the base to that object. Handlers of
 * reads, writes and asynchronous teardown are wrapped in OnStream on the way, so that they
 * complete on that same executor. No TLS handshake is performed here.
 */
#include "tavlo/net/any_stream.hpp"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <type_traits>

namespace tavlo::net {

struct AnyStream::Impl {
    virtual ~Impl() = default;
    virtual Plain& tcp() = 0;
    virtual bool tls() const = 0;
    virtual void* target(const std::type_info& type) noexcept = 0;
    virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
    virtual void async_teardown(boost::beast::role_type role, DoneHandler handler) = 0;
};

namespace {

// A type-erased handler completed through the stream's own executor: the
// layers below post completions in ways that a type-erased handler's
// executor cannot take. Every user of the stream runs on that executor.
template <class Handler>
struct OnStream {
    using executor_type = boost::asio::any_io_executor;
    Handler handler;
    executor_type executor;
    // Asio asks a handler for its executor through this member, so it sees the stream's and not
    // the one tied to the wrapped handler.
    executor_type get_executor() const noexcept { return executor; }
    template <class... Args>
    void operator()(Args... args) {
        std::move(handler)(args...);
    }
};
template <class Handler>
OnStream(Handler, boost::asio::any_io_executor) -> OnStream<Handler>;

}  // namespace

template <class S>
struct AnyStream::Of final : AnyStream::Impl {
    explicit Of(S s) : stream(std::move(s)) {}
    Plain& tcp() override { return boost::beast::get_lowest_layer(stream); }
    bool tls() const override { return !std::is_same_v<S, Plain>; }
    // The match is exact: a held AsioTls is not found when Tls is asked for. That is what makes
    // the cast back to S* in get valid.
    void* target(const std::type_info& type) noexcept override { return type == typeid(S) ? &stream : nullptr; }
    void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) override {
        stream.async_read_some(buffer, OnStream{std::move(handler), tcp().get_executor()});
    }
    void write_some(boost::asio::const_buffer buffer, IoHandler handler) override {
        stream.async_write_some(buffer, OnStream{std::move(handler), tcp().get_executor()});
    }
    void teardown(boost::beast::role_type role, boost::system::error_code& ec) override {
        using boost::beast::websocket::teardown;
        // The using line hides the member of the same name; otherwise lookup would stop at that
        // member and not find the free functions for the stream type.
        teardown(role, stream, ec);
    }
    void async_teardown(boost::beast::role_type role, DoneHandler handler) override {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream, OnStream{std::move(handler), tcp().get_executor()});
    }
    S stream;
};

AnyStream::AnyStream(Plain stream) : impl_(std::make_unique<Of<Plain>>(std::move(stream))) {
    // Read through impl_, since the stream parameter has been moved from by now.
    executor_ = impl_->tcp().get_executor();
}
AnyStream::AnyStream(Tls stream) : impl_(std::make_unique<Of<Tls>>(std::move(stream))) {
    executor_ = impl_->tcp().get_executor();
}
AnyStream::AnyStream(AsioTls&& stream) : impl_(std::make_unique<Of<AsioTls>>(std::move(stream))) {
    executor_ = impl_->tcp().get_executor();
}
// The heap object changes hands without moving, so a pointer from get stays good. The source keeps
// a null impl_ and may only be destroyed or assigned to.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::Plain& AnyStream::tcp() { return impl_->tcp(); }
bool AnyStream::tls() const { return impl_->tls(); }
void* AnyStream::target(const std::type_info& type) noexcept { return impl_->target(type); }

void AnyStream::read_some(boost::asio::mutable_buffer buffer, IoHandler handler) {
    impl_->read_some(buffer, std::move(handler));
}
void AnyStream::write_some(boost::asio::const_buffer buffer, IoHandler handler) {
    impl_->write_some(buffer, std::move(handler));
}
void AnyStream::teardown(boost::beast::role_type role, boost::system::error_code& ec) { impl_->teardown(role, ec); }
void AnyStream::async_teardown(boost::beast::role_type role, DoneHandler handler) {
    impl_->async_teardown(role, std::move(handler));
}

}  // namespace tavlo::net
