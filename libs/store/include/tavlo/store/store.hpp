#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "tavlo/store/error.hpp"
#include "tavlo/store/pool.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store {

namespace detail {
class Writer;
struct WriteEntry;
class PageCheck;
}

// A writer's place at the front of the store's one queue of writes: while
// it is held, nobody else writes. Dropping or releasing it wakes the next
// writer in the queue.
class WriteTurn {
public:
    WriteTurn() = default;
    WriteTurn(std::shared_ptr<detail::Writer> writer, std::shared_ptr<detail::WriteEntry> entry)
        : writer_(std::move(writer)), entry_(std::move(entry)) {}
    WriteTurn(WriteTurn&& other) noexcept = default;
    WriteTurn& operator=(WriteTurn&& other) noexcept {
        if (this != &other) {
            release();
            writer_ = std::move(other.writer_);
            entry_ = std::move(other.entry_);
        }
        return *this;
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { release(); }

    void release() noexcept;
    detail::Writer* writer() const { return writer_.get(); }

private:
    std::shared_ptr<detail::Writer> writer_;
    std::shared_ptr<detail::WriteEntry> entry_;
};

// A nested savepoint of an open transaction: what was written after it
// began is undone by rollback() (or by dropping it), and kept in the
// transaction by release(). Savepoints of one transaction end in the
// reverse order of their start.
class Savepoint {
public:
    Savepoint(Savepoint&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    // Keeps what was written since it began; the transaction goes on.
    std::expected<void, Error> release();
    // Undoes what was written since it began; the transaction goes on.
    std::expected<void, Error> rollback();

private:
    friend class Transaction;
    explicit Savepoint(Connection& conn) : conn_(&conn) {}
    Connection* conn_ = nullptr;  // until it ends
};

// A write transaction: one of its own on a pooled connection (Store::begin),
// or a work's savepoint in the transaction of its group (Store::write).
// Rolled back when dropped without commit; its own connection then goes
// back to the pool.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept
        : own_(std::move(other.own_)), turn_(std::move(other.turn_)), conn_(std::exchange(other.conn_, nullptr)),
          kept_(std::exchange(other.kept_, nullptr)) {
        other.own_.reset();
    }
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Connection& conn() const { return *conn_; }
    Connection* operator->() const { return conn_; }

    // Sends COMMIT, gives the connection back and wakes the next writer (in
    // a group: ends the work's savepoint, whose writes then go to the disk
    // with the group's one commit). On failure the transaction stays open
    // and is rolled back when dropped.
    std::expected<void, Error> commit();

    // Starts a savepoint inside this transaction (or this work's savepoint).
    std::expected<Savepoint, Error> savepoint();

private:
    friend class Store;
    Transaction(WriteTurn turn, PooledConnection conn)
        : own_(std::move(conn)), turn_(std::move(turn)), conn_(&**own_) {}
    // *kept is set once the savepoint's writes stay in the group's transaction.
    Transaction(Connection& group, bool* kept) : conn_(&group), kept_(kept) {}
    void end() noexcept;
    // Ended before the turn goes, so that the next writer never meets this one's lock.
    std::optional<PooledConnection> own_;
    WriteTurn turn_;
    Connection* conn_ = nullptr;
    bool* kept_ = nullptr;  // a savepoint's, until it ends
};

struct OpenOptions {
    // A 0-byte or missing database in a folder a hub has used starts as a
    // new restaurant instead of being refused.
    bool new_if_empty = false;
};

// What the start did when it put a staged restore in place.
struct RestoreApplied {
    std::int64_t at = 0;                 // Unix ms
    std::string file;                    // the backup it came from, as staged
    std::string set_aside;               // where the data it replaced is now
    std::optional<std::string> safety_copy;  // the copy in the backup folder
    bool operator==(const RestoreApplied&) const = default;
};

// Who may write while a restore waits: only the backup's own bookkeeping
// in the database that the restore replaces.
enum class Writes { usual, bookkeeping };

// What a work of the queue carries, as its caller says: a small one shares
// its group's commit with the works queued beside it; a bulk one (an
// import, many pages) goes alone, so that no small work waits for its
// writes and its sync or is undone with it. A transaction of its own
// (Store::begin: a backup's bookkeeping, the checkpoint's last copy) always
// goes alone.
enum class Load { small, bulk };

// The handle to the hub's database. Cheap to copy: copies share the pool.
class Store {
public:
    // The start's opening, done by the restore module (restore.cpp), above
    // the store: it first makes the folder whole (a restore placed by hand
    // gets its safety copy; a waiting staged restore takes the database's
    // place), then opens it with open_file, removes unfinished backups and
    // records an applied restore in the restored database (the
    // "backup.last_restore" setting and an audit entry; restored() says it).
    static std::expected<Store, Error> open(const std::filesystem::path& path, const PoolOptions& options = {},
                                            OpenOptions open = {});

