#include "tavlo/store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "database_check.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/migrations.hpp"
#include "tavlo/store/stations.hpp"
#include "thread_annotations.hpp"
#include "try.hpp"

namespace tavlo::store {

namespace detail {

// One writer for the store: every write (a transaction of its own or a work
// for a group) enters one queue, first come, first served. The entry at the
// front holds the turn: it alone writes. A work at the front leads a group:
// it takes the works queued right behind it, up to kMaxGroup, runs them in
// one transaction, commits once and tells them all (Store::commit_group).
// A work its caller says is bulk goes alone, neither taken into a group nor
// taking others into its own.
struct WriteEntry {
    // A work for a group; none for a writer with a transaction of its own
    // (begin, the checkpoint's last copy).
    void (*work)(void*, Transaction&) noexcept = nullptr;
    void* closure = nullptr;
    bool usual = true;
    bool bulk = false;
    std::thread::id thread = std::this_thread::get_id();
    std::condition_variable cv;
    // Set by the leader of its group, under the queue's lock: its thread
    // then waits for done whatever its deadline.
    bool taken = false;
    bool done = false;
    // Only the leader touches these until done.
    bool kept = false;  // its writes stayed in the group's transaction
    std::optional<Error> failed;
};

class Writer {
public:
    // How many works one commit carries at most: the last of them waits
    // for all the others' work before its answer.
    static constexpr std::size_t kMaxGroup = 8;

    enum class Turn { front, ran, late, inside };
    using Work = decltype(WriteEntry::work);

    // Queues e and waits until it is at the front (its turn) or, a work,
    // until another group ran it. late: the deadline came first, and e is
    // out of the queue. inside: this thread runs the group at the front and
    // would wait for itself.
    Turn enter(WriteEntry& e, std::chrono::steady_clock::time_point deadline) TAVLO_EXCLUDES(mu_) {
        MutexLock lk(mu_);
        // A group runs on its leader's thread; a transaction of its own may
        // be committed on another thread, which this one then waits for.
        if (!queue_.empty() && queue_.front()->work && queue_.front()->thread == e.thread) return Turn::inside;
        queue_.push_back(&e);
        const auto ready = [&]() TAVLO_REQUIRES(mu_) { return e.done || queue_.front() == &e; };
        if (!e.cv.wait_until(lk.native(), deadline, ready) && !e.taken) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), &e));
            return Turn::late;
        }
        e.cv.wait(lk.native(), ready);
        return e.done ? Turn::ran : Turn::front;
    }

    // The front's turn ends: the next one is woken.
    void leave(WriteEntry& e) TAVLO_EXCLUDES(mu_) {
        MutexLock lk(mu_);
        assert(!queue_.empty() && queue_.front() == &e);
        queue_.pop_front();
        e.done = true;
        if (!queue_.empty()) queue_.front()->cv.notify_one();
    }

    // For the leader: the work right behind its group of `size`, taken
    // into it; none when the group is full, or the next writer has a
    // transaction of its own, or either is bulk (so that no small work
    // waits for a bulk one's writes and its long sync, nor is undone with it).
    WriteEntry* next_for(std::size_t size) TAVLO_EXCLUDES(mu_) {
        MutexLock lk(mu_);
        if (size >= kMaxGroup || queue_.size() <= size || !queue_[size]->work) return nullptr;
        if (queue_.front()->bulk || queue_[size]->bulk) return nullptr;
        queue_[size]->taken = true;
        return queue_[size];
    }

    // The group (the queue's first entries) is done: each is told, the next front woken.
    void finish(const std::vector<WriteEntry*>& group) TAVLO_EXCLUDES(mu_) {
        MutexLock lk(mu_);
        for (WriteEntry* e : group) {
            assert(queue_.front() == e);
            queue_.pop_front();
            e->done = true;
            e->cv.notify_one();
        }
        if (!queue_.empty()) queue_.front()->cv.notify_one();
    }

    // The pool's checkpoint takes the turn for its last copy from one
    // thread and gives it back later.
    bool lend(std::chrono::steady_clock::time_point deadline) TAVLO_EXCLUDES(mu_) {
        auto e = std::make_shared<WriteEntry>();
        e->usual = false;
        if (enter(*e, deadline) != Turn::front) return false;
        MutexLock lk(mu_);
        lent_ = std::move(e);
        return true;
    }
    void take_back() TAVLO_EXCLUDES(mu_) {
        std::shared_ptr<WriteEntry> e;
        {
            MutexLock lk(mu_);
            e = std::move(lent_);
        }
        if (e) leave(*e);
    }

    // A restore is staged: usual writes are refused.
    std::atomic<bool> closed_for_restore{false};
    // Told how long each commit took.
    std::shared_ptr<DiskPace> pace;

    void commit_took(std::chrono::steady_clock::duration took) const {
        if (pace) pace->commit_took(took);
    }

