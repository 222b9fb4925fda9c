#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store {

// How each connection of the pool is opened and set up.
struct ConnectOptions {
    std::filesystem::path filename;
    bool create_if_missing = true;
    std::string journal_mode = "WAL";
    std::string synchronous = "NORMAL";
    bool foreign_keys = true;
    std::chrono::milliseconds busy_timeout{5000};
};

struct PoolOptions {
    std::size_t max_connections = 4;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds slow_acquire_warning{2'000};
    std::chrono::milliseconds idle_timeout{10 * 60'000};
    std::chrono::milliseconds max_lifetime{30 * 60'000};
    bool ping_before_acquire = true;
};

class Pool;
namespace detail {
struct PoolState;
}

// A connection lent by the pool; goes back to it when dropped. A
// connection that still holds an open transaction is rolled back first,
// and one that cannot be is closed instead of being reused.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&& other) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

    // Closes the connection instead of returning it to the pool.
    void discard();

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<detail::PoolState> state, std::unique_ptr<Connection> conn,
                     std::chrono::steady_clock::time_point created)
        : state_(std::move(state)), conn_(std::move(conn)), created_(created) {}
    void release();

    std::shared_ptr<detail::PoolState> state_;
    std::unique_ptr<Connection> conn_;
    std::chrono::steady_clock::time_point created_;
    // The pool's count of commits when it was handed out: the listeners are
    // told as it goes back when a commit came since.
    std::uint64_t commits_at_ = 0;
};

// At most max_connections connections to one file, handed out first come,
// first served. Safe to use from many threads. Copies share one pool; the
// connections close when the last copy and the last lent connection are gone.
class Pool {
public:
    // Builds the pool and opens its first connection at once (which creates
    // the file when it is missing), then keeps it as idle.
    static std::expected<Pool, Error> connect(const ConnectOptions& connect, const PoolOptions& options = {});

    // What a connection is taken for. A commit on one connection makes
    // every other one drop its cached pages at its next read, so the
    // writers keep to the connection last taken for a write (its cache
    // stays warm across their commits) and readers take it last.
    enum class Use { read, write };

    // An idle connection, a new one while fewer than the maximum are open,
    // or the next one given back; fails with Database after acquire_timeout.
    std::expected<PooledConnection, Error> acquire(Use use = Use::read) const;

    // Connections open now (lent and idle), idle ones, and callers waiting.
    std::size_t size() const;
    std::size_t idle() const;
    std::size_t waiting() const;

    const ConnectOptions& connect_options() const;
    const PoolOptions& options() const;

    // f runs after every commit on the pool's connections, on the committing
    // thread as the connection goes back to the pool (after a group's one
    // commit, outside SQLite's commit hook; keep it short), until
    // end_on_commit with the id this gives. A commit on another connection in
    // the meantime may tell it once more; writes through connections of
    // other pools are not seen.
    std::uint64_t on_commit(std::function<void()> f) const;
    void end_on_commit(std::uint64_t listener) const;

    // Commits on the pool's connections so far, each counted once it is
    // visible to readers: what was read after taking the count is still
    // current while the count stays the same. Writes through other
    // connections are not counted.
    std::uint64_t commits() const;

    // The writers' turn, for the checkpoint task's last short copy: `take`
    // waits for it (false when it did not come in time), `give` hands it
    // on. With no writer appending meanwhile, the WAL is whole copied and
    // the next writer starts it over. Without one (a bare pool) the WAL
    // starts over only when a checkpoint ends between two writers.
    void share_write_turn(std::function<bool()> take, std::function<void()> give) const;

private:
    explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PoolState> state_;
};

// Opens one connection with the settings of the options: busy timeout first
// (so that concurrent first opens of a new file wait instead of failing),
// then journal mode, synchronous and foreign keys. A new file is created
// with mode 0600; SQLite gives its companions the same mode.
std::expected<Connection, Error> open_connection(const ConnectOptions& options);

}  // namespace tavlo::store
