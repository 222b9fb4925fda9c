/*
 * Starts this device in its saved role, as a hub server in this process or as a local proxy to a
 * hub elsewhere, and runs the commands that choose, report or drop that role. spawn registers a
 * HubState and runs startup, which loads the role file and hands the role to start; become_hub and
 * join_hub save a role first and then use the same start. The turn given out by choose keeps these
 * three from overlapping. start puts the URL and token, or the failure, into the EndpointCell that
 * get_hub_endpoint waits on, and shutdown stops what runs and closes that cell.
 */
#include "tavlo/app/hub.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>

#include "tavlo/app/app.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/hub/blocking.hpp"
#include "tavlo/net/api.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::app::hub {

namespace fs = std::filesystem;
namespace link = client::link;
using ::tavlo::hub::run_blocking;

namespace {

std::shared_ptr<spdlog::logger> log() { return shell::logger(kLogTarget); }

CommandError internal(std::string text) { return CommandError::make("internal", std::move(text)); }

// Parks the calling coroutine until `arm` is given a function that resumes it.
template <class Arm>
asio::awaitable<void> park(Arm arm) {
    // Resuming is posted to the coroutine's own executor, so the thread that calls the resume
    // function does not run the coroutine itself. That lets arm call it at once when there is
    // nothing to wait for.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&arm, ex](auto handler) {
            // The handler can only be moved, while std::function needs something copyable, so it
            // sits behind a shared_ptr. The first call moves it out: a resume function must be
            // called once and no more.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            arm([h, ex] { asio::post(ex, std::move(*h)); });
        },
        asio::use_awaitable);
}

// Replaces `path` with `text`, readable by the owner only: a new file
// beside it, flushed, renamed over it, and the folder flushed.
std::expected<void, std::string> write_private(const fs::path& path, const std::string& text) {
    // The temporary file lies in the same folder, hence normally on the same file system, which
    // rename needs to swap the file in one step. A reader sees the old text or the new, not a
    // mixture.
    const fs::path tmp = path.string() + ".tmp";
    ::unlink(tmp.c_str());
    // A leftover from an earlier run was unlinked above, because O_EXCL refuses an existing file.
    // Creating it fresh also matters for the mode: 0600 applies to new files only, and an old one
    // would keep its own.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is repeated; a short one moves done forward and the loop sends the
        // rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that after a power cut the final name does not
    // point at a file whose content was not yet written.
    const bool ok = done == text.size() && ::fsync(fd) == 0;
    // Saved now because the close below may overwrite errno before the message is built.
    const int err = errno;
    // close stands first so that the descriptor is released on every path; rename is reached only
    // if writing, flushing and closing all worked. When ok is true the cause is the errno of close
    // or rename, otherwise the saved one.
    if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(ok ? errno : err);
        ::unlink(tmp.c_str());
        return std::unexpected(why);
    }
    // Flushing the folder is best effort: the new file is already in place, so a failure here is
    // not reported as a failed write.
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

// --------------------------------------------------------------- endpoint cell

void EndpointCell::set(Value v) {
    // Waiters are taken out under the lock and called after it is released, so none of them runs
    // while mutex_ is held. Setting Pending wakes nobody; the list is kept for a later value.
    std::vector<Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
        if (!std::holds_alternative<Pending>(value_)) wake.swap(waiters_);
    }
    for (auto& w : wake) w();
}

EndpointCell::Value EndpointCell::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// The value itself is left alone. A waiter woken while it is still Pending gets the error at the
// end of wait, and later calls to wait no longer park.
void EndpointCell::close() {
    std::vector<Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake.swap(waiters_);
    }
    for (auto& w : wake) w();
}

EndpointCell::~EndpointCell() = default;

asio::awaitable<std::expected<HubEndpoint, std::string>> EndpointCell::wait() {
    // The check and the push happen under the mutex that set and close also take. A value arriving
    // between the two therefore cannot be missed, which would leave the coroutine parked for good.
    co_await park([this](Waiter resume) {
        std::unique_lock lock(mutex_);
        if (!std::holds_alternative<Pending>(value_) || closed_) {
            // Unlocked first, so that resume does not run with mutex_ held.
            lock.unlock();
            resume();
            return;
        }
        waiters_.push_back(std::move(resume));
    });
    // Read again after waking, since resume carries no value. Neither ready nor failed means that
    // close ended the wait.
    const Value v = get();
    if (const auto* ready = std::get_if<HubEndpoint>(&v)) co_return *ready;
    if (const auto* failed = std::get_if<Failed>(&v)) co_return std::unexpected(failed->message);
    co_return std::unexpected(std::string("hub boot task ended unexpectedly"));
}

// --------------------------------------------------------------- state

