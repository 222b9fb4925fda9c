#include "tavlo/store/pool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tavlo/store/disk_pace.hpp"

namespace tavlo::store {

using Clock = std::chrono::steady_clock;

namespace detail {

// SQLite's own checkpoint size: a commit that leaves the WAL this long wakes
// the checkpoint task.
constexpr int kCheckpointPages = 1000;
// A copy about this short runs in the writers' turn: two syncs and a few
// hundred pages, a few milliseconds.
constexpr int kTurnPages = 256;
// Copies beside the writers before the one in their turn, whatever is left.
constexpr int kPassesBeside = 4;
// Turns handed back because a long commit came while the task waited, plus
// the one it keeps whatever came: the WAL stays bounded.
constexpr int kRounds = 3;
constexpr int kReadersWaitMs = 20;
// Only when the task falls this far behind (it could not open its
// connection, say) does a committing writer copy the WAL back itself.
constexpr int kWriterCheckpointPages = 16 * kCheckpointPages;

// Checkpoints off the committing writer's path: instead of SQLite's
// auto-checkpoint, which copies the WAL back and syncs the file inside the
// commit of whichever writer crossed the size, a commit only wakes this
// task, which runs passive checkpoints on a connection of its own (they
// never wait for a lock, and no writer waits for them). The WAL starts over
// only when it is whole copied as the next writer begins, which never
// happens while writers follow each other faster than a copy with its
// syncs: so the task copies beside the writers until little is left, then
// copies that rest in the writers' turn, where nothing is appended. Its
// thread starts on the first wake-up and ends with the pool.
class Checkpointer {
public:
    explicit Checkpointer(ConnectOptions connect)
        : connect_(std::move(connect)), pace_(DiskPace::of(connect_.filename)) {}
    ~Checkpointer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // The WAL hook of the pool's connections, after each commit.
    static int committed(void* self, sqlite3* db, const char* name, int pages) {
        auto* me = static_cast<Checkpointer*>(self);
        me->wal_pages_.store(pages, std::memory_order_relaxed);
        me->commits_.fetch_add(1, std::memory_order_acq_rel);
        if (pages >= kWriterCheckpointPages) {
            // Never behind a copy of the task's: that one ends the need.
            if (std::unique_lock running(me->running_, std::try_to_lock); running.owns_lock()) {
                if (int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
                    rc != SQLITE_OK && rc != SQLITE_BUSY)
                    spdlog::warn("store: checkpoint failed: {}", sqlite3_errmsg(db));
            }
        } else if (pages >= kCheckpointPages) {
            me->wake();
        }
        return SQLITE_OK;
    }

    std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

    // After a commit, once its connection is back: never inside SQLite's commit.
    void tell() const {
        if (auto listeners = listeners_.load(std::memory_order_acquire))
            for (const auto& [id, f] : *listeners) f();
    }

    void share_turn(std::function<bool()> take, std::function<void()> give) {
        std::lock_guard lk(mu_);
        take_turn_ = std::move(take);
        give_turn_ = std::move(give);
    }

