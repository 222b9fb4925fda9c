#include "tavlo/store/store.hpp"

#include "tavlo/store/backup.hpp"
#include "tavlo/store/migrations.hpp"
#include "tavlo/store/stations.hpp"
#include "try.hpp"

namespace tavlo::store {

// The pooled connection rolls back an open transaction before anyone else
// may use it.
Transaction::~Transaction() = default;

std::expected<void, Error> Transaction::commit() {
    if (!conn_) return std::unexpected(Error::database("transaction already finished"));
    TAVLO_TRY_VOID((*conn_)->execute("COMMIT"));
    conn_.reset();
    return {};
}

std::expected<Pool, Error> Store::connect(ConnectOptions connect, std::size_t max_connections, PoolOptions options) {
    connect.foreign_keys = true;
    connect.busy_timeout = std::chrono::seconds(5);
    options.max_connections = max_connections;
    return Pool::connect(connect, options);
}

std::expected<Store, Error> Store::open(const std::filesystem::path& path, const PoolOptions& options) {
    TAVLO_TRY_VOID(backup::apply_pending_restore(path));

    ConnectOptions connect;
    connect.filename = path;
    connect.create_if_missing = true;
    connect.journal_mode = "WAL";
    connect.synchronous = "NORMAL";
    TAVLO_TRY(auto pool, Store::connect(connect, 4, options));

    {
        TAVLO_TRY(auto conn, pool.acquire());
        TAVLO_TRY_VOID(migrations::run(*conn));
    }
    Store store(path, std::move(pool));
    // One transaction: a failure part-way leaves the file as it was, and the
    // next start tries again.
    TAVLO_TRY(auto tx, store.begin());
    TAVLO_TRY_VOID(stations::upgrade(tx));
    TAVLO_TRY_VOID(tx.commit());
    return store;
}

std::expected<Transaction, Error> Store::begin() const {
    TAVLO_TRY(auto conn, pool_.acquire());
    TAVLO_TRY_VOID(conn->execute("BEGIN IMMEDIATE"));
    return Transaction(std::move(conn));
}

}  // namespace tavlo::store