std::optional<Running> HubState::take_running() {
    std::lock_guard lock(hub_mutex_);
    std::optional<Running> out;
    if (hub_) out.emplace(std::move(*hub_));
    // Moving out of an optional leaves it engaged, so without the reset has_running would still
    // say true and a second take would return an emptied handle.
    hub_.reset();
    return out;
}

void HubState::store_running(Running r) {
    // The previous handle is moved out under the lock and stopped after it, so that readers of
    // hub_ do not wait for the stop.
    std::optional<Running> old;
    {
        std::lock_guard lock(hub_mutex_);
        if (hub_) old.emplace(std::move(*hub_));
        hub_.emplace(std::move(r));
    }
    // No flow stores over a running handle; one found here is stopped.
    if (old) {
        if (auto* p = std::get_if<client::proxy::RunningProxy>(&*old)) p->stop();
    }
}

// Empty when nothing runs and also on a hub; only the proxy of a paired device has a hub address
// to tell.
std::optional<tcp::endpoint> HubState::proxy_hub_address() const {
    std::lock_guard lock(hub_mutex_);
    if (!hub_) return std::nullopt;
    if (const auto* p = std::get_if<client::proxy::RunningProxy>(&*hub_)) return p->hub_address();
    return std::nullopt;
}

bool HubState::has_running() const {
    std::lock_guard lock(hub_mutex_);
    return hub_.has_value();
}

std::optional<role::Role> HubState::role() const {
    std::lock_guard lock(role_mutex_);
    return role_;
}

void HubState::set_role(role::Role r) {
    std::lock_guard lock(role_mutex_);
    role_ = std::move(r);
}

std::optional<role::Remnant> HubState::pair_again() const {
    std::lock_guard lock(role_mutex_);
    return pair_again_;
}

void HubState::set_pair_again(role::Remnant r) {
    std::lock_guard lock(role_mutex_);
    pair_again_ = std::move(r);
}

// The turn lasts as long as the Choosing object, so every co_return or exception in a role command
// passes it on without a call of its own.
HubState::Choosing::~Choosing() {
    if (s_ != nullptr) s_->release_choosing();
}

// Hands the turn to the longest waiter. Say A holds it and B and C wait: A's release keeps
// choosing_busy_ true and resumes B, B's release resumes C, and only C's clears the flag. Clearing
// it at each handover would let a newcomer in before the resumed waiter gets to run.
void HubState::release_choosing() {
    std::function<void()> next;
    {
        std::lock_guard lock(choosing_mutex_);
        if (choosing_waiters_.empty()) {
            choosing_busy_ = false;
            return;
        }
        next = std::move(choosing_waiters_.front());  // stays busy: handed over
        choosing_waiters_.pop_front();
    }
    next();
}

// Waits for the turn to settle the device's role. The caller must keep the returned object until
// its role is set or its attempt has ended; dropping it earlier lets the next command run its
// check too soon.
asio::awaitable<HubState::Choosing> HubState::choose() {
    co_await park([this](std::function<void()> resume) {
        std::unique_lock lock(choosing_mutex_);
        if (!choosing_busy_) {
            choosing_busy_ = true;
            lock.unlock();
            resume();
            return;
        }
        choosing_waiters_.push_back(std::move(resume));
    });
    co_return Choosing(this);
}

// --------------------------------------------------------------- lifecycle

void spawn(shell::App& app, Settings settings) {
    auto state = std::make_shared<HubState>(std::move(settings));
    // Registered before startup is spawned, because shutdown and the kept-address callback find
    // the state through app.state.
    app.manage(state);
    app.runtime().spawn(startup(app, state));
}

// Creates the folder as well as naming it, so callers can write there at once. keep_address and
// shutdown ask app.data_dir() directly and create nothing.
std::expected<fs::path, std::string> data_dir(shell::App& app) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(fmt::format("no app data directory: {}", dir.error()));
    // Each new folder is synced into its parent: what the hub then keeps in
    // it survives a power cut.
    const std::error_code ec = store::durable::make_folders(*dir);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir->string(), ec.message()));
    return *dir;
}

