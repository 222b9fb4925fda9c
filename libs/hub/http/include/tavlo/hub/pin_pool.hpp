#pragma once

// The pool of the Argon2 work (PIN checks, new PINs' hashes), apart from the
// blocking pool: a sign-in never queues behind store work, nor store work
// behind a burst of sign-ins.

#include <type_traits>
#include <utility>

#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/http.hpp"
#include "tavlo/hub/request.hpp"

namespace tavlo::hub::staff_auth {

// f() on the hub's PIN pool; no coroutine of its own (see Request::blocking).
// The pool is the hub's, not the process's: the hub joins it before its
// runtime goes, so no check can finish into a runtime that is gone.
template <class F>
Task<std::invoke_result_t<F&>> on_pin_pool(const Request& rq, F f) {
    return run_blocking(rq.pin_pool(), std::move(f));
}

}  // namespace tavlo::hub::staff_auth
