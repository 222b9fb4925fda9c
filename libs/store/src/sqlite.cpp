#include "tavlo/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <unordered_map>

#include "column_reader.hpp"
#include "database_check.hpp"
#include "event_body.hpp"

namespace tavlo::store {

namespace detail {

// Free statements in least-recently-used order (front = newest), indexed
// by their SQL text; statements lent out sit in `lent` until given back.
// Used by one thread at a time, like its connection.
struct StatementCache {
    std::list<CachedStatement> free;
    std::list<CachedStatement> lent;
    std::unordered_map<std::string_view, CacheSlot> index;  // keys view into the entries' sql
    std::size_t capacity = Connection::kDefaultStatementCacheCapacity;
    bool open = true;

    // Every free statement is indexed, no lent one is, and no more are kept
    // than the capacity allows.
    bool consistent() const noexcept { return index.size() == free.size() && free.size() <= capacity; }

    void evict_to(std::size_t n) noexcept {
        while (free.size() > n) {
            auto last = std::prev(free.end());
            index.erase(last->sql);
            sqlite3_finalize(last->stmt);
            free.erase(last);
        }
        assert(index.size() == free.size());
    }

    void give_back(CacheSlot slot) noexcept {
        sqlite3_stmt* stmt = slot->stmt;
        // A statement left mid-way would keep its read transaction open.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // The same text may have come back first from a nested use.
        if (!open || capacity == 0 || index.contains(slot->sql)) {
            sqlite3_finalize(stmt);
            lent.erase(slot);
            return;
        }
        free.splice(free.begin(), lent, slot);
        index.emplace(slot->sql, slot);
        evict_to(capacity);
        assert(consistent());
    }

    // Finalizes every free statement; ones still lent are finalized when
    // given back.
    void close() noexcept {
        evict_to(0);
        open = false;
    }
};

}  // namespace detail

namespace {

Error error_of(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return detail::database_error(db, msg ? msg : sqlite3_errstr(rc), code);
}
}  // namespace

Statement::Statement(std::shared_ptr<detail::StatementCache> cache, detail::CacheSlot slot)
    : stmt_(slot->stmt), cache_(std::move(cache)), slot_(slot) {}

void Statement::release() noexcept {
    if (!stmt_) return;
    if (cache_)
        cache_->give_back(slot_);
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    cache_.reset();
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::move(other.cache_);
        slot_ = other.slot_;
        names_ = std::move(other.names_);
        next_ = other.next_;
    }
    return *this;
}

Statement::~Statement() { release(); }

Error Statement::error() const { return error_of(sqlite3_db_handle(stmt_), SQLITE_ERROR); }

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::string_view value) {
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(Error::database("string or blob too big", SQLITE_TOOBIG));
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::span<const std::uint8_t> value) {
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(Error::database("string or blob too big", SQLITE_TOOBIG));
    // A zero-length blob is still a blob, not NULL.
    int rc = value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::nullopt_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
    return {};
}

std::expected<bool, Error> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

std::expected<void, Error> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
    if (names_.empty()) {
        const int count = sqlite3_column_count(stmt_);
        names_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const char* n = sqlite3_column_name(stmt_, i);
            names_.emplace_back(n ? n : "", true);
            for (int j = 0; j < i; ++j)
                if (names_[static_cast<std::size_t>(j)].first == names_.back().first) names_.back().second = false;
        }
    }
    // A name given twice answers its first column, as a plain scan would.
    const int count = static_cast<int>(names_.size());
    if (next_ < count) {
        const auto& [hinted, first] = names_[static_cast<std::size_t>(next_)];
        if (first && hinted == name) return next_++;
    }
    for (int i = 0; i < count; ++i) {
        if (names_[static_cast<std::size_t>(i)].first == name) {
            next_ = i + 1;
            return i;
        }
    }
    return -1;
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
    auto p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string_view Statement::text_view(int column) const {
    auto p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

Blob Statement::blob(int column) const {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? Blob(p, p + n) : Blob();
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

std::optional<std::string> Statement::opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::expected<Connection, Error> Connection::open(const std::string& filename, int flags) {
    // Off before SQLite starts: the memory statistics take a global mutex on
    // every allocation, which every connection's reads then queue on. Too
    // late (SQLite already started by someone else) leaves them on.
    static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)memstatus_off;
    // A connection and its statements are used by one thread at a time (the
    // pool lends each to one holder), so SQLite's own lock around every call
    // (three per column read) only costs: without it a menu read of a few
    // thousand values spends a third less.
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    // Every connection reads the log through the `event` view, and many
    // rows at once through `tavlo_rows`.
    if (rc = detail::event_body::register_functions(db); rc == SQLITE_OK) rc = detail::rows::register_function(db);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    return Connection(db);
}

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<detail::StatementCache>()) {}

void Connection::close() noexcept {
    if (cache_) cache_->close();
    cache_.reset();
    // close_v2 waits for statements still lent out to be finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(Error::database("string or blob too big", SQLITE_TOOBIG));
    if (!cache_) return std::unexpected(Error::database("connection is closed", SQLITE_MISUSE));
    auto& cache = *cache_;
    if (auto it = cache.index.find(sql); it != cache.index.end()) {
        auto slot = it->second;
        cache.index.erase(it);
        cache.lent.splice(cache.lent.begin(), cache.free, slot);
        return Statement(cache_, slot);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!stmt) return std::unexpected(Error::database("empty statement", SQLITE_MISUSE));
    cache.lent.push_front(detail::CachedStatement{std::string(sql), stmt});
    return Statement(cache_, cache.lent.begin());
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
    if (!cache_) return;
    cache_->capacity = capacity;
    cache_->evict_to(capacity);
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->free.size() : 0; }

std::expected<void, Error> Connection::execute_script(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errstr(rc);
        int code = sqlite3_extended_errcode(db_);
        sqlite3_free(msg);
        return std::unexpected(detail::database_error(db_, std::move(text), code));
    }
    return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Error Connection::last_error() const { return error_of(db_, SQLITE_ERROR); }

}  // namespace tavlo::store
