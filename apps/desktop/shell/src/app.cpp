/*
 * Builds the desktop application, runs it and answers the calls its pages make. run calls build,
 * which registers the facility handlers, the setup step and dispatch, then drives the event loop.
 * A handler returns true once it has taken charge of a call and false when the name is not its
 * own. dispatch finds the name in a table whose rows read their arguments through Args, then
 * answer on the spot or return a coroutine that is spawned on the runtime and answers later. State
 * shared between calls is fetched from the App by type as a shared_ptr.
 */
#include "tavlo/app/app.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tavlo/app/area_windows.hpp"
#include "tavlo/app/firewall.hpp"
#include "tavlo/app/opener.hpp"
#include "tavlo/app/updater.hpp"
#include "tavlo/core/error.hpp"

namespace tavlo::app {

namespace {

using nlohmann::json;
using shell::Reply;

// ---------------------------------------------------------------- arguments

// The shell's argument error, naming the argument and the command.
std::string missing(std::string_view key, std::string_view command) {
    return fmt::format("command `{}`: argument `{}` is missing", command, key);
}
std::string mistyped(std::string_view key, std::string_view command) {
    return fmt::format("command `{}`: argument `{}` must be a string", command, key);
}

// Reads a required string. Arguments that are not an object, an absent key and an explicit null
// all count as missing; a number or other type gets the mistyped text instead. An empty string is
// accepted, so a caller that needs content has to check for it.
std::expected<std::string, std::string> text_arg(const shell::Invoke& c, std::string_view key) {
    if (!c.args.is_object()) return std::unexpected(missing(key, c.command));
    auto it = c.args.find(key);
    if (it == c.args.end() || it->is_null()) return std::unexpected(missing(key, c.command));
    if (!it->is_string()) return std::unexpected(mistyped(key, c.command));
    return it->get<std::string>();
}

// Same reading as text_arg, except that absence is a value and not an error: no object, no key or
// null gives an empty optional. A value of the wrong type still fails, so {"body": 5} is refused
// and not treated as if body had been left out.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const shell::Invoke& c,
                                                                          std::string_view key) {
    if (!c.args.is_object()) return std::optional<std::string>{};
    auto it = c.args.find(key);
    if (it == c.args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(mistyped(key, c.command));
    return std::optional<std::string>{it->get<std::string>()};
}

// Looks shared state up by its type; `name` serves only the error text. The shared_ptr returned
// lets a task keep the state alive after the handler that fetched it has returned.
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_of(shell::App& app, std::string_view command,
                                                        std::string_view name) {
    auto s = app.state<T>();
    if (!s) return std::unexpected(fmt::format("command `{}`: state `{}` is not managed", command, name));
    return s;
}

template <class T>
Reply value_reply(const T& v) {
    return Reply::value(core::json::write_json(v));
}
Reply error_reply(const hub::CommandError& e) { return Reply::error_json(core::json::write_json(e)); }

// Turns a finished hub or firewall result into the page's answer. A failure goes out as the JSON
// of the whole CommandError, not as plain text, and a success that carries no value is answered
// with null.
template <class T>
Reply reply_of(const std::expected<T, hub::CommandError>& r) {
    if (!r) return error_reply(r.error());
    if constexpr (std::is_void_v<T>) return Reply::null();
    else return value_reply(*r);
}

// ---------------------------------------------------------------- task commands

namespace asio = boost::asio;

// The task coroutines take their state, strings and responder by value because an asio awaitable
// does not start until it is spawned, by which time the handler's locals are gone; the parameters
// live on in the coroutine's frame. Only `app` is held by reference, so it has to outlive each
// task.
asio::awaitable<void> task_get_hub_endpoint(std::shared_ptr<hub::HubState> state, shell::Responder respond) {
    auto waiting = hub::get_hub_endpoint(std::move(state));
    auto r = co_await std::move(waiting);
    // The error here is plain text, unlike the CommandError of the other hub tasks, so reply_of
    // does not fit.
    respond(r ? value_reply(*r) : Reply::error_text(r.error()));
}

asio::awaitable<void> task_become_hub(shell::App& app, std::shared_ptr<hub::HubState> state,
                                      shell::Responder respond) {
    auto becoming = hub::become_hub(app, std::move(state));
    auto r = co_await std::move(becoming);
    respond(reply_of(r));
}

asio::awaitable<void> task_discover_hubs(shell::App& app, std::shared_ptr<hub::HubState> state,
                                         shell::Responder respond) {
    auto discovering = hub::discover_hubs(app, std::move(state));
    auto r = co_await std::move(discovering);
    respond(reply_of(r));
}

asio::awaitable<void> task_probe_hub(shell::App& app, std::string address, std::optional<std::string> fingerprint,
                                     shell::Responder respond) {
    auto probing = hub::probe_hub(app, std::move(address), std::move(fingerprint));
    auto r = co_await std::move(probing);
    respond(reply_of(r));
}

asio::awaitable<void> task_join_hub(shell::App& app, std::shared_ptr<hub::HubState> state, hub::JoinArgs args,
                                    shell::Responder respond) {
    auto joining = hub::join_hub(app, std::move(state), std::move(args));
    auto r = co_await std::move(joining);
    respond(reply_of(r));
}

asio::awaitable<void> task_firewall_status(shell::App& app, shell::Responder respond) {
    auto checking = firewall::firewall_status(app.runtime().blocking());
    auto r = co_await std::move(checking);
    // A status has no failure branch: whatever was found out is sent as a value.
    respond(value_reply(r));
}

asio::awaitable<void> task_fix_firewall(shell::Responder respond) {
    auto fixing = firewall::fix_firewall();
    auto r = co_await std::move(fixing);
    respond(reply_of(r));
}

// ---------------------------------------------------------------- the table

// Answers the call with the argument error when `r` failed; true when it did.
template <class T>
bool refused(const std::expected<T, std::string>& r, const shell::Responder& respond) {
    if (r) return false;
    if (respond) respond(Reply::error_text(r.error()));
    return true;
}

// Gives JSON text ready for Reply::value. Only an absent string becomes null; an empty one is
// still written as a string, so the page can tell the two apart.
std::string text_or_null(const std::optional<std::string>& s) {
    if (!s) return "null";
    std::string out;
    core::json::write_string(out, *s);
    return out;
}

// ---------------------------------------------------------------- facilities

bool process_handler(shell::App& app, shell::Invoke& call) {
    if (call.command != "process:restart") return false;
    hub::restart_app(app);  // never answers
    return true;
}

bool notification_handler(shell::App& app, shell::Invoke& call) {
    // A call may come without a responder. Putting in one that does nothing lets the rest of the
    // handler answer without testing for it each time.
    shell::Responder respond = call.respond ? call.respond : [](Reply) {};
    if (call.command == "notification:permission") {
        // With no backend there is nothing that could show a notification, so the page is told
        // "denied" and not given an error.
        respond(Reply::value(json(app.backend() ? app.backend()->notification_permission() : "denied").dump()));
        return true;
    }
    if (call.command == "notification:close") {
        auto id = text_arg(call, "id");
        if (refused(id, respond)) return true;
        // Without a backend this does nothing and still succeeds, since no notification can be on
        // screen to withdraw.
        if (app.backend()) app.backend()->withdraw(*id);
        respond(Reply::null());
        return true;
    }
    if (call.command != "notification:notify") return false;
    // The arguments are checked in the order title, body, id, and the first bad one ends the call,
    // so exactly one answer is sent. They come before the backend test, so a malformed call gets
    // its argument error even where notifications are unavailable.
    auto title = text_arg(call, "title");
    if (refused(title, respond)) return true;
    auto body = optional_text_arg(call, "body");
    if (refused(body, respond)) return true;
    auto id = optional_text_arg(call, "id");
    if (refused(id, respond)) return true;
    if (!app.backend()) {
        respond(Reply::error_text("desktop notifications are not available"));
        return true;
    }
    // An absent id or body is passed on as an empty string, so the backend cannot tell a missing
    // body from an empty one.
    auto shown = app.backend()->notify({.id = id->value_or(""), .title = *title, .body = body->value_or("")});
    respond(shown ? Reply::null() : Reply::error_text(shown.error()));
    return true;
}

// The page's answer to a close it held: the window closes now.
bool window_handler(shell::App& app, shell::Invoke& call) {
    if (call.command != "window:close-confirmed") return false;
    // The answer goes out before the close, while the page that asked still has its window.
    if (call.respond) call.respond(Reply::null());
    app.close_window(call.window);
    return true;
}

bool opener_handler(shell::App& app, shell::Invoke& call) {
    shell::Responder respond = call.respond ? call.respond : [](Reply) {};
    if (call.command == "opener:open-url") {
        auto url = text_arg(call, "url");
        if (refused(url, respond)) return true;
        // The address comes from the page and is about to be handed to the system's opener, so its
        // scheme is tested first; a refused address never reaches open_with_system.
        if (!opener::web_url(*url)) {
            respond(Reply::error_text("only http and https addresses can be opened"));
            return true;
        }
        auto opened = opener::open_with_system(*url);
        respond(opened ? Reply::null() : Reply::error_text(opened.error()));
        return true;
    }
    if (call.command != "opener:reveal") return false;
    auto path = text_arg(call, "path");
    if (refused(path, respond)) return true;
    auto dir = hub::data_dir(app);
    if (!dir) {
        respond(Reply::error_text(dir.error()));
        return true;
    }
    // The page's path is not opened as it stands. reveal_folder is given the data directory along
    // with it and yields a folder or an error, and only that folder is passed to the system.
    auto folder = opener::reveal_folder(*dir, *path);
    if (!folder) {
        respond(Reply::error_text(folder.error()));
        return true;
    }
    auto opened = opener::open_with_system(folder->string());
    respond(opened ? Reply::null() : Reply::error_text(opened.error()));
    return true;
}

// Makes the handler for the three updater calls. `config` and `active` are copied into the lambda
// because it stays registered long after setup's locals are gone. When `active` is false, status
// still answers, with enabled false, while check and install are refused before any work is
// queued.
std::function<bool(shell::App&, shell::Invoke&)> updater_handler(updater::Config config, bool active) {
    return [config, active](shell::App& app, shell::Invoke& call) {
        shell::Responder respond = call.respond ? call.respond : [](Reply) {};
        const std::string& name = call.command;
        if (name == "updater:status") {
            respond(Reply::value(json{{"enabled", active}, {"version", net::kVersion}}.dump()));
            return true;
        }
        if (name != "updater:check" && name != "updater:install") return false;
        if (!active) {
            respond(Reply::error_text("updates are not configured"));
            return true;
        }
        const bool install = name == "updater:install";
        // Checking and downloading wait on the network, so they run on the blocking pool and leave
        // the main thread free. The lambda copies the configuration and the responder and works
        // out `install` beforehand, since `call` may be gone by the time it runs.
        asio::post(app.runtime().blocking(), [&app, config, install, respond] {
            // An install starts with a check of its own, so the address and signature it uses come
            // from the service's manifest and never from the page. If nothing newer turns up,
            // install is answered with null just as check is, and no restart follows.
            auto found = updater::check(config);
            if (!found) {
                shell::logger(kLogTarget)->error("update check: {}", found.error());
                respond(Reply::error_text(found.error()));
                return;
            }
            if (!*found) {
                respond(Reply::null());
                return;
            }
            const updater::Update u = **found;
            if (!install) {
                // Only the version and the notes are passed to the page; the download address and
                // the signature stay on this side.
                respond(Reply::value(json{{"version", u.version}, {"notes", u.notes}}.dump()));
                return;
            }
            if (auto done = updater::install(config, u); !done) {
                shell::logger(kLogTarget)->error("update: {}", done.error());
                respond(Reply::error_text(done.error()));
                return;
            }
            // The new executable runs from the restart on.
            app.post_main([&app] { hub::restart_app(app); });
        });
        return true;
    };
}

}  // namespace

namespace {

// A call's arguments, read in the order of the table; the first that is
// missing or mistyped (or missing shared state) is what the call is answered.
class Args {
public:
    Args(shell::App& app, const shell::Invoke& call) : app_(app), call_(call) {}

