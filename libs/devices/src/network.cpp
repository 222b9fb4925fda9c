#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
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

namespace {

asio::awaitable<void> sleep(std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

// The two answers to kStatusRequest, other bytes (flow control) skipped; no_answer when the
// printer closes first.
asio::awaitable<std::optional<PrintError>> read_status(tcp::socket& socket) {
    std::uint8_t got[2] = {0, 0};
    std::size_t have = 0;
    std::uint8_t chunk[32];
    while (have < 2) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        for (std::size_t i = 0; i < n && have < 2; ++i) {
            if (transport::is_status_byte(chunk[i])) got[have++] = chunk[i];
        }
        if (ec) break;
    }
    if (have < 2) co_return PrintError::no_answer();
    co_return transport::status_problem(got[0], got[1]);
}

// A printer that has stopped reading (no paper, cover open, a full buffer) never gets to the
// request: the wait ends in no_answer.
asio::awaitable<std::optional<PrintError>> status_within(tcp::socket& socket) {
    auto reading = read_status(socket);
    auto read = co_await first_or_timeout(std::move(reading), sleep(transport::kStatusLimit));
    if (!read) co_return PrintError::no_answer();
    co_return std::move(*read);
}

}  // namespace

namespace {

asio::awaitable<Outcome> connect_and_write(tcp::socket& socket, std::string host, std::uint16_t port,
                                           const transport::Bytes& bytes, std::size_t request) {
    if (auto ec = co_await open(socket, std::move(host), port)) co_return std::unexpected(PrintError::unreachable(ec));
    const std::array<asio::const_buffer, 2> out{asio::buffer(bytes), asio::buffer(transport::kStatusRequest, request)};
    auto [ec, written] = co_await asio::async_write(socket, out, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(PrintError::unreachable(ec));
    if (written < bytes.size() + request)
        co_return std::unexpected(PrintError::unreachable(make_error_code(Errc::write_zero)));
    co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> deliver_tcp(std::string host, std::uint16_t port, transport::Bytes bytes, bool ask_status,
                                     std::chrono::milliseconds limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const std::size_t request = ask_status ? sizeof transport::kStatusRequest : 0;
    // The job's limit covers reaching the printer and handing it every byte; the status answer has
    // a clock of its own after that.
    auto writing = connect_and_write(socket, std::move(host), port, bytes, request);
    auto wrote = co_await first_or_timeout(std::move(writing), sleep(limit));
    boost::system::error_code shut;
    if (!wrote || !*wrote) {
        socket.close(shut);
        co_return wrote ? std::move(*wrote) : std::unexpected(PrintError::timeout());
    }
    if (ask_status) {
        if (auto problem = co_await status_within(socket)) {
            socket.close(shut);
            co_return std::unexpected(std::move(*problem));
        }
    }
    // The half-close is how the printer learns that the document is complete.
    socket.shutdown(tcp::socket::shutdown_send, shut);
    if (shut) co_return std::unexpected(PrintError::unreachable(shut));
    socket.close(shut);
    co_return Outcome{};
}

asio::awaitable<transport::Health> check_tcp(std::string host, std::uint16_t port,
                                             std::chrono::milliseconds connect_limit) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto opening = open(socket, std::move(host), port);
    auto opened = co_await first_or_timeout(std::move(opening), sleep(connect_limit));
    boost::system::error_code ignored;
    if (!opened || *opened) {
        socket.close(ignored);
        co_return transport::Health{};
    }
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(transport::kStatusRequest),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    transport::Health health{true, ec ? std::optional(PrintError::no_answer()) : std::nullopt};
    if (!ec) health.problem = co_await status_within(socket);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return health;
}

asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const bool reached = !co_await open(socket, std::move(host), port);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return reached;
}

}  // namespace tavlo::devices::detail
