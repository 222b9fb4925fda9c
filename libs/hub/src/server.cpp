#include "tavlo/hub/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tavlo/hub/backup_scheduler.hpp"
#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/clock_watch.hpp"
#include "tavlo/hub/idempotency_sweeper.hpp"
#include "tavlo/hub/lan_gate.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/hub/printing_sent.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/router.hpp"
#include "tavlo/hub/routes.hpp"
#include "tavlo/hub/tls.hpp"
#include "tavlo/plugins/registry.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/hub/state_inner.hpp"
#include "tavlo/net/warm_pool.hpp"

namespace tavlo::hub {

struct RunningHub::Impl {
    Impl(HubConfig& config, RouteTable routes)
        : folder_lock(std::move(config.folder_lock)),
          limits(config.limits),
          router(std::move(routes), config.openapi_document),
          blocking(config.blocking_threads == 0 ? 1 : config.blocking_threads),
          network_threads(config.network_threads == 0 ? 1 : config.network_threads) {}

    // First, so that it goes last: released once everything below has gone.
    std::shared_ptr<FolderLock> folder_lock;
    ServerLimits limits;
    Connections connections;
    Router router;
    // Before io: TLS streams still on the runtime when it goes refer to it.
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<detail::LanGate> gate;
    asio::io_context io;
    // After io, so that it goes first: work still queued on it (a plugin's
    // hop to the pool) holds the io side's executors.
    asio::thread_pool blocking;
    // The requests' writes: their threads wait in the store's queue of
    // writes, while the blocking pool's go on with the reads. As many as
    // one group of the queue carries.
    net::WarmPool writes{8};
    // Argon2 work apart from store work; each check holds its own memory,
    // hence the small bound.
    asio::thread_pool pins{4};
    std::optional<AppState> state;  // set by start(), before it is shared
    std::optional<plugins::Task> plugin_loop;
    std::optional<plugins::Task> advertiser;
    std::optional<plugins::Task> backups;
    std::optional<plugins::Task> idempotency_sweep;
    std::optional<plugins::Task> clock;
    std::optional<plugins::Task> restore_watch;
    std::shared_ptr<realtime::Tail> tail;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::size_t network_threads;
    std::vector<std::thread> threads;
    std::unique_ptr<HttpListener> local;
    std::unique_ptr<HttpListener> lan;
    bool stopped = false;

    detail::SessionEnv env() {
        return detail::SessionEnv{&router, &*state, &blocking, &connections, limits, &pins, &writes};
    }

    // An exception that escapes a handler ends the handler's connection
    // (its operation is dropped with it), never the thread or the process.
    void run_threads() {
        work.emplace(asio::make_work_guard(io));
        for (std::size_t i = 0; i < network_threads; ++i) {
            threads.emplace_back([this] {
                while (true) {
                    try {
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        error::report("network thread: a connection ended by an exception: ", e.what());
                    } catch (...) {
                        error::report("network thread: ", "a connection ended by an exception");
                    }
                }
            });
        }
    }