    // Like text and optional_text, this always returns something: a null pointer, an empty string
    // or an empty optional stands in after a failure. A handler therefore reads all its arguments
    // first and must test the object before it uses one of them, above all before it dereferences
    // a state pointer.
    template <class T>
    std::shared_ptr<T> state(std::string_view name) {
        return keep(state_of<T>(app_, call_.command, name), std::shared_ptr<T>{});
    }
    std::string text(std::string_view key) { return keep(text_arg(call_, key), std::string{}); }
    std::optional<std::string> optional_text(std::string_view key) {
        return keep(optional_text_arg(call_, key), std::optional<std::string>{});
    }
    const shell::Invoke& call() const { return call_; }

    // True while no read has failed. refuse dereferences the stored error, so it may be called
    // only after this has given false.
    explicit operator bool() const { return !error_; }
    // Answers the argument error; the handler does not run.
    std::nullopt_t refuse(const shell::Responder& respond) const {
        respond(Reply::error_text(*error_));
        return std::nullopt;
    }

private:
    template <class T>
    T keep(std::expected<T, std::string> r, T otherwise) {
        if (r) return std::move(*r);
        if (!error_) error_ = std::move(r.error());
        return otherwise;
    }

    shell::App& app_;
    // Both references point at objects owned by dispatch's caller, so an Args is good only while
    // the handler runs and must not be carried into a task.
    const shell::Invoke& call_;
    std::optional<std::string> error_;
};

enum class Thread {
    main,  // runs to completion on the main thread and answers before the next event
    task,  // a task on the runtime, which answers when it ends
};

// A main command answers itself and gives nothing; a task command gives its task.
using Run = std::optional<asio::awaitable<void>>;
using Handler = Run (*)(shell::App&, Args&, shell::Responder);

// One row of the table. `thread` has to agree with what the handler returns, because dispatch
// spawns a returned task only when the row says Thread::task.
struct Command {
    std::string_view name;
    Thread thread;
    Handler handler;
};

constexpr std::nullopt_t answered = std::nullopt;

// The handlers capture nothing, which is what lets each lambda convert to the plain function
// pointer of Handler. What they need comes in through their parameters, and a task row moves its
// values on into the coroutine.
const Command kCommands[] = {
    {"get_device", Thread::main, [](shell::App&, Args& a, shell::Responder respond) -> Run {
         // get_device gives text that is already JSON, so it goes to Reply::value without
         // value_reply.
         auto state = a.state<hub::HubState>("HubState");
         if (!a) return a.refuse(respond);
         respond(Reply::value(hub::get_device(*state)));
         return answered;
     }},
    // On success the application restarts and nothing is answered.
    {"leave_hub", Thread::main, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto state = a.state<hub::HubState>("HubState");
         if (!a) return a.refuse(respond);
         if (auto r = hub::leave_hub(app, *state); !r) respond(error_reply(r.error()));
         return answered;
     }},
    {"restart_app", Thread::main, [](shell::App& app, Args&, shell::Responder) -> Run {
         // Takes no arguments and ignores the responder, so the page must not wait for an answer.
         hub::restart_app(app);
         return answered;
     }},
    {"log_error", Thread::main, [](shell::App&, Args& a, shell::Responder respond) -> Run {
         auto context = a.text("context");
         auto message = a.text("message");
         if (!a) return a.refuse(respond);
         hub::log_error(context, message);
         respond(Reply::null());
         return answered;
     }},
    {"open_area_window", Thread::main, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto handoffs = a.state<area_windows::Handoffs>("Handoffs");
         // The station may be left out; open_area_window then opens the window that stands for all
         // stations. Title and handoff are required.
         auto station = a.optional_text("stationId");
         auto title = a.text("title");
         auto handoff = a.text("handoff");
         if (!a) return a.refuse(respond);
         auto r = area_windows::open_area_window(app, *handoffs, station, title, std::move(handoff));
         respond(r ? Reply::null() : Reply::error_text(r.error()));
         return answered;
     }},
    {"take_area_handoff", Thread::main, [](shell::App&, Args& a, shell::Responder respond) -> Run {
         auto handoffs = a.state<area_windows::Handoffs>("Handoffs");
         if (!a) return a.refuse(respond);
         // The label is taken from the call itself and not from an argument, so a page can collect
         // only the handoff left for its own window. Taking removes it: a second call from the
         // same window is answered with null unless another was put there.
         respond(Reply::value(text_or_null(area_windows::take_area_handoff(a.call().window, *handoffs))));
         return answered;
     }},
    {"get_hub_endpoint", Thread::task, [](shell::App&, Args& a, shell::Responder respond) -> Run {
         auto state = a.state<hub::HubState>("HubState");
         if (!a) return a.refuse(respond);
         return task_get_hub_endpoint(std::move(state), std::move(respond));
     }},
    {"become_hub", Thread::task, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto state = a.state<hub::HubState>("HubState");
         if (!a) return a.refuse(respond);
         return task_become_hub(app, std::move(state), std::move(respond));
     }},
    {"discover_hubs", Thread::task, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto state = a.state<hub::HubState>("HubState");
         if (!a) return a.refuse(respond);
         return task_discover_hubs(app, std::move(state), std::move(respond));
     }},
    {"probe_hub", Thread::task, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto address = a.text("address");
         auto fingerprint = a.optional_text("fingerprint");
         if (!a) return a.refuse(respond);
         return task_probe_hub(app, std::move(address), std::move(fingerprint), std::move(respond));
     }},
    {"join_hub", Thread::task, [](shell::App& app, Args& a, shell::Responder respond) -> Run {
         auto state = a.state<hub::HubState>("HubState");
         // Braced initialisers are evaluated from left to right, so the fields are read in the
         // order written. A call that lacks both `code` and `kind` is told about `code`.
         hub::JoinArgs args{.address = a.text("address"),
                            .fingerprint = a.text("fingerprint"),
                            .code = a.text("code"),
                            .name = a.text("name"),
                            .kind = a.text("kind")};
         if (!a) return a.refuse(respond);
         return task_join_hub(app, std::move(state), std::move(args), std::move(respond));
     }},
    {"firewall_status", Thread::task, [](shell::App& app, Args&, shell::Responder respond) -> Run {
         // There are no arguments to read, so nothing can be refused and the task is always given.
         return task_firewall_status(app, std::move(respond));
     }},
    {"fix_firewall", Thread::task, [](shell::App&, Args&, shell::Responder respond) -> Run {
         return task_fix_firewall(std::move(respond));
     }},
};

}  // namespace