asio::awaitable<void> startup(shell::App& app, std::shared_ptr<HubState> state) {
    // Sets the flag on every way out, exceptions included. It is declared before choosing and so
    // destroyed after it: by the time startup_finished is true, the turn has been passed on.
    struct Finished {
        HubState& s;
        ~Finished() { s.startup_finished = true; }
    } finished{*state};
    auto choosing = co_await state->choose();
    // A role command that got the turn first has started its role already;
    // loading the file it saved would start that role a second time.
    if (state->role()) co_return;
    // Logs the text and fills the endpoint cell, so that pages waiting for an endpoint get the
    // reason instead of waiting on. With exit_on_failure the process also ends with code 1, from
    // the main thread.
    auto fail = [&](const std::string& text) {
        log()->error("{}", text);
        if (state->settings.exit_on_failure) {
            std::fprintf(stderr, "tavlo: %s\n", text.c_str());
            app.post_main([&app] { app.exit(1); });
        }
        state->endpoint.set(EndpointCell::Failed{text});
    };
    auto dir = data_dir(app);
    if (!dir) {
        fail(dir.error());
        co_return;
    }
    const fs::path folder = *dir;
    // The role file is read on the blocking pool, so the disk does not hold up the runtime's own
    // threads. The lambda owns a copy of the folder path.
    auto loading = run_blocking(app.runtime().blocking(), [folder] { return role::load(folder); });
    auto loaded = co_await std::move(loading);
    std::error_code ec;
    // The missing hub database is what marks a station. On a hub's folder a broken role file must
    // not lead to advice about pairing again. If exists itself fails it returns false, which also
    // counts as a station.
    const bool station = !fs::exists(folder / role::kDatabaseName, ec);
    if (!loaded) {
        std::string text = fmt::format("cannot read device role: {}", loaded.error().message);
        // A station's file that is there but broken: its pairing is lost.
        if (loaded.error().kind == role::IoError::Kind::invalid_data && station) {
            // When damaged finds nothing to tell about the old pairing, the load error alone is
            // reported.
            if (auto remnant = role::damaged(folder)) {
                text += "; " + pair_again_text(*remnant);
                state->set_pair_again(std::move(*remnant));
            }
        }
        fail(text);
        co_return;
    }
    if (!*loaded) {
        // A join the hub accepted but whose file never reached the disk.
        if (auto remnant = role::unfinished_save(folder)) {
            const std::string text = fmt::format("the pairing was cut off before {} was saved; {}",
                                                 (folder / role::kFileName).string(), pair_again_text(*remnant));
            state->set_pair_again(std::move(*remnant));
            // With a window, the cell stays Pending instead of Failed: the user can still pair the
            // device, and start then gives the endpoint to those already waiting. The first-launch
            // case below leaves it Pending too.
            if (state->settings.exit_on_failure) fail(text);
            else log()->error("{}", text);
            co_return;
        }
        // Without a window nothing could choose the role later.
        if (state->settings.exit_on_failure) {
            fail(fmt::format("no role is saved in {}: make this machine the hub with tavlo --headless become-hub, "
                             "or pair it with tavlo --headless join ADDRESS CODE NAME KIND; a station paired "
                             "before must be paired again (its main POS may still list the old pairing to revoke)",
                             folder.string()));
            co_return;
        }
        log()->info("first launch: waiting for the role to be chosen");
        co_return;
    }
    // The turn is still held while start runs. A role command that waits meanwhile continues only
    // after set_role, and unset then refuses it.
    auto starting = start(app, state, std::move(**loaded));
    co_await std::move(starting);
}

// Runs the role and makes the result known in a fixed order: role, endpoint file, endpoint cell,
// page policy. The caller must hold the choosing turn, and must have saved a newly chosen role
// already.
asio::awaitable<void> start(shell::App& app, std::shared_ptr<HubState> state, role::Role r) {
    std::expected<HubEndpoint, std::string> outcome;
    if (std::holds_alternative<role::Hub>(r)) {
        auto booting = boot_hub(app, *state);
        outcome = co_await std::move(booting);
    } else {
        auto booting = boot_terminal(app, *state, std::get<role::Terminal>(r));
        outcome = co_await std::move(booting);
    }
    if (outcome) log()->info("API on {}", outcome->url);
    else log()->error("failed to start: {}", outcome.error());
    if (!outcome && state->settings.exit_on_failure) {
        std::fprintf(stderr, "tavlo: %s\n", outcome.error().c_str());
        app.post_main([&app] { app.exit(1); });
    }
    // Set even when the start failed: the device has its role on disk, so a second choice is
    // refused, and a paired device whose proxy did not start can still use leave_hub.
    state->set_role(std::move(r));
    // Written before the cell is filled, so whoever is woken by the endpoint finds the file there
    // if the write worked. The endpoint contains the token, which is why write_private makes the
    // file. A failed write is only logged; what was started keeps running.
    if (outcome && state->settings.publish_endpoint) {
        if (auto dir = data_dir(app); !dir) {
            log()->error("cannot publish the endpoint: {}", dir.error());
        } else if (auto written = write_private(*dir / kEndpointFile, core::json::write_json(*outcome) + "\n");
                   !written) {
            log()->error("cannot write {}: {}", (*dir / kEndpointFile).string(), written.error());
        } else {
            // Set only after a successful write; shutdown removes the file on the strength of this
            // flag.
            state->endpoint_published = true;
        }
    }
    if (outcome) state->endpoint.set(*outcome);
    else state->endpoint.set(EndpointCell::Failed{outcome.error()});
    // The port is chosen only now: from here on the pages may reach it, and no
    // other local port; a page served before is served again.
    if (outcome) {
        // The policy text is built here and only its use is posted, as the backend is touched on
        // the main thread. Without a backend there is nothing to update.
        std::string csp = content_security_policy(app.config(), hub_authority(outcome->url));
        app.post_main([&app, csp = std::move(csp)] {
            if (auto* backend = app.backend()) backend->set_policy(csp);
        });
    }
}