    std::expected<void, IoError> stop() {
        if (stopped) return {};
        stopped = true;
        // Background tasks first, not awaited.
        if (plugin_loop) plugin_loop->abort();
        if (backups) backups->abort();
        if (idempotency_sweep) idempotency_sweep->abort();
        if (clock) clock->abort();
        if (advertiser) {
            // Its guard sends the goodbyes; they must leave before the runtime stops.
            advertiser->abort();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!advertiser->finished() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The tail stops sending, then every WebSocket session ends with the channel.
        if (tail) tail->stop();
        if (state) realtime::of(*state)->close();
        if (lan) lan->stop();
        if (local) local->stop();
        connections.close_idle_all();
        if (!connections.wait_empty(limits.shutdown_grace)) {
            connections.close_all();
            connections.wait_empty(std::chrono::seconds(2));
        }
        pins.join();
        blocking.join();
        // Its works use the state, which goes before it.
        writes.join();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
        threads.clear();
        if (local) {
            if (auto failure = local->result()) return std::unexpected(*failure);
        }
        return {};
    }
};

RunningHub::RunningHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningHub::RunningHub(RunningHub&&) noexcept = default;
RunningHub& RunningHub::operator=(RunningHub&& other) noexcept {
    if (this != &other) {
        if (impl_) (void)impl_->stop();
        token = std::move(other.token);
        lan_error = std::move(other.lan_error);
        fingerprint = std::move(other.fingerprint);
        local_addr = other.local_addr;
        lan_addr = other.lan_addr;
        impl_ = std::move(other.impl_);
    }
    return *this;
}
RunningHub::~RunningHub() {
    if (impl_) (void)impl_->stop();
}

std::string RunningHub::local_url() const { return fmt::format("http://{}{}", endpoint_text(local_addr), kApiPrefix); }

const AppState& RunningHub::state() const { return *impl_->state; }

std::expected<void, IoError> RunningHub::shutdown() {
    if (!impl_) return {};
    return impl_->stop();
}

namespace {

// A restore copied into place by hand is seen within a second; one staged
// through the API asks at once. Once seen, the store refuses usual writes
// (the staging has refused them already), then the restart is asked for.
asio::awaitable<void> watch_for_restore(AppState state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (store::backup::restore_pending(state.store())) {
            state.store().refuse_writes_for_restore();
            ask_for_restore(state.inner());
            co_return;
        }
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

namespace {

// The most descriptors the hub asks for: enough for every cap, and few
// enough for code that walks every possible descriptor.
constexpr rlim_t kDescriptorCeiling = 65'536;

// Raises the soft descriptor limit towards the hard one (a desktop session
// often starts at 1024) and gives the limit in force.
std::size_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kDescriptorCeiling : std::min(lim.rlim_max, kDescriptorCeiling);
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return static_cast<std::size_t>(std::min(lim.rlim_cur, kDescriptorCeiling));
    rlimit raised = lim;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::size_t>(want);
    return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace

std::expected<RunningHub, IoError> start(HubConfig config, RouteTable routes) {
    const std::size_t descriptors = raise_descriptor_limit();
    auto impl = std::make_unique<RunningHub::Impl>(config, std::move(routes));

    // 1. The local listener: without it the hub cannot serve at all.
    auto local = open_acceptor(impl->io, config.local);
    if (!local) return std::unexpected(local.error());
    boost::system::error_code ec;
    const tcp::endpoint local_addr = local->local_endpoint(ec);
    if (ec) return std::unexpected(IoError{fmt::format("cannot read the local address: {}", ec.message()), ec});

    // 2. The network side: the TLS identity, then the listener. A failure
    // only turns it off, with its reason.
    std::optional<std::string> lan_error;
    std::optional<tcp::endpoint> lan_addr;
    std::optional<tcp::acceptor> lan;
    std::optional<tls::Identity> identity;
    if (config.lan) {
        auto loaded = tls::Identity::load_or_create(config.lan->dir);
        if (!loaded) {
            lan_error = loaded.error().message;
        } else if (auto opened = open_acceptor(impl->io, config.lan->addr); !opened) {
            lan_error = opened.error().message;
        } else {
            auto at = opened->local_endpoint(ec);
            if (ec) {
                lan_error = fmt::format("cannot read the LAN address: {}", ec.message());
            } else {
                lan_addr = at;
                lan.emplace(std::move(*opened));
                identity.emplace(std::move(*loaded));
            }
        }
    }

    // 3-5. The shared state, before it is first shared. The plugins need
    // only their key file here; an unreachable service is their own
    // business and never stops the start.
    std::filesystem::path data_dir = config.data_dir;
    if (data_dir.empty() && config.store.path()) data_dir = config.store.path()->parent_path();
    if (data_dir.empty()) {
        return std::unexpected(IoError{"no data folder for the plugins: give one for an in-memory store",
                                       std::make_error_code(std::errc::invalid_argument)});
    }
    auto registry = plugins::Registry::builtin(
        plugins::Runtime{.io = impl->io.get_executor(),
                         .blocking = impl->blocking.get_executor(),
                         .print_sent = printing::sent_printer(config.store, impl->blocking.get_executor())},
        data_dir);
    if (!registry) {
        return std::unexpected(IoError{fmt::format("cannot set up the plugins: {}", registry.error().to_string()),
                                       std::make_error_code(std::errc::io_error)});
    }
    std::optional<std::string> fingerprint;
    if (identity) fingerprint = identity->fingerprint();
    impl->state.emplace(
        AppState::with_fingerprint(config.store, config.token, fingerprint, std::move(*registry)));
    // What printers say of their status the first time is kept in this hub's database.
    printing::remember_answers_in(config.store);
    if (lan_addr) impl->state->set_lan(lan_addr->address().to_string(), lan_addr->port());
    // Before the first request: a claim left by a run that is gone (a kill, a
    // power cut) answers its retry at once instead of "request_in_progress".
    if (auto released = store::transact(config.store, [&](store::Tx tx) {
            return store::idempotency::release_gone_runs(tx, impl->state->inner().run);
        });
        !released) {
        error::report("idempotency: ", released.error().to_string());
    }

    // 6. The TLS configuration: a certificate or key it refuses fails the start.
    if (identity) {
        auto tls = identity->server_config();
        if (!tls) return std::unexpected(IoError{tls.error().message, tls.error().code});
        impl->tls = std::move(*tls);
        identity.reset();
    }

    // 7-13. Serve.
    impl->local = std::make_unique<HttpListener>(impl->io, std::move(*local), impl->env(), Listener::local);
    if (lan) {
        const auto& l = config.limits;
        const std::size_t spare = descriptors > l.descriptor_reserve ? descriptors - l.descriptor_reserve : 0;
        impl->gate = std::make_shared<detail::LanGate>(detail::LanGate::Caps{
            .total = std::min(l.lan_connections, spare),
            .handshakes = l.lan_handshakes,
            .per_peer = l.lan_per_peer,
            .handshakes_per_peer = l.lan_handshakes_per_peer,
        });
        impl->lan = std::make_unique<HttpListener>(impl->io, std::move(*lan), impl->env(), Listener::network, impl->tls,
                                                   impl->gate);
    }
    impl->run_threads();
    if (impl->lan) impl->lan->start();
    if (impl->lan && config.lan->advertise) {
        auto task = [state = *impl->state, fp = fingerprint.value_or(""), port = lan_addr->port(),
                     blocking = impl->blocking.get_executor(), registrar = config.lan->registrar] {
            return advertise(state, fp, port, blocking, AdvertiseOptions{.registrar = registrar});
        };
        impl->advertiser.emplace(plugins::Task::spawn(impl->io.get_executor(), std::move(task)));
    }
    impl->tail = realtime::tail(*impl->state, impl->io.get_executor(), impl->blocking);
    impl->plugin_loop.emplace(impl->state->plugins().start(impl->state->store()));
    if (config.scheduled_backups) {
        impl->backups.emplace(plugins::Task::spawn(
            impl->io.get_executor(), [state = *impl->state, blocking = impl->blocking.get_executor()] {
                return backup_scheduler(state, blocking);
            }));
    }
    impl->idempotency_sweep.emplace(plugins::Task::spawn(
        impl->io.get_executor(), [state = *impl->state, blocking = impl->blocking.get_executor()] {
            return idempotency_sweeper(state, blocking);
        }));
    impl->clock.emplace(plugins::Task::spawn(
        impl->io.get_executor(), [state = *impl->state, blocking = impl->blocking.get_executor()] {
            return clock_watch(state, blocking);
        }));
    impl->state->inner().on_restore_staged = std::move(config.on_restore_staged);
    impl->restore_watch.emplace(
        plugins::Task::spawn(impl->io.get_executor(), [state = *impl->state] { return watch_for_restore(state); }));
    impl->local->start();

    RunningHub hub(std::move(impl));
    hub.token = config.token;
    hub.lan_error = std::move(lan_error);
    hub.fingerprint = std::move(fingerprint);
    hub.local_addr = local_addr;
    hub.lan_addr = lan_addr;
    return hub;
}

std::expected<RunningHub, IoError> start(HubConfig config) { return start(std::move(config), routes::table()); }

}  // namespace tavlo::hub