// Runs the handler for a named command. False means that the table has no such name and that
// nothing was answered. True means the call was taken, though its answer may still be to come from
// a task, or may never come when the application restarts.
bool dispatch(shell::App& app, shell::Invoke& call) {
    const auto row = std::ranges::find(kCommands, call.command, &Command::name);
    if (row == std::end(kCommands)) return false;
    shell::Responder respond = call.respond ? call.respond : [](Reply) {};
    // `args` lives on this stack frame and ends with it, before a spawned task need have finished.
    Args args(app, call);
    Run task = row->handler(app, args, std::move(respond));
    // A task is only a suspended coroutine here; spawning starts it. One given by a main row is
    // logged and destroyed unstarted, so the command's work is not done on a thread its row did
    // not declare.
    if (task) {
        if (row->thread == Thread::task) app.runtime().spawn(std::move(*task));
        else spdlog::error("command `{}` runs on the main thread but gave a task", row->name);
    }
    return true;
}

// ---------------------------------------------------------------- configuration

shell::Context context(const Options& options) {
    shell::AppConfig c;
    c.product_name = kProductName;
    c.version = net::kVersion;
    c.identifier = kIdentifier;
    c.windows.push_back(shell::WindowConfig{.label = "main",
                                            .page = "index.html",
                                            .query = "",
                                            .title = "tavlo",
                                            .inner = {1280, 800},
                                            .min_inner = shell::Size{1024, 700},
                                            .related = {}});
    // Pages come from the shell's scheme (their own origin, 'self'); the
    // command channel is a script message handler, which no fetch reaches.
    c.security = {
        {"csp",
         {{"default-src", {"'self'"}},
          // The hub's own origins are added once its port is known.
          {"connect-src", {"'self'"}},
          {"img-src", {"'self'", "blob:", "data:"}},
          {"style-src", {"'self'", "'unsafe-inline'"}},
          {"font-src", {"'self'"}},
          {"object-src", {"'none'"}},
          {"base-uri", {"'self'"}}}},
        {"windows", {"main", "area-*"}},
        {"permissions",
         {"core:default", "window:allow-set-focus", "window:allow-set-fullscreen", "window:allow-start-dragging",
          "notification:default", "opener:open-url(http,https,mailto,tel)", "opener:reveal-item-in-dir",
          "process:allow-restart", "updater:default"}}};
    // The endpoint list stays an empty array when no endpoint is given. setup tests exactly that
    // emptiness to decide whether the updater is on.
    c.updater = {{"endpoints", json::array()}, {"pubkey", options.update_pubkey}, {"windows", {{"installMode", "passive"}}}};
    if (!options.update_endpoint.empty()) c.updater["endpoints"].push_back(options.update_endpoint + kUpdatePath);
    return shell::Context{.config = std::move(c),
                          .backend = options.backend,
                          .data_dir = options.data_dir,
                          .handle_signals = options.handle_signals,
                          .runtime_threads = 2,
                          .blocking_threads = 4};
}

