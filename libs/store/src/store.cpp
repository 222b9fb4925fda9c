#include "tavlo/store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "database_check.hpp"
#include "tavlo/store/durable.hpp"
#include "tavlo/store/database_check.hpp"
#include "tavlo/store/disk_pace.hpp"
#include "tavlo/store/migrations.hpp"
#include "tavlo/store/stations.hpp"
#include "try.hpp"

namespace tavlo::store {

namespace detail {

// Whose turn it is to write: at most one holder; the waiters in the order
// they came, each handed the turn directly by the one before. The next
// waiter is woken as the holder begins its commit, and watches for the
// turn while the commit syncs, so that the turn never sits idle while a
// sleeping thread is scheduled: on a busy machine that wait cost more than
// the transaction, and writers on several threads went slower than on one.
struct WriteGate {
    struct Waiter {
        std::condition_variable cv;
        std::atomic<bool> served{false};
        bool soon = false;  // the holder is committing
    };
    std::mutex mu;
    bool held = false;
    std::deque<Waiter*> waiters;
    // Told how long each commit took: from soon() to give().
    std::shared_ptr<DiskPace> pace;
    std::optional<std::chrono::steady_clock::time_point> committing;

    // False when the turn did not come before the deadline.
    bool take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu);
        if (!held && waiters.empty()) {
            held = true;
            return true;
        }
        Waiter w;
        waiters.push_back(&w);
        for (;;) {
            if (!w.cv.wait_until(lk, deadline, [&] { return w.served.load() || w.soon; })) {
                waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
                return false;
            }
            if (w.served.load()) break;
            w.soon = false;
            lk.unlock();
            // A commit's sync: a few milliseconds at most, then asleep again.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            while (!w.served.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lk.lock();
            if (w.served.load()) break;
        }
        assert(held);
        return true;
    }

    // The holder is about to commit: the next waiter gets ready.
    void soon() {
        std::lock_guard lk(mu);
        committing = std::chrono::steady_clock::now();
        if (waiters.empty()) return;
        waiters.front()->soon = true;
        waiters.front()->cv.notify_one();
    }

    // Whether another writer holds the turn or waits for it.
    bool busy() {
        std::lock_guard lk(mu);
        return held || !waiters.empty();
    }

    void give() {
        std::lock_guard lk(mu);
        assert(held);
        if (committing && pace) pace->commit_took(std::chrono::steady_clock::now() - *committing);
        committing.reset();
        if (waiters.empty()) {
            held = false;
            return;
        }
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->served.store(true, std::memory_order_release);
        next->cv.notify_one();
    }
};

// The store's writer thread, started at the first work queued on it: runs
// the works one at a time in the order they came, keeping the turn between
// them while more wait. Each caller waits for its own work, and for its
// writes to be on the disk.
class WriteQueue {
public:
    WriteQueue() = default;
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;
    ~WriteQueue() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        // No work is left: the store a caller waits on keeps this queue until its work ran.
        if (thread_.joinable()) thread_.join();
    }

    // Whether works are queued or running: the next one joins them.
    bool active() const { return pending_.load(std::memory_order_acquire) > 0; }

    void run(void (*work)(void*) noexcept, void (*failed)(void*, const Error&) noexcept, void* closure) {
        pending_.fetch_add(1, std::memory_order_acq_rel);
        Item item;
        item.work = work;
        item.failed = failed;
        item.closure = closure;
        auto done = item.done.get_future();
        {
            std::lock_guard lk(mu_);
            if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
            items_.push_back(&item);
        }
        cv_.notify_one();
        done.wait();
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    struct Item {
        void (*work)(void*) noexcept = nullptr;
        void (*failed)(void*, const Error&) noexcept = nullptr;
        void* closure = nullptr;
        std::promise<void> done;
    };

    // The works whose writes the last shared commit carried.
    void tell(std::vector<Item*>& ran, const Error* e) {
        for (Item* item : ran) {
            if (e) item->failed(item->closure, *e);
            // Taken from the item first: the caller's frame goes the moment it is told.
            std::promise<void> done = std::move(item->done);
            done.set_value();
        }
        ran.clear();
    }

    void loop() {
        std::vector<Item*> ran;
        TurnKeeper keeper(
            [this] {
                std::lock_guard lk(mu_);
                return !items_.empty();
            },
            std::chrono::milliseconds(20), [&](const Error* e) { tell(ran, e); });
        const TurnKeeper::Scope scope(keeper);
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !items_.empty(); });
            if (items_.empty()) break;
            Item* item = items_.front();
            items_.pop_front();
            lk.unlock();
            item->work(item->closure);
            ran.push_back(item);
            keeper.after_work();
            if (!keeper.holding()) tell(ran, nullptr);
            lk.lock();
        }
        lk.unlock();
        keeper.release();
        tell(ran, nullptr);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item*> items_;
    bool stop_ = false;
    std::atomic<int> pending_{0};
    std::thread thread_;
};

}  // namespace detail