    // Opens the database file as the folder holds it, knowing nothing of
    // restores: refuses a file damaged where check_database_start sees it
    // (before anything writes) and a 0-byte or missing one in a used folder;
    // opens the pool (at most 4 connections, WAL), applies the embedded
    // migrations the file lacks and runs the one-time work-area upgrade.
    // Every refusal names the file, the cause and what to do. Then reads
    // every page in the background: damage found there is logged, said by
    // found_damaged, and refuses every usual write from then on (a Damaged
    // error).
    static std::expected<Store, Error> open_file(const std::filesystem::path& path, const PoolOptions& options = {},
                                                 OpenOptions open = {});

    // Completes the connection settings (foreign keys on, 5 s busy timeout)
    // and builds the pool.
    static std::expected<Pool, Error> connect(ConnectOptions connect, std::size_t max_connections,
                                              PoolOptions options = {});

    // The version of the newest embedded migration.
    static constexpr std::int64_t latest_migration() { return 43; }

    // Starts a write transaction of its own: waits for its turn in the
    // store's one queue of writes (first come, first served; "database is
    // locked" after the busy timeout), then a pooled connection, then
    // "BEGIN IMMEDIATE", so it holds the write lock from the start. A
    // deferred transaction that reads and then writes fails at once with
    // "database is locked" when another connection committed in between.
    // Writers meet in the queue, never at SQLite's lock, whose busy handler
    // polls with sleeps. Inside a work of write, whose thread runs the
    // group at the front, it is refused at once: it would wait for itself.
    //
    // While a restore is staged (by stage_restore, or a file placed by
    // hand that the hub's watcher saw) every usual write is refused with a
    // Closed error: the restore would undo it at the next start. Once the file was found damaged
    // (by the background check or any read), usual writes are refused with
    // a Damaged error.
    std::expected<Transaction, Error> begin(Writes writes = Writes::usual) const;

    // Runs work(closure, tx) as one write of the store's queue. The writer
    // at the front of the queue takes the works queued behind it, in their
    // order and at most 8, into its group (none when it or the next is
    // bulk) and runs each in a savepoint of the group's one transaction, on
    // its own thread: a work keeps its writes with tx.commit(), and a work
    // that did not commit is undone alone. The group commits once; only
    // then is each of its works told (returns). The error returned is the
    // work's refusal (as begin's), or the group's failure when the work
    // kept writes that the failure took with it; none otherwise.
    //
    // A failed COMMIT (a deferred constraint, a full disk, an I/O error)
    // rolls the whole group back as its connection goes back: every work
    // that kept writes in it is told the failure, none of it is on the disk
    // nor seen by a reader, and the next group goes on as usual (unlike a
    // store that stops all writes after one: each request here is answered
    // for itself, and a later write may well succeed).
    std::optional<Error> write(Writes writes, Load load, void (*work)(void*, Transaction&) noexcept,
                               void* closure) const;

    // Refuses usual writes from now on and waits for the writes under way
    // to end; reopen_writes undoes it when the staging failed. Copies of
    // this store share the one flag.
    void close_writes_for_restore() const;
    // As close_writes_for_restore without the wait: for a restore placed by
    // hand, which the next start's safety copy covers.
    void refuse_writes_for_restore() const;
    void reopen_writes() const;

    // The restore this store's start applied, if any.
    const std::optional<RestoreApplied>& restored() const { return restored_; }

    const std::optional<std::filesystem::path>& path() const { return path_; }
    const Pool& pool() const { return pool_; }

private:
    Store(std::optional<std::filesystem::path> path, Pool pool);
    // A refusal that stands before the queue: none waits for its turn in vain.
    std::optional<Error> refused_early(bool usual) const;
    // The one check of every write in its turn, then its start (BEGIN or a
    // savepoint) on conn.
    std::optional<Error> open_in_turn(bool usual, Connection& conn, const char* start) const;
    std::optional<Error> refused_in_turn(bool usual) const;
    // Group commit, run by the writer at the front of the queue.
    void commit_group(detail::WriteEntry& leader) const;
    std::optional<std::filesystem::path> path_;
    Pool pool_;
    std::shared_ptr<detail::Writer> writer_;
    std::optional<RestoreApplied> restored_;
    std::shared_ptr<detail::PageCheck> check_;
};

// What a store function that only reads runs on: the pool (each use takes
// any free connection, and every statement commits at once) or the
// connection of an open transaction.
class Db {
public:
    Db(const Store& store) : pool_(&store.pool()) {}
    Db(const Pool& pool) : pool_(&pool) {}
    Db(Connection& conn) : conn_(&conn) {}
    Db(Transaction& tx) : conn_(&tx.conn()) {}