// Runs the start-up steps in order and stops at the first error. The hub or station side is
// started last, so a bad updater configuration is reported before any of it is running.
std::expected<void, std::string> setup(shell::App& app, const Options& options) {
    // 1. The panic hook, keeping the one before it; once per process, so
    // that a restart in the same process does not chain it twice.
    static std::once_flag panic_hook_once;
    std::call_once(panic_hook_once, [] {
        auto previous = shell::take_panic_hook();
        shell::set_panic_hook([previous](const std::string& description) {
            auto l = shell::logger(kLogTarget);
            // The level is tested first so that the description is not formatted for nothing. The
            // previous hook runs whether or not the panic was logged.
            if (l->should_log(spdlog::level::err)) l->error("panic: {}", description);
            if (previous) previous(description);
        });
    });
    // 2. The self-updater. An endpoint without a key could not check what it downloads.
    const auto& up = app.config().updater;
    const bool has_endpoint = !up["endpoints"].empty();
    const bool has_key = !up["pubkey"].get<std::string>().empty();
    // With neither an endpoint nor a key the start goes on with the updater off, and likewise with
    // a key alone. Only an endpoint without a key stops the application from starting.
    if (has_endpoint && !has_key) return std::unexpected("the updater has an endpoint but no public key");
    const bool active = has_endpoint && has_key;
    // The facility's description is a copy of the configuration with the computed `active` added,
    // so the configuration held by the app stays as it was.
    json described = up;
    described["active"] = active;
    const updater::Config uc{.endpoint = options.update_endpoint,
                       .pubkey = options.update_pubkey,
                       .version = std::string(net::kVersion),
                       .target = "linux",
                       .arch = "x86_64",
                       .executable = options.executable,
                       .ca_file = options.update_ca};
    if (auto added = app.add_facility({"updater", std::move(described), updater_handler(uc, active)}); !added) {
        return added;
    }
    // 3. The hub or station side.
    hub::spawn(app, options.hub);
    return {};
}