void WriteTurn::soon() noexcept {
    if (gate_) gate_->soon();
}

void WriteTurn::release() noexcept {
    if (auto gate = std::move(gate_)) gate->give();
}

// The pooled connection rolls back an open transaction before anyone else
// may use it; only then is the turn handed on.
void Transaction::end() noexcept {
    if (auto* shared = std::exchange(shared_, nullptr)) shared->drop_work();
    conn_.reset();
}

Transaction::~Transaction() { end(); }

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        end();
        turn_ = std::move(other.turn_);
        conn_ = std::move(other.conn_);
        other.conn_.reset();
        shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
}

std::expected<void, Error> Transaction::commit() {
    if (auto* shared = std::exchange(shared_, nullptr)) return shared->commit_work();
    if (!conn_) return std::unexpected(Error::database("transaction already finished"));
    turn_.soon();
    TAVLO_TRY_VOID((*conn_)->execute("COMMIT"));
    conn_.reset();
    turn_.release();
    return {};
}

namespace {
thread_local TurnKeeper* current_keeper = nullptr;

// A work's savepoint in the keeper's shared transaction.
constexpr const char* kWorkBegin = "SAVEPOINT tavlo_work";
constexpr const char* kWorkEnd = "RELEASE tavlo_work";
constexpr const char* kWorkUndo = "ROLLBACK TO tavlo_work";
}  // namespace

TurnKeeper::Scope::Scope(TurnKeeper& keeper) noexcept : outer_(current_keeper) { current_keeper = &keeper; }

TurnKeeper::Scope::~Scope() { current_keeper = outer_; }

TurnKeeper* TurnKeeper::current() noexcept { return current_keeper; }

bool TurnKeeper::would_keep() const {
    return writes_ < max_writes && std::chrono::steady_clock::now() - since_ < max_hold_ && more_waiting_();
}

std::expected<void, Error> TurnKeeper::commit_work() {
    in_work_ = false;
    Connection& conn = **open_;
    if (auto r = conn.execute(kWorkEnd); !r) {
        if (!conn.in_transaction()) {
            lost(r.error());
        } else if (!conn.execute(kWorkUndo) || !conn.execute(kWorkEnd)) {
            lost(r.error());
        }
        return std::unexpected(r.error());
    }
    ++writes_;
    used_ = true;
    bool keep = false;
    try {
        keep = would_keep();
    } catch (...) {
    }
    if (keep) return {};
    return commit_shared();
}

void TurnKeeper::drop_work() noexcept {
    in_work_ = false;
    Connection& conn = **open_;
    // An error that ended the whole transaction took the other works' writes with it.
    if (!conn.in_transaction()) {
        lost(Error::database("the write was rolled back by the database"));
        return;
    }
    auto undone = conn.execute(kWorkUndo);
    if (undone) undone = conn.execute(kWorkEnd);
    if (!undone) lost(undone.error());
}

std::expected<void, Error> TurnKeeper::commit_shared() noexcept {
    turn_.soon();
    std::expected<void, Error> done;
    try {
        if (auto c = (*open_)->execute("COMMIT"); !c) done = std::unexpected(c.error());
    } catch (...) {
        done = std::unexpected(Error::database("the commit failed"));
    }
    // A failed commit is rolled back as the connection goes back.
    open_.reset();
    turn_.release();
    tell(done ? nullptr : &done.error());
    return done;
}

void TurnKeeper::lost(const Error& e) noexcept {
    open_.reset();
    turn_.release();
    tell(&e);
}

void TurnKeeper::tell(const Error* e) noexcept {
    if (!committed_) return;
    try {
        committed_(e);
    } catch (...) {
    }
}

void TurnKeeper::release() noexcept {
    // The open work's own transaction holds the turn until it ends.
    if (in_work_) return;
    if (open_) {
        (void)commit_shared();
        return;
    }
    turn_.release();
}

void TurnKeeper::after_work() noexcept {
    // A work that did not write must not hold the turn idle for the next.
    bool keep = used_ && open_;
    if (keep) {
        try {
            keep = more_waiting_();
        } catch (...) {
            keep = false;
        }
    }
    if (!keep) release();
    used_ = false;
}

namespace {

Error closed_for_restore() {
    return ClosedError{"A backup is being restored: tavlo restarts to put it in place, and nothing can be changed "
                       "until then. Try again in a moment"};
}

}  // namespace

