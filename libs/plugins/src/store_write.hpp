#pragma once

#include <expected>

#include "tavlo/store/store.hpp"

namespace tavlo::plugins::detail {

// Runs f(tx) in a transaction of its own and commits it: a plugin's writes
// never share a transaction with anything else. Runs on the blocking pool.
template <class F>
std::expected<void, store::Error> write(const store::Store& store, F&& f) {
    auto tx = store.begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = f(*tx); !r) return std::unexpected(r.error());
    return tx->commit();
}

}  // namespace tavlo::plugins::detail