// Every event but exit is ignored; at exit the hub side is shut down while the App still exists.
void on_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::EventKind::exit) hub::shutdown(app);
}

// Assembles the application without running it. The order matters in one place: logging is opened
// before builder.build, so that what happens while the application is being built can be logged,
// and a log folder that cannot be used ends the start early.
std::expected<std::unique_ptr<shell::App>, std::string> build(const Options& options) {
    shell::Builder builder;
    builder.facility({"process", json::object(), process_handler});
    builder.facility({"notification", {{"page_script", "replaces the page's Notification with the shell's"}},
                      notification_handler});
    builder.facility({"opener",
                      {{"page_script", true}, {"schemes", {"http", "https", "mailto", "tel"}}, {"reveal_files", true}},
                      opener_handler});
    builder.facility({"window", json::object(), window_handler});
    const shell::Context ctx = context(options);
    // Logging goes to the log folder of the application data directory.
    {
        // Uses the folder given in the options if there is one, otherwise the platform's own for
        // this identifier. A test or a second profile that sets data_dir therefore gets its logs
        // under that folder too.
        auto dir = ctx.data_dir ? std::expected<std::filesystem::path, std::string>(*ctx.data_dir)
                                : shell::platform_data_dir(ctx.config.identifier);
        if (!dir) return std::unexpected(dir.error());
        if (auto ok = shell::init_logging(*dir / "logs", kProductName, kLogLimit, options.log_to_stdout); !ok) {
            return std::unexpected(ok.error());
        }
    }
    builder.facility({"log", {{"level", "warn"}, {"file", std::string(kProductName) + ".log"}, {"limit", kLogLimit},
                              {"keep", "current"}, {"time", "utc"}},
                      {}});
    // The lambda keeps its own copy of the options, since setup runs later and the builder may
    // hold on to it for longer than the caller's reference lasts.
    builder.setup([options](shell::App& app) { return setup(app, options); });
    // Registered here so that the window commands find it through Args::state; without it they
    // would be refused as having unmanaged state.
    builder.manage(std::make_shared<area_windows::Handoffs>());
    builder.invoke_handler(dispatch);

    auto app = builder.build(ctx);
    if (!app) return std::unexpected(fmt::format("building the application failed: {}", app.error()));
    return app;
}