// Takes the folder lock, opens the store, starts the server and keeps its handle, in that order.
// Each failure returns a text, and the handle is stored only once the server runs.
asio::awaitable<std::expected<HubEndpoint, std::string>> boot_hub(shell::App& app, HubState& state) {
    auto dir = data_dir(app);
    if (!dir) co_return std::unexpected(dir.error());
    const fs::path folder = *dir;
    const fs::path db = folder / role::kDatabaseName;
    // Before the database is touched: a second hub on the folder stops here.
    auto lock = ::tavlo::hub::FolderLock::take(folder);
    if (!lock) co_return std::unexpected(lock.error());
    // This is the only reference until the config takes it over, so a store that fails to open
    // drops the lock with the early return.
    auto folder_lock = std::make_shared<::tavlo::hub::FolderLock>(std::move(*lock));
    // Copied out so that the pool's job works on values of its own and not through the reference
    // to state.
    const bool new_database = state.settings.new_database;
    auto opening = run_blocking(app.runtime().blocking(), [db, new_database] {
        return store::Store::open(db, {}, store::OpenOptions{.new_if_empty = new_database});
    });
    auto opened = co_await std::move(opening);
    if (!opened) {
        // The store's text names the file, the cause and the remedy.
        co_return std::unexpected(store::open_error_text(db, opened.error()));
    }

    if (const auto& restored = opened->restored()) {
        log()->warn("restored the backup {}; the data it replaced is kept as {}{}{}", restored->file, restored->set_aside,
                    restored->safety_copy ? " and " : "", restored->safety_copy.value_or(""));
    }

    ::tavlo::hub::HubConfig config{.token = ::tavlo::hub::generate_token(), .store = std::move(*opened)};
    config.data_dir = folder;
    // The restart puts a staged restore in place; until then the store
    // refuses writes.
    config.on_restore_staged = [&app] { app.post_main([&app] { restart_app(app); }); };
    config.folder_lock = std::move(folder_lock);
    config.local = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    config.lan = ::tavlo::hub::LanConfig{.dir = folder, .addr = state.settings.lan, .advertise = state.settings.advertise};
    // The lambda copies a pointer while the config, which owns the opened store, is moved once
    // into start. Nothing may read config_ptr's content after that.
    auto config_ptr = std::make_shared<::tavlo::hub::HubConfig>(std::move(config));
    auto starting = run_blocking(app.runtime().blocking(), [config_ptr] { return ::tavlo::hub::start(std::move(*config_ptr)); });
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(fmt::format("cannot start hub server: {}", started.error().message));

    // A LAN listener that did not come up is a warning and no failure: the hub still serves this
    // machine. With neither an address nor an error, nothing is logged.
    if (!started->lan_addr && started->lan_error) {
        log()->warn("LAN listener off: {}", *started->lan_error);
    } else if (started->lan_addr) {
        log()->info("paired devices connect on {}", link::endpoint_text(*started->lan_addr));
    }
    // Built before the handle is moved into the state, because it reads the address and token from
    // started.
    HubEndpoint endpoint{.url = fmt::format("http://{}{}", link::endpoint_text(started->local_addr), net::kApiPrefix),
                         .token = started->token};
    state.store_running(Running(std::in_place_index<0>, std::move(*started)));
    co_return endpoint;
}

asio::awaitable<std::expected<HubEndpoint, std::string>> boot_terminal(shell::App& app, HubState& state,
                                                                        const role::Terminal& t) {
    // Only a numeric address with a port passes, which is the form join_hub and keep_address save.
    // A host name written into the file by hand ends here.
    auto addr = parse_socket_address(t.address);
    if (!addr) co_return std::unexpected(fmt::format("bad main POS address {}: {}", t.address, addr.error()));
    // A hand-edited pin the TLS side refuses gets a reason of its own.
    if (auto pinned = client::pin::client_config(t.fingerprint); !pinned) {
        co_return std::unexpected(fmt::format("bad pinned fingerprint: {}", pinned.error()));
    }
    client::proxy::Target target{
        .hub_id = t.hub_id, .address = *addr, .fingerprint = t.fingerprint, .device_token = t.device_token};
    client::proxy::Runtime rt{.io = app.runtime().io().get_executor(),
                              .blocking = app.runtime().blocking().get_executor(),
                              .discover = state.settings.discover};
    // The hub found at a new address: the next start tries that one first.
    rt.on_answered_elsewhere = [&app, hub_id = t.hub_id, fingerprint = t.fingerprint](tcp::endpoint at) {
        // keep_address reads and writes the role file, so it goes to the blocking pool. The id and
        // fingerprint are copied along to let it check that the file still describes this pairing.
        asio::post(app.runtime().blocking(), [&app, hub_id, fingerprint, at] {
            // Looked up when the job runs, so the callback needs no reference to the state; if
            // there is none, the address is not kept.
            auto s = app.state<HubState>();
            if (s) keep_address(app, *s, hub_id, fingerprint, at);
        });
    };
    auto proxy = client::proxy::start(std::move(target), std::move(rt));
    if (!proxy) co_return std::unexpected(fmt::format("cannot start the local endpoint: {}", proxy.error().message()));
    HubEndpoint endpoint{.url = fmt::format("http://{}{}", link::endpoint_text(proxy->local_addr), net::kApiPrefix),
                         .token = proxy->token};
    state.store_running(Running(std::in_place_index<1>, std::move(*proxy)));
    co_return endpoint;
}

