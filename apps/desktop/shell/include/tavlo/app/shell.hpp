#pragma once

// The window shell of the desktop application: typed managed state, the
// command channel from pages, the main-thread event loop with its exit
// event, restart, the asynchronous runtime with its pool for blocking work,
// the per-application folders, logging and the panic hook.
//
// A window is a record of what it shows; a platform Backend (the web views,
// see window/gtk_shell.hpp) puts a real window behind each record and runs
// the main loop. Without a backend the shell runs its own loop and windows
// stay records: that is the headless application and the shell's tests.
//
//   shell::Builder b;
//   b.facility({"process", {}}).setup(on_setup).manage(std::make_shared<Thing>()).invoke_handler(dispatch);
//   auto app = b.build(context);
//   auto outcome = (*app)->run(on_event);   // blocks until the exit event
//
// Commands are injected through App::invoke or App::call from any thread;
// the dispatcher always runs on the thread of run().

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

namespace tavlo::app::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct Size {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowConfig {
    std::string label;
    std::string page;   // of the embedded interface
    std::string query;  // of the page's address, without the '?'
    std::string title;
    Size inner{800, 600};
    std::optional<Size> min_inner;
    // An open window whose page process this one shares (none: a process of its own).
    std::string related;
};

// What a platform backend puts behind a window. Called on the main thread;
// destroyed there when the window closes.
class WindowPeer {
public:
    virtual ~WindowPeer() = default;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
};

// One window. A closed window refuses its operations, and so may the
// platform's window behind it.
class Window {
public:
    explicit Window(WindowConfig config) : config_(std::move(config)) {}
    ~Window();

    const std::string& label() const { return config_.label; }
    WindowConfig config() const;
    bool minimized() const;
    bool visible() const;
    bool focused() const;
    bool closed() const;

    std::expected<void, std::string> unminimize();
    std::expected<void, std::string> show();
    std::expected<void, std::string> set_focus();
    void minimize();
    void hide();

private:
    friend class App;
    void mark_closed();

    mutable std::mutex mutex_;
    WindowConfig config_;
    std::unique_ptr<WindowPeer> peer_;
    bool minimized_ = false;
    bool visible_ = true;
    bool focused_ = false;
    bool closed_ = false;
};

// The settled value of a command call, as JSON text: the answer, or the
// rejected value (an error object or a plain text).
struct Reply {
    bool ok = true;
    std::string json = "null";

    static Reply value(std::string json) { return {true, std::move(json)}; }
    static Reply null() { return {true, "null"}; }
    static Reply error_text(std::string_view text);
    static Reply error_json(std::string json) { return {false, std::move(json)}; }
};

using Responder = std::function<void(Reply)>;

// One command call from a page.
struct Invoke {
    std::string command;
    nlohmann::json args;  // one object of named arguments
    std::string window;   // the calling window's label
    Responder respond;
};

class App;

// A registered facility and its configuration. Pages call its operations as
// "name:operation" through the command channel; the handler answers them
// (false for an operation it does not have).
struct Facility {
    std::string name;
    nlohmann::json config;
    std::function<bool(App&, Invoke&)> handler;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-application folders
    std::vector<WindowConfig> windows;  // created at start, in order
    nlohmann::json security;            // content security policy and window capabilities
    nlohmann::json updater;
};

class App;

// A desktop notification from a page.
struct Notice {
    std::string id;
    std::string title;
    std::string body;
};

// The platform side of the shell: the main loop and real windows.
class Backend {
public:
    virtual ~Backend() = default;
    // Runs f on the main thread, after what was posted before; any thread.
    virtual void post(std::function<void()> f) = 0;
    // Runs the main loop until quit(); on the main thread.
    virtual void run() = 0;
    virtual void quit() = 0;
    // Opens the platform's window for a record; on the main thread.
    virtual std::expected<std::unique_ptr<WindowPeer>, std::string> open_window(App& app,
                                                                                const WindowConfig& config) = 0;
    virtual std::expected<void, std::string> notify(const Notice&) {
        return std::unexpected("desktop notifications are not available");
    }
    virtual void withdraw(const std::string& /*id*/) {}
    virtual std::string notification_permission() const { return "denied"; }
    // The Content-Security-Policy of what is served from now on; a window
    // whose page was served under another one loads it again. Main thread.
    virtual void set_policy(const std::string& /*csp*/) {}
};

struct Context {
    AppConfig config;
    // The platform's windows and main loop; none: records and our own loop.
    std::shared_ptr<Backend> backend;
    // Overrides the platform's data directory (tests, portable installs).
    std::optional<fs::path> data_dir;
    // Exit on SIGINT and SIGTERM.
    bool handle_signals = false;
    std::size_t runtime_threads = 2;
    std::size_t blocking_threads = 4;
};

enum class EventKind { ready, window_closed, exit_requested, exit };

struct RunEvent {
    EventKind kind = EventKind::ready;
    std::string label;  // of the window, for window_closed
};

struct RunOutcome {
    int code = 0;
    bool restart = false;
};

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using Dispatcher = std::function<bool(App&, Invoke&)>;
using EventHandler = std::function<void(App&, const RunEvent&)>;

// The panic hook: what runs when an exception escapes a runtime task (or
// another thread that reports it). The default one prints to stderr.
using PanicHook = std::function<void(const std::string& description)>;
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// Calls the installed hook with the exception's description.
void report_panic(std::exception_ptr e, std::string_view where);

// The asynchronous runtime: a few threads on one io_context, and a pool
// for blocking work.
class Runtime {
public:
    Runtime(std::size_t threads, std::size_t blocking);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }
    // Starts a task; an exception that escapes it goes to the panic hook
    // and ends only that task.
    void spawn(asio::awaitable<void> task);
    // Stops the threads and waits for them.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppConfig& config() const { return context_.config; }
    Runtime& runtime() { return *runtime_; }

