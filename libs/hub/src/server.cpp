#include "tavlo/hub/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <sys/resource.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lan_gate.hpp"
#include "session.hpp"
#include "tavlo/hub/backup_scheduler.hpp"
#include "tavlo/hub/idempotency_sweeper.hpp"
#include "tavlo/hub/connections.hpp"
#include "tavlo/hub/printing_sent.hpp"
#include "tavlo/hub/realtime_feed.hpp"
#include "tavlo/hub/router.hpp"
#include "tavlo/hub/tls.hpp"

namespace tavlo::hub {

namespace {

std::string endpoint_text(const tcp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// A bound, listening acceptor, or the error of the step that failed.
std::expected<tcp::acceptor, IoError> open_acceptor(asio::io_context& io, const tcp::endpoint& at) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    auto fail = [&](std::string_view step) {
        return std::unexpected(IoError{fmt::format("cannot {} {}: {}", step, endpoint_text(at), ec.message()), ec});
    };
    if (acceptor.open(at.protocol(), ec); ec) return fail("open a socket for");
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("set options on");
    if (acceptor.bind(at, ec); ec) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen on");
    return acceptor;
}

// Accept errors that pass (a full file table, a peer gone before accept):
// wait a moment and go on instead of ending the listener.
bool transient(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec.value() == ENFILE;
}

// A network connection still in its TLS handshake, known to the registry so
// that a shutdown ends it too. Its stream is touched only on the connection's
// strand, and only while the handshake runs.
struct PendingHandshake : Connections::Entry, std::enable_shared_from_this<PendingHandshake> {
    explicit PendingHandshake(PlainStream& s) : executor(s.get_executor()), stream(&s) {}
    void close_idle() override { close_now(); }
    void close_now() override {
        asio::post(executor, [self = shared_from_this()] {
            if (self->stream) self->stream->close();
        });
    }
    asio::any_io_executor executor;
    PlainStream* stream;
};

// The TLS handshake of one network connection, then its session. A client
// that fails the handshake or has not finished it in time is dropped without
// a word. Until the client sends its first bytes the connection holds a
// socket and nothing of TLS, so a flood of silent connections costs little.
// Holds the context, which the streams refer to, while it runs.
Task<void> serve_tls_connection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls, detail::SessionEnv env,
                                std::optional<Peer> peer, std::shared_ptr<detail::LanGate::Slot> slot) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + env.limits.handshake_timeout;
    PlainStream plain(std::move(socket));
    auto pending = std::make_shared<PendingHandshake>(plain);
    Connections::Ticket ticket = env.connections->add(pending);
    {
        asio::steady_timer limit(plain.get_executor(), deadline);
        auto first = co_await (plain.socket().async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return;
    }
    TlsStream stream(std::move(plain), *tls);
    pending->stream = &beast::get_lowest_layer(stream);
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    pending->stream = nullptr;
    if (slot) slot->handshake_done();
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    auto session = std::make_shared<detail::Session<TlsStream>>(std::move(stream), env, Listener::network,
                                                                std::move(peer), std::move(slot));
    detail::Session<TlsStream>::start(std::move(session));
}

// One listener: accepts and hands each connection to a session; the network
// listener first runs each through its TLS handshake.
class HttpListener {
public:
    HttpListener(asio::io_context& io, tcp::acceptor acceptor, const detail::SessionEnv& env, Listener kind,
                 std::shared_ptr<asio::ssl::context> tls = nullptr, std::shared_ptr<detail::LanGate> gate = nullptr)
        : io_(io), acceptor_(std::move(acceptor)), env_(env), kind_(kind), tls_(std::move(tls)), gate_(std::move(gate)) {}

    void start() {
        asio::co_spawn(acceptor_.get_executor(), accept_loop(), [](std::exception_ptr e) {
            if (e) error::report("listener: ", "ended by an exception");
        });
    }

    // Closes the acceptor on its own executor and waits until that is done.
    void stop() {
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [&] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }

    std::optional<IoError> result() const {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    Task<void> accept_loop() {
        while (true) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            if (ec) {
                // The network listener never ends on an accept error; neither
                // listener spins on one that lasts.
                if (kind_ == Listener::network || transient(ec)) {
                    asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
                    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                std::lock_guard lock(mutex_);
                result_ = IoError{fmt::format("accept failed: {}", ec.message()), ec};
                break;
            }
            {
                // Answers go out whole; without this a small one may wait for the client's delayed ACK.
                boost::system::error_code nec;
                socket.set_option(tcp::no_delay(true), nec);
            }
            std::optional<Peer> peer;
            std::shared_ptr<detail::LanGate::Slot> slot;
            if (kind_ == Listener::network) {
                boost::system::error_code pec;
                auto remote = socket.remote_endpoint(pec);
                if (pec) continue;  // gone already
                peer = Peer{remote};
                if (gate_ && !(slot = gate_->admit(remote.address()))) {
                    socket.close(pec);  // over a cap: refused at once rather than left waiting
                    continue;
                }
            }
            if (tls_) {
                auto ex = socket.get_executor();
                asio::co_spawn(ex, serve_tls_connection(std::move(socket), tls_, env_, std::move(peer), std::move(slot)),
                               asio::detached);
                continue;
            }
            auto session = std::make_shared<detail::Session<PlainStream>>(PlainStream(tcp::socket(std::move(socket))),
                                                                          env_, kind_, std::move(peer));
            detail::Session<PlainStream>::start(std::move(session));
        }
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    detail::SessionEnv env_;
    Listener kind_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::shared_ptr<detail::LanGate> gate_;
    mutable std::mutex mutex_;
    std::optional<IoError> result_;
};

}  // namespace

struct RunningHub::Impl {
    Impl(HubConfig& config, RouteTable routes)
        : limits(config.limits),
          router(std::move(routes)),
          blocking(config.blocking_threads == 0 ? 1 : config.blocking_threads),
          network_threads(config.network_threads == 0 ? 1 : config.network_threads) {}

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
    // Argon2 work apart from store work; each check holds its own memory,
    // hence the small bound.
    asio::thread_pool pins{4};
    std::optional<AppState> state;  // set by start(), before it is shared
    std::optional<plugins::Task> plugin_loop;
    std::optional<plugins::Task> advertiser;
    std::optional<plugins::Task> backups;
    std::optional<plugins::Task> idempotency_sweep;
    std::shared_ptr<realtime::Tail> tail;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::size_t network_threads;
    std::vector<std::thread> threads;
    std::unique_ptr<HttpListener> local;
    std::unique_ptr<HttpListener> lan;
    bool stopped = false;

    detail::SessionEnv env() {
        return detail::SessionEnv{&router, &*state, &blocking, &connections, limits, &pins};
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
    if (lan_addr) impl->state->set_lan_port(lan_addr->port());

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
