#include "async.hpp"

namespace tavlo::devices::detail {

asio::thread_pool& blocking_pool() {
    // Never destroyed: a step still running at exit must not be joined from a static destructor.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace tavlo::devices::detail
