#pragma once

// The request context that the router's chain, a route's step and a public
// row's coroutine receive.
//
// The router resolves a route's identity and refuses its unreadable path
// before the step; most steps are made by the route adapter
// (routes/src/routes/adapter.hpp) from a plain function. What runs on the
// network side (a public row, the stage after a step's commit) reaches the
// store through these, which run f on the blocking pool and never hold a
// transaction across a co_await:
//   write(f) f(store::Transaction&) inside BEGIN IMMEDIATE, committed when f succeeds;
//   run(f)   f(store::Db) on the pool, each statement on its own (no transaction);
//   blocking(f) f() for other blocking work (hashing, files).
// f returns a value or std::expected<T, E>; an error E goes through the
// conversion table (api_error) and ends the request, rolling the transaction
// back. f may also throw ApiError.

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/hub/state.hpp"
#include "tavlo/store/idempotency.hpp"
#include "tavlo/store/store.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tavlo::hub {

struct Route;
class Request;
class Connections;

// A connection that leaves HTTP (tavlo/hub/upgrade.hpp), and what takes it:
// called on the connection's strand with the stream moved out of the session.
struct Upgraded;
using UpgradeFn = std::function<void(Upgraded)>;

// Request bodies are read up to this many bytes unless the route says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// Which listener accepted the connection: the only source of the network flag.
enum class Listener { local, network };

// The remote end of a network request.
struct Peer {
    std::string address;  // "192.168.1.20", "fe80::1"
    std::uint16_t port = 0;
};

// Why a request body could not be had.
struct BodyError {
    enum class Kind { too_large, receive };
    Kind kind = Kind::receive;
    std::string cause;  // "length limit exceeded", or the receiving error's text
};

// Where the bytes of a body come from: the connection, read on demand once
// the route's limit is known.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual Task<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

// Values that the chain attaches to a request for what comes after it (the
// authenticated device, for example), one per type.
class Extensions {
public:
    template <class T>
    void insert(T value) {
        for (auto& [type, v] : values_) {
            if (type == typeid(T)) {
                v = std::move(value);
                return;
            }
        }
        values_.emplace_back(std::type_index(typeid(T)), std::any(std::move(value)));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, v] : values_) {
            if (type == typeid(T)) return std::any_cast<T>(&v);
        }
        return nullptr;
    }

private:
    std::vector<std::pair<std::type_index, std::any>> values_;
};

namespace detail {
template <class R>
struct Outcome {
    using Value = R;
    static constexpr bool is_expected = false;
};
template <class T, class E>
struct Outcome<std::expected<T, E>> {
    using Value = T;
    static constexpr bool is_expected = true;
};
template <class F, class... A>
using ValueOf = typename Outcome<std::invoke_result_t<F&, A...>>::Value;

// Unwraps f's result: a failed expected goes through the conversion table.
template <class F, class... A>
ValueOf<F, A...> unwrap(F& f, A&&... args) {
    using R = std::invoke_result_t<F&, A...>;
    if constexpr (Outcome<R>::is_expected) {
        auto r = f(std::forward<A>(args)...);
        if (!r) throw api_error(r.error());
        if constexpr (!std::is_void_v<ValueOf<F, A...>>) return std::move(*r);
    } else {
        return f(std::forward<A>(args)...);
    }
}

// A connection of the pool inside one read snapshot, ended when dropped.
class Snapshot {
public:
    explicit Snapshot(const store::Store& store);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    store::Connection& conn() { return **conn_; }

private:
    std::optional<store::PooledConnection> conn_;
};

// f as one write of the store's queue, kept when it succeeds; returns once
// its writes are on the disk.
template <class F>
ValueOf<F, store::Transaction&> in_transaction(const store::Store& store, F& f) {
    using V = ValueOf<F, store::Transaction&>;
    auto done = store::queued(store, [&f](store::Transaction& tx) -> V {
        auto commit = [&] {
            if (auto c = tx.commit(); !c) throw api_error(c.error());
        };
        if constexpr (std::is_void_v<V>) {
            unwrap(f, tx);
            commit();
        } else {
            auto value = unwrap(f, tx);
            commit();
            return value;
        }
    });
    if (!done) throw api_error(done.error());
    if constexpr (!std::is_void_v<V>) return std::move(*done);
}
}  // namespace detail