private:
    Mutex mu_;
    std::deque<WriteEntry*> queue_ TAVLO_GUARDED_BY(mu_);
    std::shared_ptr<WriteEntry> lent_ TAVLO_GUARDED_BY(mu_);
};

}  // namespace detail

namespace {

// A work's savepoint in its group's transaction.
constexpr const char* kWorkBegin = "SAVEPOINT tavlo_work";
constexpr const char* kWorkEnd = "RELEASE tavlo_work";
constexpr const char* kWorkUndo = "ROLLBACK TO tavlo_work";

// Times a COMMIT for the pace of the bulk writers beside it.
std::expected<void, Error> timed_commit(Connection& conn, const detail::Writer* writer) {
    const auto start = std::chrono::steady_clock::now();
    auto done = conn.execute("COMMIT");
    if (writer) writer->commit_took(std::chrono::steady_clock::now() - start);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

void WriteTurn::release() noexcept {
    auto writer = std::move(writer_);
    auto entry = std::move(entry_);
    if (writer && entry) writer->leave(*entry);
}

// A savepoint not kept is undone alone; when even that fails the whole
// transaction goes, so that no half of a work is committed with the group.
void Transaction::end() noexcept {
    if (std::exchange(kept_, nullptr)) {
        Connection& conn = *conn_;
        if (conn.in_transaction()) {
            auto undone = conn.execute(kWorkUndo);
            if (undone) undone = conn.execute(kWorkEnd);
            if (!undone) (void)conn.execute("ROLLBACK");
        }
    }
    // The pooled connection rolls back an open transaction before anyone
    // else may use it; only then is the turn handed on.
    own_.reset();
    turn_.release();
    conn_ = nullptr;
}

Transaction::~Transaction() { end(); }

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        end();
        own_ = std::move(other.own_);
        other.own_.reset();
        turn_ = std::move(other.turn_);
        conn_ = std::exchange(other.conn_, nullptr);
        kept_ = std::exchange(other.kept_, nullptr);
    }
    return *this;
}

std::expected<void, Error> Transaction::commit() {
    if (kept_) {
        bool* kept = std::exchange(kept_, nullptr);
        if (auto r = conn_->execute(kWorkEnd); !r) {
            kept_ = kept;  // undone as it is dropped
            return std::unexpected(r.error());
        }
        *kept = true;
        return {};
    }
    if (!own_) return std::unexpected(Error::database("transaction already finished"));
    TAVLO_TRY_VOID(timed_commit(**own_, turn_.writer()));
    own_.reset();
    turn_.release();
    return {};
}

// One name serves every depth: each ends before the one it is nested in.
constexpr const char* kNestedBegin = "SAVEPOINT tavlo_nested";
constexpr const char* kNestedEnd = "RELEASE tavlo_nested";
constexpr const char* kNestedUndo = "ROLLBACK TO tavlo_nested";

std::expected<Savepoint, Error> Transaction::savepoint() {
    if (!conn_ || !conn_->in_transaction()) return std::unexpected(Error::database("transaction already finished"));
    TAVLO_TRY_VOID(conn_->execute(kNestedBegin));
    return Savepoint(*conn_);
}

std::expected<void, Error> Savepoint::release() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn) return std::unexpected(Error::database("savepoint already ended"));
    TAVLO_TRY_VOID(conn->execute(kNestedEnd));
    return {};
}

std::expected<void, Error> Savepoint::rollback() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn) return std::unexpected(Error::database("savepoint already ended"));
    TAVLO_TRY_VOID(conn->execute(kNestedUndo));
    TAVLO_TRY_VOID(conn->execute(kNestedEnd));
    return {};
}

Savepoint::~Savepoint() {
    // A transaction that ended first took the savepoint with it.
    if (conn_ && conn_->in_transaction()) (void)rollback();
}

namespace {

Error closed_for_restore() {
    return ClosedError{"A backup is being restored: tavlo restarts to put it in place, and nothing can be changed "
                       "until then. Try again in a moment"};
}

}  // namespace

