/*
 * Runs the application's shell: windows, commands, background tasks, exit and logging. A Builder
 * collects facilities, hooks and a dispatcher and builds an App; App::run then creates the
 * configured windows, runs the setup hooks and serves the main loop until an exit is asked for.
 * Commands and window closings arrive from any thread through post_main and run one after another
 * on that loop, which is the backend's when there is one and a plain queue otherwise. Coroutines
 * run on the Runtime's threads, which the App stops before it drops its states.
 */
#include "tavlo/app/shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/record.hpp"
#include "tavlo/store/durable.hpp"

namespace tavlo::app::shell {

// ------------------------------------------------------------------ windows

WindowConfig Window::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}
bool Window::minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}
bool Window::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
bool Window::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}
bool Window::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// The platform's window is asked first and the flag changes only when that worked, so a failure
// leaves the record as it was. Without a peer only the flag changes. show and set_focus follow the
// same pattern.
std::expected<void, std::string> Window::unminimize() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected("the window is closed");
    if (peer_) {
        if (auto done = peer_->unminimize(); !done) return done;
    }
    minimized_ = false;
    return {};
}
std::expected<void, std::string> Window::show() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected("the window is closed");
    if (peer_) {
        if (auto done = peer_->show(); !done) return done;
    }
    visible_ = true;
    return {};
}
std::expected<void, std::string> Window::set_focus() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected("the window is closed");
    if (peer_) {
        if (auto done = peer_->set_focus(); !done) return done;
    }
    focused_ = true;
    return {};
}
// Only records the new state and does not call the peer. A minimized window loses the focus but
// still counts as visible, unlike a hidden one.
void Window::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
}
void Window::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
    focused_ = false;
}
void Window::mark_closed() {
    std::unique_ptr<WindowPeer> peer;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        visible_ = false;
        focused_ = false;
        // Moved out under the lock but destroyed after it is released, so the peer's teardown does
        // not run with the mutex held. A second call finds no peer and does no harm.
        peer = std::move(peer_);
    }
    // The platform's window goes now, on the main thread.
    peer.reset();
}

Window::~Window() = default;

// The text becomes a JSON string, quotes included, so that a failed reply's json parses like that
// of a successful one.
Reply Reply::error_text(std::string_view text) {
    std::string out;
    core::json::write_string(out, text);
    return {false, std::move(out)};
}

// ------------------------------------------------------------------ panics

namespace {

std::mutex& panic_mutex() {
    static std::mutex m;
    return m;
}

// The hook in force, at first one that prints to stderr. Callers hold panic_mutex while they use
// the reference.
PanicHook& panic_slot() {
    static PanicHook hook = [](const std::string& description) {
        std::fprintf(stderr, "thread panicked: %s\n", description.c_str());
        std::fflush(stderr);
    };
    return hook;
}

}  // namespace

// Returns a copy; the hook stays installed.
PanicHook take_panic_hook() {
    std::lock_guard lock(panic_mutex());
    return panic_slot();
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(panic_mutex());
    panic_slot() = std::move(hook);
}

// Needs a non-null exception. One with the text "disk full" from a task is reported as "disk full
// (in a runtime task)"; something not derived from std::exception keeps the text "unknown
// failure".
void report_panic(std::exception_ptr e, std::string_view where) {
    std::string what = "unknown failure";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
    }
    const std::string description = fmt::format("{} (in {})", what, where);
    // Copied out first, so the hook runs without the lock and may itself call set_panic_hook.
    PanicHook hook = take_panic_hook();
    if (hook) hook(description);
}

// ------------------------------------------------------------------ runtime

Runtime::Runtime(std::size_t threads, std::size_t blocking)
    : work_(asio::make_work_guard(io_)), blocking_(blocking == 0 ? 1 : blocking) {
    // With no thread at all, nothing posted to the context would ever run.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            // run returns normally only when the context is stopped or out of work, and the thread
            // then ends. After an exception it may simply be entered again.
            for (;;) {
                try {
                    io_.run();
                    return;
                } catch (...) {
                    // A handler outside any task threw: report it and keep the thread.
                    report_panic(std::current_exception(), "a runtime thread");
                }
            }
        });
    }
}

Runtime::~Runtime() { stop(); }

// Nobody waits for the task, so an exception that escapes it would go unnoticed without this
// handler.
void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
        if (e) report_panic(e, "a runtime task");
    });
}