// Where a request's blocking work runs: the blocking pool; the Argon2 pool
// for work with a slow check (a PIN) among it; the writers' pool for work
// that writes, whose threads wait for the store's queue of writes while the
// blocking pool's go on with the reads.
enum class Placement { pool, pins, writes };

// A write step's answer, and what runs on the network side after its
// commit (printing), which then gives the final answer; none: the answer is
// final at the commit, and kept with it.
struct StepAnswer {
    Response res;
    std::function<Task<Response>(Request&, Response)> after{};
};

namespace json {
// The content types the body reader accepts: application/json and any
// application/...+json, parameters ignored, case-insensitive.
bool is_json_content_type(std::string_view value);
}  // namespace json

class Request {
public:
    using Head = RequestHead;

    struct Context {
        AppState state;
        asio::thread_pool* blocking = nullptr;
        Listener listener = Listener::local;
        std::optional<Peer> peer;  // network requests only
        BodySource* body = nullptr;
        Connections* connections = nullptr;
        // The Argon2 pool; without one (a test's request) the blocking pool serves.
        asio::thread_pool* pins = nullptr;
        // The writers' pool; without one (a test's request) the blocking pool serves.
        net::WarmPool* writes = nullptr;
    };

    Request(Head head, Context context);

    const AppState& state() const { return ctx_.state; }
    const Head& head() const { return head_; }
    Method method() const { return head_.method; }
    std::string_view target() const { return head_.target; }
    // The first value of a header, if present (names compare without case).
    std::optional<std::string_view> header(std::string_view name) const { return head_.headers.get(name); }

    // Where the request came from.
    bool from_network() const { return ctx_.listener == Listener::network; }
    const std::optional<Peer>& peer() const { return ctx_.peer; }

    // Set by the router: the matched route template without the API prefix
    // ("/orders/{id}"; empty when nothing matched), the path (percent-encoded,
    // as received) and the path parameters by position, percent-decoded.
    std::string_view route_template() const { return template_; }
    std::string_view path() const { return path_; }
    const std::string& param(std::size_t index) const { return params_.at(index); }
    std::size_t param_count() const { return params_.size(); }
    const std::vector<std::string>& params() const { return params_; }
    // The matched row; none for an unmatched path or another method.
    const Route* route() const { return route_; }
    void set_row(const Route* route) { route_ = route; }
    // The first value of a query parameter, percent-decoded.
    std::optional<std::string> query(std::string_view key) const;
    std::string_view query_string() const { return query_; }

    Extensions& extensions() { return extensions_; }
    const Extensions& extensions() const { return extensions_; }

    // Whether a step asked the row's permission of a staff caller
    // (staff_auth::staff_caller), which the chain holds such a row's step to.
    bool permission_asked() const { return permission_asked_; }
    void note_permission_asked() const { permission_asked_ = true; }

    // ---------------------------------------------------------------- body