    // Copied on change, so that a commit reads the list without a lock.
    std::uint64_t listen(std::function<void()> f) {
        std::lock_guard lk(listeners_mu_);
        const auto now = listeners_.load();
        auto next = std::make_shared<Listeners>(now ? *now : Listeners{});
        const std::uint64_t id = ++last_listener_;
        next->emplace_back(id, std::move(f));
        listeners_.store(std::move(next), std::memory_order_release);
        return id;
    }
    void unlisten(std::uint64_t id) {
        std::lock_guard lk(listeners_mu_);
        const auto now = listeners_.load();
        auto next = std::make_shared<Listeners>(now ? *now : Listeners{});
        std::erase_if(*next, [id](const auto& l) { return l.first == id; });
        listeners_.store(std::move(next), std::memory_order_release);
    }

private:
    void wake() {
        std::lock_guard lk(mu_);
        if (stop_) return;
        due_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_one();
    }
    void run() {
        std::optional<Connection> conn;
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return due_ || stop_; });
            if (stop_) break;
            due_ = false;
            auto take = take_turn_;
            auto give = give_turn_;
            lk.unlock();
            if (!conn) {
                auto opened = open_connection(connect_);
                if (opened) {
                    conn.emplace(std::move(*opened));
                    // In the writers' turn it waits this long at most for
                    // the readers to leave the WAL.
                    sqlite3_busy_timeout(conn->handle(), kReadersWaitMs);
                } else {
                    spdlog::warn("store: no connection for the checkpoint: {}", opened.error().to_string());
                }
            }
            if (conn) copy_back(conn->handle(), take, give);
            lk.lock();
        }
        lk.unlock();
        conn.reset();
    }

    struct Copied {
        int log = 0;     // frames in the WAL as the copy began
        int copied = 0;  // of those, copied back by now
    };
    static std::optional<Copied> passive(sqlite3* db) {
        Copied c;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &c.log, &c.copied);
        if (rc == SQLITE_OK) return c;
        if (rc != SQLITE_BUSY) spdlog::warn("store: checkpoint failed: {}", sqlite3_errmsg(db));
        return std::nullopt;
    }

    // Copies beside the writers while each copy finds much that came since
    // the one before, then the rest in their turn; when a long commit came
    // while it waited for the turn, it hands the turn on and copies that
    // one beside them first.
    void copy_back(sqlite3* db, const std::function<bool()>& take, const std::function<void()>& give) {
        // Its writes and sync give way to commits whose syncs wait on the
        // disk (beside a backup's copy, say); a pause at most, then it goes on.
        pace_->pause();
        std::lock_guard running(running_);
        for (int round = 0; round < kRounds; ++round) {
            Copied last;
            for (int pass = 0; pass < kPassesBeside; ++pass) {
                const auto now = passive(db);
                if (!now) return;
                const int fresh = now->copied - last.copied;
                last = *now;
                if (fresh <= kTurnPages) break;
            }
            if (!take || !give || !take()) return;
            if (round + 1 < kRounds && wal_pages_.load() - last.copied > kTurnPages) {
                give();
                continue;
            }
            // What is left, and the readers still in the WAL waited for a
            // moment: then the next writer starts it over.
            const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) spdlog::warn("store: checkpoint failed: {}", sqlite3_errmsg(db));
            give();
            return;
        }
    }

    const ConnectOptions connect_;
    const std::shared_ptr<DiskPace> pace_;
    using Listeners = std::vector<std::pair<std::uint64_t, std::function<void()>>>;
    std::mutex listeners_mu_;
    std::uint64_t last_listener_ = 0;
    std::atomic<std::shared_ptr<const Listeners>> listeners_;
    std::mutex running_;  // held by the task's copies
    std::mutex mu_;
    std::function<bool()> take_turn_;
    std::function<void()> give_turn_;
    std::atomic<int> wal_pages_{0};  // frames in the WAL after the last commit
    std::atomic<std::uint64_t> commits_{0};
    std::condition_variable cv_;
    bool due_ = false;
    bool stop_ = false;
    std::thread thread_;
};

struct PoolState {
    ConnectOptions connect;
    PoolOptions options;

    struct Idle {
        std::unique_ptr<Connection> conn;
        Clock::time_point created;
        Clock::time_point since;
    };
    // A caller waiting for a connection. It is handed either a connection
    // or a free slot in which to open one.
    struct Waiter {
        std::condition_variable cv;
        bool served = false;
        std::unique_ptr<Connection> conn;
        Clock::time_point created;
    };

    mutable std::mutex mu;
    std::deque<Idle> idle;
    std::deque<Waiter*> waiters;
    std::size_t open = 0;  // connections that exist or are being opened
    const Connection* writers = nullptr;  // the connection last taken for a write
    // Last, so that its task has ended before the connections close.
    std::unique_ptr<Checkpointer> checkpointer;

    // A new connection of the pool: its commits wake the checkpoint task.
    std::unique_ptr<Connection> adopt(Connection conn) {
        sqlite3_wal_hook(conn.handle(), &Checkpointer::committed, checkpointer.get());
        return std::make_unique<Connection>(std::move(conn));
    }

    // Idle connections are among the open ones, and no more are open than
    // the pool allows. Called with mu held.
    bool consistent_locked() const { return idle.size() <= open && open <= options.max_connections; }