// Call it from outside the runtime's own threads, since it joins them and a thread cannot join
// itself. Later calls return at once, which lets both ~App and the destructor call it.
void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Let the tasks that are about to finish (answers to pages, stopping
    // connections) run out for a moment before the rest is dropped.
    work_.reset();
    // Without the work guard the context stops by itself once its last task ends, so an idle
    // runtime passes quickly; one with open work waits the full two seconds and is then cut off.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!io_.stopped() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    blocking_.stop();
    blocking_.join();
}

// ------------------------------------------------------------------ app

App::App(Context context, std::vector<Facility> facilities, std::vector<SetupHook> setup, Dispatcher dispatcher,
         std::map<std::type_index, std::shared_ptr<void>> states)
    : context_(std::move(context)),
      runtime_(std::make_unique<Runtime>(context_.runtime_threads, context_.blocking_threads)),
      states_(std::move(states)),
      facilities_(std::move(facilities)),
      setup_(std::move(setup)),
      dispatcher_(std::move(dispatcher)) {}

App::~App() {
    // The platform's windows go first, on the main thread that destroys the
    // application; then the runtime's threads stop before the state they may
    // be using goes.
    std::vector<std::shared_ptr<Window>> windows;
    {
        std::lock_guard lock(windows_mutex_);
        // Taken out of the list first, so windows_mutex_ is free while the platform's windows are
        // torn down.
        windows.swap(windows_);
    }
    for (auto& w : windows) w->mark_closed();
    runtime_->stop();
    std::lock_guard lock(state_mutex_);
    states_.clear();
}

// Labels are unique and not empty. The lock is held from the check to the insertion, so two
// callers cannot both get the same label, and the window is listed only after the backend has
// opened it.
std::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowConfig config) {
    if (config.label.empty()) return std::unexpected("a window needs a label");
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
        if (w->label() == config.label) return std::unexpected(fmt::format("a window labelled `{}` exists", config.label));
    }
    auto w = std::make_shared<Window>(std::move(config));
    if (context_.backend) {
        auto peer = context_.backend->open_window(*this, w->config_);
        if (!peer) return std::unexpected(peer.error());
        w->peer_ = std::move(*peer);
    }
    windows_.push_back(w);
    return w;
}

// Gives null for an unknown label. The caller shares ownership, so a window it holds may be closed
// meanwhile; the window's own methods then answer with an error.
std::shared_ptr<Window> App::window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    for (const auto& w : windows_) {
        if (w->label() == label) return w;
    }
    return nullptr;
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> out;
    for (const auto& w : windows_) out.push_back(w->label());
    return out;
}

void App::close_window(std::string_view label) {
    // The view may point at text that is gone when the posted function runs, so the label is
    // copied.
    const std::string name(label);
    post_main([this, name] {
        bool last = false;
        std::shared_ptr<Window> closing;
        {
            std::lock_guard lock(windows_mutex_);
            for (auto it = windows_.begin(); it != windows_.end(); ++it) {
                if ((*it)->label() == name) {
                    closing = *it;
                    windows_.erase(it);
                    // Set only when a window was really removed: closing the last one ends the
                    // application with code 0, while an unknown label changes nothing.
                    last = windows_.empty();
                    break;
                }
            }
        }
        if (closing) closing->mark_closed();
        if (last) request_exit(0, false);
    });
}

std::expected<void, std::string> App::add_facility(Facility f) {
    std::lock_guard lock(facility_mutex_);
    for (const auto& have : facilities_) {
        if (have.name == f.name) return std::unexpected(fmt::format("facility `{}` is registered twice", f.name));
    }
    facilities_.push_back(std::move(f));
    return {};
}

// A copy, so that invoke can run handlers without holding facility_mutex_ and a handler may add a
// facility.
std::vector<Facility> App::facilities() const {
    std::lock_guard lock(facility_mutex_);
    return facilities_;
}

// A folder given in the context wins over the platform's.
std::expected<fs::path, std::string> App::data_dir() const {
    if (context_.data_dir) return *context_.data_dir;
    return platform_data_dir(context_.config.identifier);
}

std::expected<fs::path, std::string> App::log_dir() const {
    auto dir = data_dir();
    if (!dir) return dir;
    return *dir / "logs";
}

