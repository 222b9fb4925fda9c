#pragma once
// The hub benches' signed-in staff member (the store's benches have no tokens).

#include <string>

#include "bench_seed.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/net/token.hpp"
#include "tavlo/store/staff.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::bench {

// A sign-in of the seed's staff member for 12 hours: its token.
inline std::string staff_session(const store::Store& db) {
    std::string token = net::generate_token();
    ok(store::transact(db,
                       [&](store::Tx tx) {
                           return store::staff::create_session(tx, "bench-staff", net::hash_token(token),
                                                               core::id::now_ms() + 12 * 3600 * 1000);
                       }),
       "session");
    return token;
}

}  // namespace tavlo::bench