    // Calls f(Connection&), which returns std::expected<T, Error>.
    template <class F>
    auto with(F&& f) const -> std::invoke_result_t<F, Connection&> {
        if (conn_) return std::forward<F>(f)(*conn_);
        auto c = pool_->acquire();
        if (!c) return std::unexpected(c.error());
        return std::forward<F>(f)(**c);
    }

    // As with, for a read of several statements that must agree with each
    // other: on the pool they run in one read transaction, so a write
    // committed between two of them is seen by none or by all.
    template <class F>
    auto snapshot(F&& f) const -> std::invoke_result_t<F, Connection&> {
        if (conn_) return std::forward<F>(f)(*conn_);
        auto c = pool_->acquire();
        if (!c) return std::unexpected(c.error());
        Connection& conn = **c;
        if (auto b = conn.execute("BEGIN"); !b) return std::unexpected(b.error());
        auto result = std::forward<F>(f)(conn);
        // Nothing was written: ending the read either way is the same.
        if (auto e = conn.execute("ROLLBACK"); !e && result) return std::unexpected(e.error());
        return result;
    }

private:
    const Pool* pool_ = nullptr;
    Connection* conn_ = nullptr;
};

// What a store function that writes runs on: the connection of an open
// write transaction. Only a Transaction gives one, so a write never runs on
// the pool, where each of its statements would commit on its own and a
// failure half-way would leave the rows disagreeing.
class Tx {
public:
    Tx(Transaction& tx) : conn_(&tx.conn()) {}
    Tx(const Tx&) = default;
    Tx& operator=(const Tx&) = default;

    operator Db() const { return Db(*conn_); }
    Connection& conn() const {
        assert(conn_->in_transaction());
        return *conn_;
    }

    // Calls f(Connection&), which returns std::expected<T, Error>.
    template <class F>
    auto with(F&& f) const -> std::invoke_result_t<F, Connection&> {
        assert(conn_->in_transaction());
        return std::forward<F>(f)(*conn_);
    }

private:
    Connection* conn_;
};

// Runs f(Transaction&) as one write of the store's queue (Store::write) and
// gives what it returned, once the group that carried it has committed; or
// the refusal, or the group's failure when f kept writes (with
// tx.commit()) that it took with it. A throw of f undoes f's writes and is
// rethrown here.
template <class F>
auto queued(const Store& store, F&& f, Writes writes = Writes::usual, Load load = Load::small)
    -> std::expected<std::invoke_result_t<F, Transaction&>, Error> {
    using R = std::invoke_result_t<F, Transaction&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    struct Call {
        std::remove_reference_t<F>* f = nullptr;
        Slot result{};
        std::exception_ptr failure{};
    } call;
    call.f = &f;
    auto error = store.write(
        writes, load,
        [](void* p, Transaction& tx) noexcept {
            auto& c = *static_cast<Call*>(p);
            try {
                if constexpr (std::is_void_v<R>) {
                    std::forward<F>(*c.f)(tx);
                    c.result = true;
                } else {
                    c.result.emplace(std::forward<F>(*c.f)(tx));
                }
            } catch (...) {
                c.failure = std::current_exception();
            }
        },
        &call);
    if (call.failure) std::rethrow_exception(call.failure);
    if (error) return std::unexpected(std::move(*error));
    if constexpr (std::is_void_v<R>) {
        return {};
    } else {
        return std::move(*call.result);
    }
}

// Runs f(Tx) as one write of the store's queue and keeps its writes when f
// succeeds; f returns std::expected<T, E> with an E that a store Error
// converts to. Returns once the writes are on the disk.
template <class F>
auto transact(const Store& store, F&& f) -> std::invoke_result_t<F, Tx> {
    using R = std::invoke_result_t<F, Tx>;
    auto r = queued(store, [&](Transaction& tx) -> R {
        auto result = std::forward<F>(f)(Tx(tx));
        if (!result) return result;
        if (auto c = tx.commit(); !c) return std::unexpected(c.error());
        return result;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}

}  // namespace tavlo::store