namespace {
// The role file's writers after start: a kept address and leave_hub.
std::mutex role_file_mutex;
}  // namespace

// Rewrites the saved hub address after the proxy found the hub elsewhere. It starts from the file,
// not from the role in memory, so whatever else the file holds by then is kept.
void keep_address(shell::App& app, HubState& state, const std::string& hub_id, const std::string& fingerprint,
                  tcp::endpoint at) {
    auto dir = app.data_dir();
    if (!dir) return;
    // Held from load to save. Without it leave_hub could clear the file in between, and the save
    // would bring the dropped pairing back.
    std::lock_guard lock(role_file_mutex);
    auto saved = role::load(*dir);
    // Left, paired anew or changed by hand meanwhile: not ours to touch.
    if (!saved || !*saved || !std::holds_alternative<role::Terminal>(**saved)) return;
    auto t = std::get<role::Terminal>(**saved);
    const std::string address = link::endpoint_text(at);
    // Both id and fingerprint must match, or the file belongs to another pairing. An unchanged
    // address ends here as well, which spares a write.
    if (t.hub_id != hub_id || t.fingerprint != fingerprint || t.address == address) return;
    const std::string was = t.address;
    t.address = address;
    // On failure the role in memory keeps the old address too, so that it agrees with the file.
    if (auto written = role::save(*dir, t); !written) {
        log()->warn("cannot keep the main POS's new address {}: {}", address, written.error().message);
        return;
    }
    log()->warn("the main POS answered at {} instead of {}: that address is kept for the next start", address, was);
    // Brings device_info's address in line with the file, provided the role in memory is that of a
    // paired device.
    if (auto r = state.role(); r && std::holds_alternative<role::Terminal>(*r)) state.set_role(std::move(t));
}

// The answer holds only while the caller has the choosing turn; without it another command could
// set a role right after the check.
std::expected<void, CommandError> unset(const HubState& state) {
    if (state.role()) {
        return std::unexpected(
            CommandError::make("role_already_set", "This device already has a role. Unpair it first."));
    }
    return {};
}

// Blocks until the hub or proxy has been told to stop and a hub's shutdown has returned. Calling
// it again does no harm to the result: take_running gives the handle out once, and the published
// flag is cleared by its exchange.
void shutdown(shell::App& app) {
    auto state = app.state<HubState>();
    if (!state) return;
    auto running = state->take_running();
    if (running) {
        if (auto* proxy = std::get_if<client::proxy::RunningProxy>(&*running)) {
            proxy->stop();
        } else {
            auto& hub = std::get<::tavlo::hub::RunningHub>(*running);
            std::promise<std::expected<void, ::tavlo::hub::IoError>> done;
            auto stopped = done.get_future();
            // The job uses hub and done by reference. Both live in this frame, which stopped.get()
            // below holds until the promise is set, so that wait must stay. Run from the blocking
            // pool, this function could wait for the very thread it occupies.
            asio::post(app.runtime().blocking(), [&hub, &done] {
                try {
                    done.set_value(hub.shutdown());
                } catch (...) {
                    // Carries the exception over to the waiting thread. Were the promise left
                    // unset, get would not return normally.
                    done.set_exception(std::current_exception());
                }
            });
            try {
                if (auto r = stopped.get(); !r) log()->warn("hub shutdown: {}", r.error().message);
            } catch (const std::exception& e) {
                log()->warn("hub shutdown: {}", e.what());
            }
        }
    }
    // What runs is gone: readers still waiting for an endpoint are told,
    // and a published endpoint is withdrawn.
    state->endpoint.close();
    // Only our own: a start refused on a folder another hub runs on leaves its file.
    if (state->settings.publish_endpoint && state->endpoint_published.exchange(false)) {
        if (auto dir = app.data_dir()) ::unlink((*dir / kEndpointFile).c_str());
    }
}

// Shutdown comes first because the restarted app takes the same folder lock in boot_hub, and the
// old hub has to be down by then.
void restart_app(shell::App& app) {
    shutdown(app);
    app.restart();
}