    // One connection or slot fewer. Called with mu held.
    void close_one_locked() {
        assert(open > 0);
        --open;
    }

    bool expired(Clock::time_point created, Clock::time_point now) const {
        return now - created >= options.max_lifetime;
    }

    // Gives a free slot to the first waiter, if any. Called with mu held.
    void hand_slot_locked() {
        if (waiters.empty() || open >= options.max_connections) return;
        Waiter* w = waiters.front();
        waiters.pop_front();
        ++open;
        assert(consistent_locked());
        w->served = true;
        w->cv.notify_one();
    }

    // Moves idle connections past their idle time or lifetime into `closing`.
    void sweep_locked(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& closing) {
        for (auto it = idle.begin(); it != idle.end();) {
            if (now - it->since >= options.idle_timeout || expired(it->created, now)) {
                closing.push_back(std::move(it->conn));
                it = idle.erase(it);
                close_one_locked();
            } else {
                ++it;
            }
        }
        while (!waiters.empty() && open < options.max_connections) hand_slot_locked();
    }

    // Takes back a connection; nullptr means it was closed.
    void give_back(std::unique_ptr<Connection> conn, Clock::time_point created) {
        std::vector<std::unique_ptr<Connection>> closing;
        auto now = Clock::now();
        {
            std::lock_guard lk(mu);
            if (!conn || expired(created, now)) {
                if (conn) closing.push_back(std::move(conn));
                close_one_locked();
                hand_slot_locked();
            } else if (!waiters.empty()) {
                Waiter* w = waiters.front();
                waiters.pop_front();
                w->conn = std::move(conn);
                w->created = created;
                w->served = true;
                w->cv.notify_one();
            } else {
                idle.push_back({std::move(conn), created, now});
            }
            sweep_locked(now, closing);
            assert(consistent_locked());
        }
        // Connections close outside the lock: closing the last one of a WAL
        // file checkpoints it.
    }
};

}  // namespace detail