    std::size_t body_limit() const { return body_limit_; }
    void set_body_limit(std::size_t limit) { body_limit_ = limit; }
    // The whole body, read at most once from the connection, up to `limit`
    // bytes (the route's limit when not given); later calls see the same bytes.
    Task<std::expected<std::string, BodyError>> read_body(std::optional<std::size_t> limit = std::nullopt);
    // The JSON body as a T (the ApiJson reader): content type, then body, then
    // parse. Throws 415 "unsupported_media_type", 413 or 400 "invalid_json",
    // or 422 "invalid_body". The value is not validated yet.
    template <class T>
    Task<T> body() {
        std::string text = co_await json_text();
        auto value = core::json::read_json<T>(text);
        if (!value) throw_read_error(value.error());
        co_return std::move(*value);
    }
    // The same from the body read before (read_body), for a step on the
    // blocking pool: the content type (415), then that read's failure (413 or
    // 400 "invalid_json"), then the parse. A body never read is a
    // programming error (500).
    template <class T>
    T body_now() const {
        auto value = core::json::read_json<T>(json_text_now());
        if (!value) throw_read_error(value.error());
        return std::move(*value);
    }
    // The body read before, whatever its type (an upload), or why it could
    // not be had; a body never read is a programming error (500).
    std::expected<std::string_view, BodyError> raw_body_now() const;
    // Frees the body once its bytes are no longer needed.
    void drop_body() {
        if (body_) std::string().swap(*body_);
    }
    // The body read so far; empty when none was.
    const std::string& body_text() const {
        static const std::string none;
        return body_ ? *body_ : none;
    }
    // Whether the body was asked for.
    bool body_taken() const { return body_.has_value() || body_failed_; }

    // ---------------------------------------------------------------- store and blocking work

    template <class F>
    Task<detail::ValueOf<F, store::Transaction&>> write(F f) {
        const store::Store* store = &state().store();
        co_return co_await blocking(Placement::writes, [store, &f]() { return detail::in_transaction(*store, f); });
    }
    template <class F>
    Task<detail::ValueOf<F, store::Db>> run(F f) {
        const store::Store* store = &state().store();
        co_return co_await blocking([store, &f]() { return detail::unwrap(f, store::Db(*store)); });
    }
    // The hop itself: a coroutine around it would hold the result in a frame
    // of its own once more, which g++ 12's release build takes for freeing
    // the frame (-Wfree-nonheap-object).
    template <class F>
    Task<std::invoke_result_t<F&>> blocking(F f) {
        count_trip();
        return run_blocking(*ctx_.blocking, std::move(f));
    }
    // The same where the placement says.
    template <class F>
    Task<std::invoke_result_t<F&>> blocking(Placement at, F f) {
        count_trip();
        if (at == Placement::writes && ctx_.writes) return run_blocking(*ctx_.writes, std::move(f));
        return run_blocking(pool_of(at), std::move(f));
    }
    // A write that nobody waits for, on the writers' pool.
    void write_later(std::function<void()> work) const;
    asio::thread_pool& blocking_pool() const { return *ctx_.blocking; }
    asio::thread_pool& pin_pool() const { return ctx_.pins ? *ctx_.pins : *ctx_.blocking; }
    // The asio pool of a placement; the writers' own pool is not one.
    asio::thread_pool& pool_of(Placement at) const {
        if (at == Placement::pins) return pin_pool();
        return *ctx_.blocking;
    }

    // ---------------------------------------------------------------- upgrade

    // Hands the connection to fn once the handler returns; the answer it
    // gives back is a placeholder that is never written.
    Response upgrade(UpgradeFn fn);
    UpgradeFn take_upgrade() { return std::move(upgrade_); }
    Connections* connections() const { return ctx_.connections; }

    // Router only.
    void set_route(std::string_view route_template, std::string path, std::string query,
                   std::vector<std::string> params);

private:
    // One more trip of a request to the blocking pool, for the hub's count.
    void count_trip() const;
    Task<std::string> json_text();
    const std::string& json_text_now() const;
    [[noreturn]] static void throw_read_error(const core::json::ReadError& error);
    [[noreturn]] static void throw_body_error(const BodyError& e);

    Head head_;
    Context ctx_;
    std::string template_;
    std::string path_;
    std::string query_;
    std::vector<std::string> params_;
    const Route* route_ = nullptr;
    Extensions extensions_;
    mutable bool permission_asked_ = false;
    std::size_t body_limit_ = kDefaultBodyLimit;
    std::optional<std::string> body_;
    bool body_failed_ = false;
    std::optional<BodyError> body_error_;
    UpgradeFn upgrade_;
};

}  // namespace tavlo::hub
