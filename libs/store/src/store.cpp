#include "tavlo/store/store.hpp"

#include "tavlo/store/backup.hpp"
#include "tavlo/store/migrations.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::store {

// The pooled connection rolls back an open transaction before anyone else
// may use it.
Transaction::~Transaction() = default;

std::expected<void, Error> Transaction::commit() {
    if (!conn_) return std::unexpected(Error::database("transaction already finished"));
    if (auto r = (*conn_)->execute("COMMIT"); !r) return std::unexpected(r.error());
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
    if (auto r = backup::apply_pending_restore(path); !r) return std::unexpected(r.error());

    ConnectOptions connect;
    connect.filename = path;
    connect.create_if_missing = true;
    connect.journal_mode = "WAL";
    connect.synchronous = "NORMAL";
    auto pool = Store::connect(connect, 4, options);
    if (!pool) return std::unexpected(pool.error());

    {
        auto conn = pool->acquire();
        if (!conn) return std::unexpected(conn.error());
        if (auto r = migrations::run(**conn); !r) return std::unexpected(r.error());
    }
    Store store(path, std::move(*pool));
    // One transaction: a failure part-way leaves the file as it was, and the
    // next start tries again.
    auto tx = store.begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = stations::upgrade(*tx); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return store;
}

std::expected<Transaction, Error> Store::begin() const {
    auto conn = pool_.acquire();
    if (!conn) return std::unexpected(conn.error());
    if (auto r = (*conn)->execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(std::move(*conn));
}

}  // namespace tavlo::store