shell::RunOutcome run(const Options& options) {
    auto app = build(options);
    if (!app) {
        // Building can fail before there is a log to write to, so the error goes to standard
        // error.
        std::fprintf(stderr, "tavlo: %s\n", app.error().c_str());
        return {101, false};
    }
    const shell::RunOutcome outcome = (*app)->run(on_event);
    // The App is destroyed here, before the outcome is handed back, so whatever the caller does
    // next, such as starting again in the same process, does not overlap with the old one.
    app->reset();
    return outcome;
}

std::string content_security_policy(const shell::AppConfig& config, std::string_view hub) {
    std::string out;
    for (const auto& [directive, sources] : config.security["csp"].items()) {
        if (!out.empty()) out += "; ";
        out += directive;
        for (const auto& s : sources) {
            out += ' ';
            out += s.get<std::string>();
        }
        if (directive == "connect-src" && !hub.empty()) out += fmt::format(" http://{0} ws://{0}", hub);
    }
    return out;
}

std::string hub_authority(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    constexpr std::string_view host = "127.0.0.1:";
    if (!url.starts_with(scheme) || !url.ends_with(net::kApiPrefix)) return {};
    url.remove_prefix(scheme.size());
    url.remove_suffix(net::kApiPrefix.size());
    if (!url.starts_with(host)) return {};
    const std::string_view port = url.substr(host.size());
    // The port must be one to five digits and nothing else. The result is meant for a policy where
    // spaces and semicolons separate entries, so a stray character could otherwise add a source or
    // a directive.
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return {};
    }
    return std::string(url);
}

}  // namespace tavlo::app
