#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "async.hpp"
#include "transports.hpp"

namespace tavlo::devices::detail {

namespace {

using boost::asio::ip::tcp;
using transport::Errc;
using transport::Outcome;
using transport::PrintError;
using Endpoints = std::vector<tcp::endpoint>;
using Resolved = std::expected<Endpoints, std::error_code>;

Resolved system_resolve(const std::string& host, std::uint16_t port) {
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(std::error_code(ec));
    Endpoints out;
    for (const auto& r : results) out.push_back(r.endpoint());
    return out;
}

std::mutex resolver_mutex;
Resolver& installed_resolver() {
    static Resolver r;
    return r;
}

Resolver current_resolver() {
    std::lock_guard lock(resolver_mutex);
    return installed_resolver() ? installed_resolver() : Resolver(system_resolve);
}

// Name lookups get threads of their own: a resolver that never answers holds one of them, never
// a thread of the blocking pool that device files need.
asio::thread_pool& lookup_pool() {
    // Never destroyed, as the blocking pool: a lookup may still hang at exit.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

// The system resolver blocks, and Asio's resolver cannot be cancelled while it does: it runs
// on the lookup pool so that a time limit can leave it behind. A lookup whose job has given up
// before its turn came is not made at all.
asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) {
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    struct GiveUp {
        std::shared_ptr<std::atomic<bool>> wanted;
        ~GiveUp() { *wanted = false; }
    } give_up{wanted};
    // The task is a named local, not a temporary inside the co_await: g++ 12 relocates such a
    // temporary into the coroutine frame bytewise, which breaks the strings it holds.
    auto task = [name = std::move(host), port, lookup = current_resolver(), wanted]() -> Resolved {
        if (!*wanted) return std::unexpected(std::make_error_code(std::errc::operation_canceled));
        return lookup(name, port);
    };
    auto resolved = co_await offload(lookup_pool(), std::move(task));
    if (!resolved) co_return std::unexpected(make_error_code(Errc::background_task_failed));
    co_return std::move(*resolved);
}

// Tries each resolved address in turn; the error is the last failure.
asio::awaitable<std::error_code> open(tcp::socket& socket, std::string host, std::uint16_t port) {
    auto resolved = co_await resolve(std::move(host), port);
    if (!resolved) co_return resolved.error();
    auto [ec, endpoint] =
        co_await asio::async_connect(socket, *resolved, asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::error_code(ec);
}

}  // namespace

void set_resolver(Resolver resolver) {
    std::lock_guard lock(resolver_mutex);
    installed_resolver() = std::move(resolver);
}

asio::awaitable<Outcome> deliver_tcp(std::string host, std::uint16_t port, transport::Bytes bytes) {
    tcp::socket socket(co_await asio::this_coro::executor);
    if (auto ec = co_await open(socket, std::move(host), port)) co_return std::unexpected(PrintError::unreachable(ec));
    auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(PrintError::unreachable(ec));
    if (written < bytes.size()) co_return std::unexpected(PrintError::unreachable(make_error_code(Errc::write_zero)));
    // The half-close is how the printer learns that the document is complete.
    boost::system::error_code shut;
    socket.shutdown(tcp::socket::shutdown_send, shut);
    if (shut) co_return std::unexpected(PrintError::unreachable(shut));
    socket.close(shut);
    co_return Outcome{};
}

asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const bool reached = !co_await open(socket, std::move(host), port);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return reached;
}

}  // namespace tavlo::devices::detail