void Store::close_writes_for_restore() const {
    writer_->closed_for_restore.store(true, std::memory_order_release);
    // Every writer that got in before is done once the turn comes.
    detail::WriteEntry e;
    e.usual = false;
    if (writer_->enter(e, std::chrono::steady_clock::time_point::max()) == detail::Writer::Turn::front)
        writer_->leave(e);
}

void Store::refuse_writes_for_restore() const { writer_->closed_for_restore.store(true, std::memory_order_release); }

void Store::reopen_writes() const { writer_->closed_for_restore.store(false, std::memory_order_release); }

Store::Store(std::optional<std::filesystem::path> path, Pool pool)
    : path_(std::move(path)), pool_(std::move(pool)), writer_(std::make_shared<detail::Writer>()) {
    writer_->pace = DiskPace::of(pool_.connect_options().filename);
    // The pool's checkpoint task takes the writers' turn for its last copy;
    // the pool may outlive this store, so it holds the writer loosely.
    std::weak_ptr<detail::Writer> writer = writer_;
    const auto wait = pool_.connect_options().busy_timeout;
    pool_.share_write_turn(
        [writer, wait] {
            auto w = writer.lock();
            return w && w->lend(std::chrono::steady_clock::now() + wait);
        },
        [writer] {
            if (auto w = writer.lock()) w->take_back();
        });
}

std::expected<Pool, Error> Store::connect(ConnectOptions connect, std::size_t max_connections, PoolOptions options) {
    connect.foreign_keys = true;
    connect.busy_timeout = std::chrono::seconds(5);
    options.max_connections = max_connections;
    return Pool::connect(connect, options);
}

namespace {

// Opens the file as it is: the pool, the migrations, the one-time upgrade.
std::expected<Store, Error> open_as_is(const std::filesystem::path& path, const PoolOptions& options,
                                       const std::function<Store(std::filesystem::path, Pool)>& make) {
    ConnectOptions connect;
    connect.filename = path;
    connect.create_if_missing = true;
    connect.journal_mode = "WAL";
    // An answered write is on the disk: a power cut loses nothing that a
    // register was told is stored.
    connect.synchronous = "FULL";
    TAVLO_TRY(auto pool, Store::connect(connect, 4, options));
    {
        TAVLO_TRY(auto conn, pool.acquire());
        TAVLO_TRY_VOID(migrations::run(*conn));
    }
    Store store = make(path, std::move(pool));
    // One transaction: a failure part-way leaves the file as it was, and
    // the next start tries again. Part of opening, also while a restore waits.
    TAVLO_TRY(auto tx, store.begin(Writes::bookkeeping));
    TAVLO_TRY_VOID(stations::upgrade(tx));
    TAVLO_TRY_VOID(tx.commit());
    return store;
}

}  // namespace

std::expected<Store, Error> Store::open_file(const std::filesystem::path& path, const PoolOptions& options,
                                            OpenOptions open) {
    const auto make = [](std::filesystem::path p, Pool pool) { return Store(std::move(p), std::move(pool)); };
    // Before anything writes into the file.
    TAVLO_TRY_VOID(detail::refuse_empty_in_used_folder(path, open.new_if_empty));
    // What a start can check whatever the history; the rest in the background.
    TAVLO_TRY_VOID(check_database_start(path));
    detail::forget_damage(path);

    auto opened = open_as_is(path, options, make);
    if (!opened) return std::unexpected(detail::open_failure(path, opened.error()));
    // The file in its folder and the folder in its parent, before anything
    // in them is answered: a first start's data folder is new.
    std::error_code abs_ec;
    const auto folder = std::filesystem::absolute(path, abs_ec).parent_path();
    for (const auto& dir : {folder, folder.parent_path()}) {
        if (auto ec = durable::sync_folder(dir))
            return std::unexpected(Error::io(fmt::format("cannot flush {}: {}", dir.string(), ec.message()), ec));
    }
    opened->check_ = std::make_shared<detail::PageCheck>(path);
    return opened;
}

namespace {

Error turn_not_in_time() { return Error::database("database is locked", SQLITE_BUSY); }

Error waits_for_itself() {
    return Error::database("a write cannot wait for the turn that its own thread holds", SQLITE_BUSY);
}

}  // namespace