// --------------------------------------------------------------- role commands

namespace {

// The whole answer for a hub or a device without a role, such as {"role":"hub"}.
struct RoleOnly {
    std::string role;
};
constexpr auto describe(core::json::Tag<RoleOnly>) {
    return core::json::record<RoleOnly>("DeviceInfo", core::json::field("role", &RoleOnly::role));
}

// What the page learns about a pairing. The device token has no field here, so it stays out of the
// answer. address is the saved one, current_address the one the running proxy reports, and the two
// can differ after the hub has moved.
struct TerminalInfo {
    std::string role = "terminal";
    std::string hub_id;
    std::optional<std::string> hub_name;
    std::string address;
    std::optional<std::string> current_address;
    std::string fingerprint;
    std::string device_id;
    std::string device_name;
};
constexpr auto describe(core::json::Tag<TerminalInfo>) {
    namespace j = core::json;
    return j::record<TerminalInfo>(
        "TerminalInfo", j::field("role", &TerminalInfo::role), j::field("hubId", &TerminalInfo::hub_id),
        j::field("hubName", &TerminalInfo::hub_name), j::field("address", &TerminalInfo::address),
        j::field("currentAddress", &TerminalInfo::current_address),
        j::field("fingerprint", &TerminalInfo::fingerprint), j::field("deviceId", &TerminalInfo::device_id),
        j::field("deviceName", &TerminalInfo::device_name));
}

}  // namespace

std::string pair_again_text(const role::Remnant& r) {
    std::string text = "this device must be paired again";
    if (!r.hub_name && !r.address) return text;
    // The names came from the hub and a damaged file: one log line each.
    text += "; the main POS";
    if (r.hub_name) text += fmt::format(" \"{}\"", escape_controls(*r.hub_name));
    if (r.address) text += fmt::format(" at {}", escape_controls(*r.address));
    text += " may still list the old pairing";
    if (r.device_name) text += fmt::format(" \"{}\"", escape_controls(*r.device_name));
    return text + ": revoke it there";
}