namespace {

bool plain_word(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

}  // namespace

std::expected<Connection, Error> open_connection(const ConnectOptions& options) {
    const std::string filename = options.filename.string();
    int flags = SQLITE_OPEN_READWRITE;
    if (options.create_if_missing) {
        flags |= SQLITE_OPEN_CREATE;
        // The database holds PIN hashes and credentials: create it private.
        // An empty file is an empty database. Any failure other than "exists"
        // is left for SQLite to report in its own words.
        int fd = ::open(filename.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    auto conn = Connection::open(filename, flags);
    if (!conn) return conn;
    // Before anything else: every later statement may meet another
    // connection's lock, the journal-mode switch of a new file included.
    sqlite3_busy_timeout(conn->handle(), static_cast<int>(options.busy_timeout.count()));
    if (!plain_word(options.journal_mode) || !plain_word(options.synchronous))
        return std::unexpected(Error::database("invalid connection option", SQLITE_MISUSE));
    // Temporary storage in memory: a savepoint's journal, which the hub's
    // keyed writes open in every request, would otherwise be a file made,
    // written and deleted each time.
    std::string pragmas = fmt::format(
        "PRAGMA journal_mode = {}; PRAGMA synchronous = {}; PRAGMA foreign_keys = {}; PRAGMA temp_store = MEMORY;",
        options.journal_mode, options.synchronous, options.foreign_keys ? "ON" : "OFF");
    if (auto r = conn->execute_script(pragmas); !r) return std::unexpected(r.error());
    return conn;
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : state_(std::move(other.state_)), conn_(std::move(other.conn_)), created_(other.created_),
      commits_at_(other.commits_at_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        conn_ = std::move(other.conn_);
        created_ = other.created_;
        commits_at_ = other.commits_at_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::discard() {
    if (!state_) return;
    conn_.reset();
    release();
}

void PooledConnection::release() {
    if (!state_) return;
    auto state = std::move(state_);
    state_.reset();
    // Nobody may receive a connection with someone else's transaction open.
    if (conn_ && conn_->in_transaction()) {
        (void)conn_->execute_script("ROLLBACK");
        if (conn_->in_transaction()) conn_.reset();
    }
    state->give_back(std::move(conn_), created_);
    if (state->checkpointer->commits() != commits_at_) state->checkpointer->tell();
}

std::expected<Pool, Error> Pool::connect(const ConnectOptions& connect, const PoolOptions& options) {
    auto state = std::make_shared<detail::PoolState>();
    state->connect = connect;
    state->options = options;
    if (state->options.max_connections == 0) state->options.max_connections = 1;
    state->checkpointer = std::make_unique<detail::Checkpointer>(state->connect);
    auto conn = open_connection(state->connect);
    if (!conn) return std::unexpected(conn.error());
    auto now = Clock::now();
    state->open = 1;
    state->idle.push_back({state->adopt(std::move(*conn)), now, now});
    return Pool(std::move(state));
}

std::expected<PooledConnection, Error> Pool::acquire(Use use) const {
    auto& st = *state_;
    const auto start = Clock::now();
    const auto deadline = start + st.options.acquire_timeout;

    std::unique_ptr<Connection> conn;  // none: a free slot to open one in
    Clock::time_point created{};
    {
        std::vector<std::unique_ptr<Connection>> closing;
        std::unique_lock lk(st.mu);
        st.sweep_locked(start, closing);
        if (st.waiters.empty() && !st.idle.empty()) {
            // The newest idle one, unless it is (for a writer) or is not (for
            // a reader) the writers' while another would do.
            auto pick = std::prev(st.idle.end());
            const auto writers = std::find_if(st.idle.begin(), st.idle.end(),
                                              [&](const auto& i) { return i.conn.get() == st.writers; });
            if (use == Use::write && writers != st.idle.end()) pick = writers;
            if (use == Use::read && pick == writers && st.idle.size() > 1) pick = std::prev(pick);
            conn = std::move(pick->conn);
            created = pick->created;
            st.idle.erase(pick);
        } else if (st.waiters.empty() && st.open < st.options.max_connections) {
            ++st.open;
        } else {
            detail::PoolState::Waiter w;
            st.waiters.push_back(&w);
            if (!w.cv.wait_until(lk, deadline, [&] { return w.served; })) {
                st.waiters.erase(std::find(st.waiters.begin(), st.waiters.end(), &w));
                return std::unexpected(
                    Error::database("pool timed out while waiting for an open connection"));
            }
            conn = std::move(w.conn);
            created = w.created;
        }
        assert(st.consistent_locked());
        lk.unlock();
    }

    const auto waited = Clock::now() - start;
    if (waited >= st.options.slow_acquire_warning)
        spdlog::warn("store: waited {} ms for a database connection",
                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());

    // A prepared statement of the connection's cache: parsing the ping anew
    // on every hand-out cost more than the ping.
    if (conn && st.options.ping_before_acquire && !conn->execute("SELECT 1")) {
        conn.reset();  // broken: open a fresh one in its place
    }
    if (!conn) {
        auto opened = open_connection(st.connect);
        if (!opened) {
            st.give_back(nullptr, {});
            return std::unexpected(opened.error());
        }
        conn = st.adopt(std::move(*opened));
        created = Clock::now();
    }
    if (use == Use::write) {
        std::lock_guard lk(st.mu);
        st.writers = conn.get();
    }
    PooledConnection lent(state_, std::move(conn), created);
    lent.commits_at_ = st.checkpointer->commits();
    return lent;
}

std::size_t Pool::size() const {
    std::lock_guard lk(state_->mu);
    return state_->open;
}

std::size_t Pool::idle() const {
    std::lock_guard lk(state_->mu);
    return state_->idle.size();
}

std::size_t Pool::waiting() const {
    std::lock_guard lk(state_->mu);
    return state_->waiters.size();
}

const ConnectOptions& Pool::connect_options() const { return state_->connect; }
const PoolOptions& Pool::options() const { return state_->options; }

std::uint64_t Pool::on_commit(std::function<void()> f) const { return state_->checkpointer->listen(std::move(f)); }

void Pool::end_on_commit(std::uint64_t listener) const { state_->checkpointer->unlisten(listener); }

std::uint64_t Pool::commits() const { return state_->checkpointer->commits(); }

void Pool::share_write_turn(std::function<bool()> take, std::function<void()> give) const {
    state_->checkpointer->share_turn(std::move(take), std::move(give));
}

}  // namespace tavlo::store