// Without a list of windows in the security settings, every window is refused. A pattern ending in
// * matches by prefix: "pos-*" admits "pos-1" but not "pos", and "*" alone admits any label. Other
// patterns must match exactly.
bool App::may_call(std::string_view window) const {
    const auto& security = context_.config.security;
    if (!security.is_object() || !security.contains("windows")) return false;
    for (const auto& pattern : security["windows"]) {
        if (!pattern.is_string()) continue;
        const std::string& p = pattern.get_ref<const std::string&>();
        if (p.ends_with('*') ? window.starts_with(std::string_view(p).substr(0, p.size() - 1)) : window == p) return true;
    }
    return false;
}

// Queues the command for the main loop and returns at once. The handler's result says whether it
// knew the command: on true the answer is left to the handler, on false a "not found" reply is
// sent here.
void App::invoke(Invoke call) {
    post_main([this, call = std::move(call)]() mutable {
        const std::string name = call.command;
        // Name and responder are copied because the handler gets the call itself and may move its
        // parts away, while both are needed again below.
        auto respond = call.respond;
        if (!may_call(call.window)) {
            if (respond) respond(Reply::error_text(fmt::format("window `{}` may not call desktop commands", call.window)));
            return;
        }
        bool known = false;
        // A name such as "updater:check" goes to the facility "updater", which still sees the full
        // name; a name without a colon goes to the dispatcher.
        if (const auto colon = name.find(':'); colon != std::string::npos) {
            const std::string facility = name.substr(0, colon);
            for (auto& f : facilities()) {
                if (f.name == facility && f.handler) known = f.handler(*this, call);
            }
        } else if (dispatcher_) {
            known = dispatcher_(*this, call);
        }
        if (!known && respond) respond(Reply::error_text(fmt::format("command `{}` not found", name)));
    });
}

// The answer is produced on the main loop, so waiting for the future on that thread would block
// for ever. If the responder is dropped unused, get throws a broken promise.
std::future<Reply> App::call(std::string command, nlohmann::json args, std::string window) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::once_flag>();
    invoke(Invoke{.command = std::move(command),
                  .args = std::move(args),
                  .window = std::move(window),
                  .respond = [promise, once](Reply r) {
                      // Setting a promise twice throws, so only the first answer counts.
                      std::call_once(*once, [&] { promise->set_value(std::move(r)); });
                  }});
    return future;
}

// May be called from any thread. Functions run in the order they were posted, outside the queue's
// lock, so one may post another.
void App::post_main(std::function<void()> f) {
    if (context_.backend) {
        // The backend's loop outlives this application (a test runs several
        // on one display): what is still queued when it is gone is dropped.
        context_.backend->post([alive = std::weak_ptr<void>(alive_), f = std::move(f)] {
            if (alive.lock()) f();
        });
        return;
    }
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(f));
    }
    queue_cv_.notify_one();
}

// The first request fixes the exit code, but a restart asked for at any time is kept: exit(3)
// followed by restart() ends as code 3 with restart set.
void App::request_exit(int code, bool restart) {
    bool first = false;
    {
        std::lock_guard lock(queue_mutex_);
        first = !exit_requested_;
        if (first) exit_code_ = code;
        exit_requested_ = true;
        restart_ = restart_ || restart;
    }
    if (context_.backend) {
        // After what is posted already, like the loop below; once.
        if (first) post_main([this] { context_.backend->quit(); });
        return;
    }
    queue_cv_.notify_one();
}

void App::exit(int code) { request_exit(code, false); }
void App::restart() { request_exit(0, true); }