std::optional<Error> Store::refused_early(bool usual) const {
    if (!usual) return std::nullopt;
    if (path_ && detail::any_damage_found())
        if (auto damaged = found_damaged(*path_)) return DamagedError{std::move(*damaged)};
    if (writer_->closed_for_restore.load(std::memory_order_acquire)) return closed_for_restore();
    return std::nullopt;
}

std::optional<Error> Store::open_in_turn(bool usual, Connection& conn, const char* start) const {
    if (auto refused = refused_in_turn(usual)) return refused;
    if (auto b = conn.execute(start); !b) return b.error();
    return std::nullopt;
}

std::expected<Transaction, Error> Store::begin(Writes writes) const {
    const bool usual = writes == Writes::usual;
    if (auto refused = refused_early(usual)) return std::unexpected(std::move(*refused));
    // The turn first: a writer waiting for it holds no connection that a
    // reader could use meanwhile.
    auto entry = std::make_shared<detail::WriteEntry>();
    entry->usual = usual;
    switch (writer_->enter(*entry, std::chrono::steady_clock::now() + pool_.connect_options().busy_timeout)) {
    case detail::Writer::Turn::front: break;
    case detail::Writer::Turn::inside: return std::unexpected(waits_for_itself());
    default: return std::unexpected(turn_not_in_time());
    }
    WriteTurn turn(writer_, entry);
    TAVLO_TRY(auto conn, pool_.acquire(Pool::Use::write));
    if (auto refused = open_in_turn(usual, *conn, "BEGIN IMMEDIATE")) return std::unexpected(std::move(*refused));
    return Transaction(std::move(turn), std::move(conn));
}

std::optional<Error> Store::write(Writes writes, Load load, void (*work)(void*, Transaction&) noexcept,
                                  void* closure) const {
    const bool usual = writes == Writes::usual;
    if (auto refused = refused_early(usual)) return refused;
    detail::WriteEntry entry;
    entry.work = work;
    entry.closure = closure;
    entry.usual = usual;
    entry.bulk = load == Load::bulk;
    switch (writer_->enter(entry, std::chrono::steady_clock::now() + pool_.connect_options().busy_timeout)) {
    case detail::Writer::Turn::front: commit_group(entry); break;
    case detail::Writer::Turn::ran: break;
    case detail::Writer::Turn::inside: return waits_for_itself();
    case detail::Writer::Turn::late: return turn_not_in_time();
    }
    return std::move(entry.failed);
}

// Looked at in the turn: a restore staged while this writer waited refuses
// it. The one flag is set by the staging, or by the hub's watcher for a file
// placed by hand; nothing here looks at the disk.
std::optional<Error> Store::refused_in_turn(bool usual) const {
    if (usual && writer_->closed_for_restore.load(std::memory_order_acquire)) return closed_for_restore();
    return std::nullopt;
}

// The leader holds the turn. Each work runs in a savepoint; the group
// grows by the works queued behind it while it runs, up to its bound. One
// commit for them all; a failure of it (or of the database, which ended
// the transaction) is told to every work whose writes it took. Then every
// member is told and the next writer woken, in one step of the queue.
void Store::commit_group(detail::WriteEntry& leader) const {
    std::vector<detail::WriteEntry*> group{&leader};
    const auto fail_all = [&](const Error& e) {
        for (auto* m : group) m->failed = e;
        writer_->finish(group);
    };
    auto acquired = pool_.acquire(Pool::Use::write);
    if (!acquired) return fail_all(acquired.error());
    std::optional<PooledConnection> conn(std::move(*acquired));
    if (auto b = (*conn)->execute("BEGIN IMMEDIATE"); !b) return fail_all(b.error());
    Connection& c = **conn;
    std::optional<Error> lost;
    for (detail::WriteEntry* e = &leader; e;) {
        if (auto refused = open_in_turn(e->usual, c, kWorkBegin)) {
            e->failed = std::move(*refused);
        } else {
            Transaction tx(c, &e->kept);
            e->work(e->closure, tx);
        }
        if (!c.in_transaction()) {
            lost = Error::database("the write was rolled back by the database");
            break;
        }
        e = writer_->next_for(group.size());
        if (e) group.push_back(e);
    }
    if (!lost) {
        if (auto done = timed_commit(c, writer_.get()); !done) lost = done.error();
    }
    // A failed commit is rolled back as the connection goes back.
    conn.reset();
    if (lost) {
        for (auto* m : group)
            if (std::exchange(m->kept, false)) m->failed = *lost;
    }
    writer_->finish(group);
}

}  // namespace tavlo::store
