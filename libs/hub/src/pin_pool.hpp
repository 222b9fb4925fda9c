#pragma once

// The pool of the Argon2 work (PIN checks, new PINs' hashes), apart from the
// blocking pool: a sign-in never queues behind store work, nor store work
// behind a burst of sign-ins.

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/http.hpp"

namespace tavlo::hub::staff_auth {

asio::thread_pool& pin_pool();

// f() on the PIN pool; no coroutine of its own (see Request::blocking).
template <class F>
Task<std::invoke_result_t<F&>> on_pin_pool(F f) {
    return run_blocking(pin_pool(), std::move(f));
}

}  // namespace tavlo::hub::staff_auth