    // Managed state, one value per type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        states_.emplace(std::type_index(typeid(T)), std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // Windows, on the main thread.
    std::expected<std::shared_ptr<Window>, std::string> create_window(WindowConfig config);
    std::shared_ptr<Window> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    // Closes the window; the last one closed ends the run loop.
    void close_window(std::string_view label);

    // Facilities registered while building or on the running application.
    std::expected<void, std::string> add_facility(Facility f);
    std::vector<Facility> facilities() const;

    // The platform's per-application folders (not created here).
    std::expected<fs::path, std::string> data_dir() const;
    std::expected<fs::path, std::string> log_dir() const;

    // The command channel: the call is answered through its responder.
    // Only the windows that the configuration names may call.
    void invoke(Invoke call);
    bool may_call(std::string_view window) const;
    // The same for callers that wait: a future of the reply. A command that
    // never answers (restart) leaves the future unsettled.
    std::future<Reply> call(std::string command, nlohmann::json args = nlohmann::json::object(),
                            std::string window = "main");

    // Runs a function on the main thread.
    void post_main(std::function<void()> f);

    // Ends the run loop; restart runs the application again afterwards.
    void exit(int code = 0);
    void restart();

    // The event loop; returns after the exit event.
    RunOutcome run(EventHandler on_event);

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    Backend* backend() const { return context_.backend.get(); }

private:
    friend class Builder;
    App(Context context, std::vector<Facility> facilities, std::vector<SetupHook> setup, Dispatcher dispatcher,
        std::map<std::type_index, std::shared_ptr<void>> states);

    void request_exit(int code, bool restart);

    Context context_;
    std::unique_ptr<Runtime> runtime_;  // before the states: they may hold its handlers
    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    mutable std::mutex facility_mutex_;
    std::vector<Facility> facilities_;
    std::vector<SetupHook> setup_;
    Dispatcher dispatcher_;

    mutable std::mutex windows_mutex_;
    std::vector<std::shared_ptr<Window>> windows_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool exit_requested_ = false;
    // Expires with the application; guards what it posted to the backend.
    std::shared_ptr<void> alive_ = std::make_shared<int>(0);
    int exit_code_ = 0;
    bool restart_ = false;
    std::thread::id main_thread_;
};

class Builder {
public:
    Builder& facility(Facility f);
    Builder& setup(SetupHook hook);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.emplace(std::type_index(typeid(T)), std::move(value));
        return *this;
    }
    Builder& invoke_handler(Dispatcher d);
    std::expected<std::unique_ptr<App>, std::string> build(Context context);

private:
    std::vector<Facility> facilities_;
    std::vector<SetupHook> setup_;
    Dispatcher dispatcher_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The application data directory of `identifier`: $XDG_DATA_HOME/<id>, else
// ~/.local/share/<id>.
std::expected<fs::path, std::string> platform_data_dir(std::string_view identifier);

// Logging: level Warn and above, lines to stdout and to <dir>/<name>.log
// (at most `limit` bytes; an over-size file is started anew), UTC times.
// Replaces the default logger.
std::expected<void, std::string> init_logging(const fs::path& dir, std::string_view name, std::size_t limit,
                                              bool to_stdout = true);
// The logger of a target (a module path); made from the sinks of init_logging.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace tavlo::app::shell