void Store::close_writes_for_restore() const {
    closed_for_restore_->store(true, std::memory_order_release);
    // A turn this thread's work kept would never come back to it.
    if (auto* keeper = TurnKeeper::current(); keeper && keeper->turn_.gate_ == writes_) keeper->release();
    // Every writer that got in before is done once the turn comes.
    if (writes_->take(std::chrono::steady_clock::time_point::max())) writes_->give();
}

bool Store::run_queued(void (*work)(void*) noexcept, void (*failed)(void*, const Error&) noexcept,
                       void* closure) const {
    // A thread that keeps turns (the hub's lane, this store's writer) is a queue already.
    if (TurnKeeper::current() || (!queue_->active() && !writes_->busy())) return false;
    queue_->run(work, failed, closure);
    return true;
}

void Store::refuse_writes_for_restore() const { closed_for_restore_->store(true, std::memory_order_release); }

void Store::reopen_writes() const { closed_for_restore_->store(false, std::memory_order_release); }

Store::Store(std::optional<std::filesystem::path> path, Pool pool)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      writes_(std::make_shared<detail::WriteGate>()),
      queue_(std::make_shared<detail::WriteQueue>()) {
    writes_->pace = DiskPace::of(pool_.connect_options().filename);
    // The pool's checkpoint task takes the writers' turn for its last copy;
    // the pool may outlive this store, so it holds the gate loosely.
    std::weak_ptr<detail::WriteGate> gate = writes_;
    const auto wait = pool_.connect_options().busy_timeout;
    pool_.share_write_turn(
        [gate, wait] {
            auto g = gate.lock();
            return g && g->take(std::chrono::steady_clock::now() + wait);
        },
        [gate] {
            if (auto g = gate.lock()) g->give();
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

std::expected<Transaction, Error> Store::begin(Writes writes) const {
    const bool usual = writes == Writes::usual;
    if (usual && path_ && detail::any_damage_found())
        if (auto damaged = found_damaged(*path_)) return std::unexpected(DamagedError{std::move(*damaged)});
    if (usual && closed_for_restore_->load(std::memory_order_acquire)) return std::unexpected(closed_for_restore());
    TurnKeeper* keeper = TurnKeeper::current();
    // A transaction opened inside a work's own waits for the turn like any other.
    if (keeper && !keeper->in_work_) return begin_kept(*keeper, usual);
    // The turn first: a writer waiting for it holds no connection that a
    // reader could use meanwhile.
    const auto now = std::chrono::steady_clock::now();
    if (!writes_->take(now + pool_.connect_options().busy_timeout))
        return std::unexpected(Error::database("database is locked", SQLITE_BUSY));
    WriteTurn turn(writes_);
    if (auto refused = refused_in_turn(usual)) return std::unexpected(std::move(*refused));
    TAVLO_TRY(auto conn, pool_.acquire(Pool::Use::write));
    TAVLO_TRY_VOID(conn->execute("BEGIN IMMEDIATE"));
    return Transaction(std::move(turn), std::move(conn));
}

// Looked at in the turn: a restore staged while this writer waited refuses
// it. The one flag is set by the staging, or by the hub's watcher for a file
// placed by hand; nothing here looks at the disk.
std::optional<Error> Store::refused_in_turn(bool usual) const {
    if (usual && closed_for_restore_->load(std::memory_order_acquire)) return closed_for_restore();
    return std::nullopt;
}

std::expected<Transaction, Error> Store::begin_kept(TurnKeeper& keeper, bool usual) const {
    if (keeper.turn_.gate_ != writes_) {
        // Another store's kept turn is not held while waiting for this one.
        keeper.release();
        if (!writes_->take(std::chrono::steady_clock::now() + pool_.connect_options().busy_timeout))
            return std::unexpected(Error::database("database is locked", SQLITE_BUSY));
        keeper.turn_ = WriteTurn(writes_);
        keeper.writes_ = 0;
        keeper.since_ = std::chrono::steady_clock::now();
    }
    if (auto refused = refused_in_turn(usual)) {
        // What earlier works wrote is committed when this one ends.
        if (!keeper.open_) keeper.turn_.release();
        return std::unexpected(std::move(*refused));
    }
    if (!keeper.open_) {
        auto conn = pool_.acquire(Pool::Use::write);
        if (conn) {
            if (auto b = (*conn)->execute("BEGIN IMMEDIATE"); !b) conn = std::unexpected(b.error());
        }
        if (!conn) {
            keeper.turn_.release();
            return std::unexpected(conn.error());
        }
        keeper.open_.emplace(std::move(*conn));
    }
    TAVLO_TRY_VOID((*keeper.open_)->execute(kWorkBegin));
    keeper.in_work_ = true;
    return Transaction(keeper);
}

}  // namespace tavlo::store
