#include "tavlo_online/socket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_online/link.hpp"

namespace tavlo::plugins::tavlo_online {

void ensure_socket(const std::shared_ptr<Shared>& shared, const Ctx& ctx) {
    std::lock_guard lock(shared->socket_mutex);
    if (shared->socket_task && !shared->socket_task->finished()) return;
    shared->socket_task = Task::spawn(shared->runtime.io, [ctx, shared] { return run_socket(ctx, shared); });
}

asio::awaitable<void> run_socket(Ctx ctx, std::shared_ptr<Shared> shared) {
    auto linked = co_await link_if_enabled(ctx, shared);
    if (!linked || !*linked) {
        shared->online.store(false);
        co_return;
    }
    // The channel's session is not built yet: the task only holds the
    // channel's place until it is stopped, so that it starts once.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

}  // namespace tavlo::plugins::tavlo_online