std::string device_info(const HubState& state) {
    const auto r = state.role();
    if (!r) {
        auto lost = state.pair_again();
        if (!lost) return core::json::write_json(RoleOnly{"unset"});
        // Unset still, with what the page needs to ask for a new pairing.
        nlohmann::ordered_json again = nlohmann::ordered_json::object();
        // A missing value is written as null, so all three keys are present whatever the remnant
        // held.
        auto put = [&](const char* key, const std::optional<std::string>& v) {
            again[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
        };
        put("hubName", lost->hub_name);
        put("address", lost->address);
        put("deviceName", lost->device_name);
        return nlohmann::ordered_json{{"role", "unset"}, {"pairAgain", again}}.dump();
    }
    if (std::holds_alternative<role::Hub>(*r)) return core::json::write_json(RoleOnly{"hub"});
    const auto& t = std::get<role::Terminal>(*r);
    TerminalInfo info{.hub_id = t.hub_id,
                      .hub_name = t.hub_name,
                      .address = t.address,
                      .current_address = std::nullopt,
                      .fingerprint = t.fingerprint,
                      .device_id = t.device_id,
                      .device_name = t.device_name};
    // Stays empty while no proxy runs, for example after a failed start.
    if (auto at = state.proxy_hub_address()) info.current_address = link::endpoint_text(*at);
    return core::json::write_json(info);
}

std::string get_device(const HubState& state) { return device_info(state); }

// Returns at once when the endpoint is set, has failed or the cell is closed. Otherwise it waits,
// on a first launch until the user has chosen a role.
asio::awaitable<std::expected<HubEndpoint, std::string>> get_hub_endpoint(std::shared_ptr<HubState> state) {
    EndpointCell* cell = &state->endpoint;
    state.reset();  // the cell outlives every task: the runtime stops first
    auto waiting = cell->wait();
    co_return co_await std::move(waiting);
}

asio::awaitable<std::expected<void, CommandError>> become_hub(shell::App& app, std::shared_ptr<HubState> state) {
    auto choosing = co_await state->choose();
    // Checked only once the turn is held: startup or another command may have set a role while
    // this one waited.
    if (auto free = unset(*state); !free) co_return std::unexpected(free.error());
    auto dir = data_dir(app);
    if (!dir) co_return std::unexpected(internal(dir.error()));
    const fs::path folder = *dir;
    // Saved before starting, so the next launch finds the role. If the save fails, nothing is
    // started and the device stays without a role.
    auto saving = run_blocking(app.runtime().blocking(), [folder] { return role::save(folder, role::Hub{}); });
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(internal(saved.error().message));
    auto starting = start(app, state, role::Hub{});
    co_await std::move(starting);
    // Success means that the role was saved and the start was tried. Whether the hub came up is
    // told through the endpoint cell.
    co_return std::expected<void, CommandError>{};
}

asio::awaitable<std::expected<std::vector<client::discover::FoundHub>, CommandError>> discover_hubs(
    shell::App& app, std::shared_ptr<HubState> state) {
    auto browse = state->settings.discover;
    const auto time = state->settings.browse_time;
    std::expected<std::vector<client::discover::FoundHub>, std::string> found;
    try {
        // The browse function and its time are copied into the job, which then needs nothing from
        // state.
        auto browsing = run_blocking(app.runtime().blocking(), [browse, time] { return browse(time); });
        found = co_await std::move(browsing);
    } catch (const std::exception& e) {
        co_return std::unexpected(internal(e.what()));
    } catch (...) {
        co_return std::unexpected(internal("the browse ended unexpectedly"));
    }
    // An error the browse itself returns gets the code discovery_failed; one it throws was
    // reported as internal above.
    if (!found) co_return std::unexpected(CommandError::make("discovery_failed", found.error()));
    co_return std::move(*found);
}

// Turns link failures into codes a page can tell apart. A status sent by the hub keeps the hub's
// own code and message, and whatever fits no other case becomes hub_protocol.
CommandError command_error(const link::LinkError& e) {
    if (e.is<link::Unreachable>()) return CommandError::make("hub_unreachable", e.to_string());
    if (e.is<link::CertificateChanged>()) return CommandError::make("hub_certificate_changed", e.to_string());
    if (e.is<link::Status>()) {
        const auto& s = e.as<link::Status>();
        return CommandError::make(s.code, s.message);
    }
    return CommandError::make("hub_protocol", e.to_string());
}

namespace {

// A pin the TLS side would refuse is told before any contact with a hub.
std::expected<void, CommandError> usable_pin(const std::string& fingerprint) {
    if (auto pinned = client::pin::client_config(fingerprint); !pinned) {
        return std::unexpected(CommandError::make(
            "invalid_fingerprint", "The fingerprint must have at least 16 hexadecimal characters."));
    }
    return {};
}

}  // namespace

// Changes no role and takes no turn, so it can run while a role command is under way. The address
// is settled first: if both address and fingerprint are bad, the address is reported.
asio::awaitable<std::expected<link::HubIdentity, CommandError>> probe_hub(shell::App& app, std::string address,
                                                                         std::optional<std::string> fingerprint) {
    auto resolving = resolve(app.runtime().blocking(), std::move(address));
    auto addr = co_await std::move(resolving);
    if (!addr) co_return std::unexpected(addr.error());
    if (fingerprint) {
        if (auto ok = usable_pin(*fingerprint); !ok) co_return std::unexpected(ok.error());
    }
    auto probing = link::probe(*addr, std::move(fingerprint));
    auto identity = co_await std::move(probing);
    if (!identity) co_return std::unexpected(command_error(identity.error()));
    co_return std::move(*identity);
}

asio::awaitable<std::expected<void, CommandError>> join_hub(shell::App& app, std::shared_ptr<HubState> state,
                                                            JoinArgs args) {
    // Held through the network exchange as well, so no other role command can start between the
    // pairing and the save.
    auto choosing = co_await state->choose();
    if (auto free = unset(*state); !free) co_return std::unexpected(free.error());
    auto resolving = resolve(app.runtime().blocking(), args.address);
    auto addr = co_await std::move(resolving);
    if (!addr) co_return std::unexpected(addr.error());
    // Comes before pair, so an unusable pin is refused before the pairing code is sent.
    if (auto ok = usable_pin(args.fingerprint); !ok) co_return std::unexpected(ok.error());
    auto pairing = link::pair(*addr, args.fingerprint, args.code, args.name, args.kind);
    auto paired = co_await std::move(pairing);
    if (!paired) co_return std::unexpected(command_error(paired.error()));

    // The resolved numeric address is saved rather than the name typed, because boot_terminal
    // accepts nothing else.
    role::Terminal t{.hub_id = std::move(paired->hub_id),
                     .hub_name = std::move(paired->hub_name),
                     .address = link::endpoint_text(*addr),
                     .fingerprint = link::fingerprint_to_save(*paired, args.fingerprint),
                     .device_id = std::move(paired->device_id),
                     .device_name = args.name,
                     .device_token = std::move(paired->token)};
    auto dir = data_dir(app);
    if (!dir) co_return std::unexpected(internal(dir.error()));
    const fs::path folder = *dir;
    // Shared with the saving job, and moved into start only after that job has ended.
    auto role_ptr = std::make_shared<role::Role>(t);
    auto saving = run_blocking(app.runtime().blocking(), [folder, role_ptr] { return role::save(folder, *role_ptr); });
    auto saved = co_await std::move(saving);
    // The hub has accepted the device by now, yet no role is set here. At the next launch, startup
    // looks for the traces of such a cut-off pairing.
    if (!saved) co_return std::unexpected(internal(saved.error().message));
    auto starting = start(app, state, std::move(*role_ptr));
    co_await std::move(starting);
    co_return std::expected<void, CommandError>{};
}

// Only a paired device can leave; a hub or a device without a role is refused. The file is cleared
// first: if that fails, the proxy keeps running and the role stands. The role in memory is not
// reset, as the restart reads it anew.
std::expected<void, CommandError> leave_hub(shell::App& app, HubState& state) {
    const auto r = state.role();
    if (!r || !std::holds_alternative<role::Terminal>(*r)) {
        return std::unexpected(CommandError::make("not_a_terminal", "Only a paired device can be unpaired."));
    }
    auto dir = data_dir(app);
    if (!dir) return std::unexpected(internal(dir.error()));
    {
        std::lock_guard lock(role_file_mutex);
        if (auto cleared = role::clear(*dir); !cleared) return std::unexpected(internal(cleared.error().message));
    }
    shutdown(app);
    app.restart();
    return {};
}

// Makes text fit for one log line by writing control characters as visible escapes. Other bytes
// pass through unchanged, so ordinary UTF-8 text stays readable.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls arrive as two bytes of UTF-8: U+0080 to U+009F.
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        // Doubled so that a backslash and n in the input show as \\n and cannot be taken for an
        // escaped line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else if (c1) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        else out += text[i];
    }
    return out;
}