// Must be called on the thread that is to be the main one. Returns after the loop has ended and
// both exit events were sent.
RunOutcome App::run(EventHandler on_event) {
    main_thread_ = std::this_thread::get_id();
    std::optional<asio::signal_set> signals;
    if (context_.handle_signals) {
        signals.emplace(runtime_->io(), SIGINT, SIGTERM);
        // Runs on a runtime thread, which is why it only asks for an exit. Cancelling the set at
        // the end of run calls it with an error, and that must not count as a signal.
        signals->async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) exit(0);
        });
    }
    auto emit = [&](const RunEvent& e) {
        if (on_event) on_event(*this, e);
    };

    bool setup_failed = false;
    // Windows come before the setup hooks, so a hook can look them up by label. The first hook
    // that fails keeps the later ones from running.
    for (const auto& w : context_.config.windows) {
        if (auto made = create_window(w); !made) {
            spdlog::error("cannot create window {}: {}", w.label, made.error());
            setup_failed = true;
        }
    }
    for (const auto& hook : setup_) {
        if (setup_failed) break;
        if (auto ok = hook(*this); !ok) {
            spdlog::error("setup failed: {}", ok.error());
            std::fprintf(stderr, "setup failed: %s\n", ok.error().c_str());
            setup_failed = true;
        }
    }
    // A failed setup still goes through the loop: what was posted so far runs, then the loop ends.
    // The ready event is not sent, but the exit events are.
    if (setup_failed) request_exit(1, false);
    else emit({EventKind::ready, {}});

    if (context_.backend) context_.backend->run();
    for (; !context_.backend;) {
        std::function<void()> next;
        {
            std::unique_lock lock(queue_mutex_);
            // Queued work is taken before the exit flag is heeded, so an answer posted ahead of
            // the exit still goes out.
            queue_cv_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
            } else {
                break;  // exit asked and nothing else queued before it
            }
        }
        next();
    }
    emit({EventKind::exit_requested, {}});
    emit({EventKind::exit, {}});
    if (signals) {
        boost::system::error_code ignored;
        signals->cancel(ignored);
    }
    std::lock_guard lock(queue_mutex_);
    return {exit_code_, restart_};
}

// ------------------------------------------------------------------ builder

Builder& Builder::facility(Facility f) {
    facilities_.push_back(std::move(f));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_.push_back(std::move(hook));
    return *this;
}
Builder& Builder::invoke_handler(Dispatcher d) {
    dispatcher_ = std::move(d);
    return *this;
}

// Moves the collected parts into the App, so a Builder serves for one build. An empty identifier
// is refused because the default data folder is named after it.
std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context) {
    if (context.config.identifier.empty()) return std::unexpected("the application has no identifier");
    return std::unique_ptr<App>(
        new App(std::move(context), std::move(facilities_), std::move(setup_), std::move(dispatcher_), std::move(states_)));
}

// ------------------------------------------------------------------ folders

std::expected<fs::path, std::string> platform_data_dir(std::string_view identifier) {
    // A relative XDG_DATA_HOME is ignored, as the folder would then depend on the working
    // directory. With HOME=/home/pos and the identifier app.demo the result is
    // /home/pos/.local/share/app.demo.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / std::string(identifier);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected("neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / std::string(identifier);
}

// ------------------------------------------------------------------ logging

namespace {

std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
// Shared by the loggers made below and guarded by log_mutex.
std::vector<spdlog::sink_ptr>& log_sinks() {
    static std::vector<spdlog::sink_ptr> sinks;
    return sinks;
}

// Call with log_mutex held. The logger copies the sink list as it is now: one made before
// init_logging has no sinks and writes nothing. Messages below warn are dropped, and the rest are
// flushed at once.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    auto l = std::make_shared<spdlog::logger>(name, log_sinks().begin(), log_sinks().end());
    l->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%S.%eZ] [%l] [%n] %v",
                                                                 spdlog::pattern_time_type::utc));
    l->set_level(spdlog::level::warn);
    l->flush_on(spdlog::level::warn);
    return l;
}

}  // namespace

std::expected<void, std::string> init_logging(const fs::path& dir, std::string_view name, std::size_t limit,
                                              bool to_stdout) {
    std::lock_guard lock(log_mutex());
    // The logs lie in the data folder, which this may be the first to make:
    // every new folder is synced into its parent.
    const std::error_code ec = store::durable::make_folders(dir);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    // Built aside first, so that a log file that cannot be opened leaves the present loggers
    // working.
    std::vector<spdlog::sink_ptr> sinks;
    if (to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    try {
        // No archived copies: an over-size file is started anew.
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            (dir / (std::string(name) + ".log")).string(), limit, 0));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Registered loggers still hold the old sinks, so they are dropped, and logger makes them anew
    // on the next request. A pointer someone kept from before goes on writing to the old sinks.
    spdlog::drop_all();
    log_sinks() = std::move(sinks);
    auto def = make_logger(std::string(name));
    spdlog::set_default_logger(def);
    spdlog::set_level(spdlog::level::warn);
    return {};
}

// The lookup and the registration happen under one lock, because spdlog throws when a name is
// registered twice, as two threads asking at once could otherwise do.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    std::lock_guard lock(log_mutex());
    const std::string name(target);
    if (auto l = spdlog::get(name)) return l;
    auto l = make_logger(name);
    spdlog::register_logger(l);
    return l;
}

}  // namespace tavlo::app::shell
