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
struct WriteGate;
class WriteQueue;
class PageCheck;
}

// One writer's turn at the store's writes. Writers of one store take turns
// first come, first served; dropping or releasing the turn hands it to the
// next one waiting.
class WriteTurn {
public:
    WriteTurn() = default;
    explicit WriteTurn(std::shared_ptr<detail::WriteGate> gate) : gate_(std::move(gate)) {}
    WriteTurn(WriteTurn&& other) noexcept : gate_(std::move(other.gate_)) {}
    WriteTurn& operator=(WriteTurn&& other) noexcept {
        if (this != &other) {
            release();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    ~WriteTurn() { release(); }

    void release() noexcept;
    // The turn's commit begins: the next writer gets ready for it.
    void soon() noexcept;

private:
    friend class Store;
    friend class TurnKeeper;
    std::shared_ptr<detail::WriteGate> gate_;
};

// Keeps the turn between the transactions of work that runs one at a time
// (the hub's write lane, the store's writer thread), so that many writes
// queued there are not each held behind every turn of another writer. The
// works' writes share one transaction while the turn is kept, each in a
// savepoint of its own, and go to the disk in its one commit: one sync for
// several writes. A work's commit is on the disk only once that shared
// commit is made, so whoever runs the works tells their callers only then
// (`committed` is called after it, with the error when it failed and every
// write since the last one is gone). Kept only between whole works, for a
// few writes or a few milliseconds, and only while more work waits; then
// handed on, so the other writers keep their turns. Used by Store::begin on
// the thread inside a Scope.
class TurnKeeper {
public:
    static constexpr int max_writes = 8;

    // more_waiting: whether more work waits behind the current one.
    explicit TurnKeeper(std::function<bool()> more_waiting,
                        std::chrono::steady_clock::duration max_hold = std::chrono::milliseconds(20),
                        std::function<void(const Error*)> committed = {})
        : more_waiting_(std::move(more_waiting)), max_hold_(max_hold), committed_(std::move(committed)) {}
    TurnKeeper(const TurnKeeper&) = delete;
    TurnKeeper& operator=(const TurnKeeper&) = delete;
    ~TurnKeeper() { release(); }

    // The work running on this thread is the keeper's until the scope ends.
    class Scope {
    public:
        explicit Scope(TurnKeeper& keeper) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        TurnKeeper* outer_;
    };

    // One work ended: the shared transaction is committed and the turn goes
    // on unless that work wrote in it and more work waits.
    void after_work() noexcept;
    // Commits what the works wrote and hands the turn on; not while a
    // work's transaction is open.
    void release() noexcept;
    // Whether writes of works that ended wait for the shared commit.
    bool holding() const { return open_.has_value(); }

private:
    friend class Store;
    friend class Transaction;
    static TurnKeeper* current() noexcept;
    // After a work's commit: whether the transaction stays for the next.
    bool would_keep() const;
    // The work's savepoint ends, kept or undone.
    std::expected<void, Error> commit_work();
    void drop_work() noexcept;
    std::expected<void, Error> commit_shared() noexcept;
    // The shared transaction is gone, with every write since its start.
    void lost(const Error& e) noexcept;
    void tell(const Error* e) noexcept;

    std::function<bool()> more_waiting_;
    std::chrono::steady_clock::duration max_hold_;
    std::function<void(const Error*)> committed_;
    WriteTurn turn_;
    std::optional<PooledConnection> open_;  // the shared transaction
    bool in_work_ = false;                  // a work's savepoint is open in it
    int writes_ = 0;
    std::chrono::steady_clock::time_point since_{};
    bool used_ = false;
};

// A write transaction on one pooled connection, or, inside a TurnKeeper's
// scope, a savepoint of the keeper's shared transaction. Rolled back when
// dropped without commit; the connection then goes back to the pool.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept
        : conn_(std::move(other.conn_)), turn_(std::move(other.turn_)), shared_(std::exchange(other.shared_, nullptr)) {
        other.conn_.reset();
    }
    Transaction& operator=(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Connection& conn() const { return shared_ ? **shared_->open_ : **conn_; }
    Connection* operator->() const { return &conn(); }

    // Sends COMMIT, gives the connection back and hands the turn on (in a
    // shared transaction: ends the savepoint, and commits the transaction
    // when the keeper hands the turn on). On failure the transaction stays
    // open and is rolled back when dropped.
    std::expected<void, Error> commit();

private:
    friend class Store;
    Transaction(WriteTurn turn, PooledConnection conn) : conn_(std::move(conn)), turn_(std::move(turn)) {}
    explicit Transaction(TurnKeeper& shared) : shared_(&shared) {}
    void end() noexcept;
    // Ended before the turn is handed on, so that the next writer never
    // meets this one's lock.
    std::optional<PooledConnection> conn_;
    WriteTurn turn_;
    TurnKeeper* shared_ = nullptr;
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
    static constexpr std::int64_t latest_migration() { return 42; }

    // Starts a write transaction: waits for this store's turn to write (first
    // come, first served; "database is locked" after the busy timeout), then
    // a pooled connection, then "BEGIN IMMEDIATE", so it holds the write
    // lock from the start. A deferred transaction that reads and then writes
    // fails at once with "database is locked" when another connection
    // committed in between, whatever the busy timeout. Without the turns,
    // writers would meet only at SQLite's lock, whose busy handler polls
    // with sleeps: a writer could miss every short gap between another's
    // transactions and fail after the timeout. Inside a TurnKeeper's scope
    // a turn that keeper kept is used without waiting, and the transaction
    // is a savepoint of the keeper's shared one.
    //
    // While a restore is staged (by stage_restore, or a file placed by
    // hand that the hub's watcher saw) every usual write is refused with a
    // Closed error: the restore would undo it at the next start. Once the file was found damaged
    // (by the background check or any read), usual writes are refused with
    // a Damaged error.
    std::expected<Transaction, Error> begin(Writes writes = Writes::usual) const;

    // Runs work(closure) on this store's writer thread and returns true once
    // it ran, when another writer holds the turn and this thread keeps none;
    // otherwise false at once, and the caller runs it itself. The writer
    // thread keeps the turn between the works queued on it (as the hub's
    // lane does), so writers on many threads queue on one thread that stays
    // warm instead of each waiting for its turn and then running cold.
    // A work that wrote is told it is done only once its writes are on the
    // disk; when the writer thread's shared commit failed, failed(closure,
    // error) runs first.
    bool run_queued(void (*work)(void*) noexcept, void (*failed)(void*, const Error&) noexcept,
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
    std::expected<Transaction, Error> begin_kept(TurnKeeper& keeper, bool usual) const;
    std::optional<Error> refused_in_turn(bool usual) const;
    std::optional<std::filesystem::path> path_;
    Pool pool_;
    std::shared_ptr<detail::WriteGate> writes_;
    std::shared_ptr<detail::WriteQueue> queue_;
    std::optional<RestoreApplied> restored_;
    std::shared_ptr<detail::PageCheck> check_;
    // A restore waits: usual writes are refused (refused_in_turn).
    std::shared_ptr<std::atomic<bool>> closed_for_restore_ = std::make_shared<std::atomic<bool>>(false);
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

// Runs f(Tx) in a write transaction of its own and commits when f succeeds;
// f returns std::expected<T, E> with an E that a store Error converts to.
// While another writer holds the turn it runs on the store's writer thread
// (Store::run_queued), which the caller waits for until its writes are on
// the disk.
template <class F>
auto transact(const Store& store, F&& f) -> std::invoke_result_t<F, Tx> {
    using R = std::invoke_result_t<F, Tx>;
    auto once = [&]() -> R {
        auto tx = store.begin();
        if (!tx) return std::unexpected(tx.error());
        auto result = std::forward<F>(f)(Tx(*tx));
        if (!result) return result;
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return result;
    };
    std::optional<R> result;
    std::exception_ptr failure;
    auto queued = [&]() noexcept {
        try {
            result.emplace(once());
        } catch (...) {
            failure = std::current_exception();
        }
    };
    auto failed = [&](const Error& e) noexcept {
        // What the work wrote is gone: an answer of its own stands.
        if (!failure && result && result->has_value()) result.emplace(std::unexpect, e);
    };
    struct Both {
        decltype(queued)* run;
        decltype(failed)* fail;
    } both{&queued, &failed};
    if (!store.run_queued([](void* b) noexcept { (*static_cast<Both*>(b)->run)(); },
                          [](void* b, const Error& e) noexcept { (*static_cast<Both*>(b)->fail)(e); }, &both))
        return once();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace tavlo::store