void log_error(const std::string& context, const std::string& message) {
    // A page's text cannot start a line of its own in the log.
    log()->error("ui [{}]: {}", escape_controls(context), escape_controls(message));
}

// --------------------------------------------------------------- addresses

namespace {

// The whole text must be a number from 0 to 65535. "80a" fails because parsing stops before the
// end, and "70000" fails on the range check; read straight into 16 bits without a check, it would
// wrap to 4464.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Returns a view into the argument, which must outlive it; blank input gives an empty view. For
// two spaces, "a b" and a space, b is 2 and e is 4, so 3 characters remain.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

// Accepts numeric addresses with a port only, IPv6 in brackets, and does no lookup. In
// "[::1]:8080" the bracket closes at index 4, so the address is the 3 characters from index 1 and
// the port starts at index 6.
std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
    const std::string_view bad = "invalid socket address syntax";
    boost::system::error_code ec;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::unexpected(std::string(bad));
        }
        auto port = parse_port(text.substr(close + 2));
        auto v6 = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (!port || ec) return std::unexpected(std::string(bad));
        return tcp::endpoint(v6, *port);
    }
    // Without brackets only IPv4 can follow. "::1" splits into ":" and "1", the first part is no
    // IPv4 address, and resolve goes on to try the text as a bare address.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(bad));
    auto port = parse_port(text.substr(colon + 1));
    auto v4 = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (!port || ec) return std::unexpected(std::string(bad));
    return tcp::endpoint(v4, *port);
}

// Tries the strictest reading first: a numeric address with port, then a bare address with
// kHubPort, then a name to look up. Empty input, a failed lookup and an exception all give the
// same invalid_address error.
asio::awaitable<std::expected<tcp::endpoint, CommandError>> resolve(asio::thread_pool& blocking, std::string text) {
    const std::string trimmed(trim(text));
    auto not_found = [&] { return CommandError::make("invalid_address", fmt::format("Can't find {}", trimmed)); };
    if (trimmed.empty()) co_return std::unexpected(not_found());
    if (auto at = parse_socket_address(trimmed)) co_return *at;
    boost::system::error_code ec;
    // Has to come before the split at the last colon, which would cut the bare IPv6 address
    // "fe80::1" into host "fe80:" and port "1".
    auto ip = asio::ip::make_address(trimmed, ec);
    if (!ec) co_return tcp::endpoint(ip, kHubPort);

    std::string host = trimmed;
    std::string port = std::to_string(kHubPort);
    // "pos.local:7000" gives that host and port 7000; a name without a colon keeps kHubPort.
    if (const auto colon = trimmed.rfind(':'); colon != std::string::npos) {
        host = trimmed.substr(0, colon);
        port = trimmed.substr(colon + 1);
    }
    std::optional<tcp::endpoint> found;
    try {
        auto lookup = run_blocking(blocking, [host, port]() -> std::optional<tcp::endpoint> {
            // The lookup is synchronous and runs on a pool thread, so it has an io_context of its
            // own. Of several results the first is taken.
            asio::io_context io;
            tcp::resolver resolver(io);
            boost::system::error_code lookup_ec;
            auto results = resolver.resolve(host, port, lookup_ec);
            if (lookup_ec || results.empty()) return std::nullopt;
            return results.begin()->endpoint();
        });
        found = co_await std::move(lookup);
    } catch (...) {
        found.reset();
    }
    if (!found) co_return std::unexpected(not_found());
    co_return *found;
}

}  // namespace tavlo::app::hub
