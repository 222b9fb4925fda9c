/*
 * Keeps in Shared how the dealings with the service stand and copies that out on request. The
 * writers and health() meet under health_mutex, so the API state, its time and its problem text in
 * a copy belong together.
 */
#include "tavlo_online/health.hpp"

#include "tavlo/core/id.hpp"

namespace tavlo::plugins::tavlo_online {

using core::plugin::ApiState;

void api_answered(Shared& shared, const Error* failure) {
    const ApiState now = failure ? ApiState::failing : ApiState::ok;
    std::lock_guard lock(shared.health_mutex);
    // The time moves only when the state changes: failures at 1000 and 2000 ms leave api_since at
    // 1000, while the problem text below follows the latest failure.
    if (shared.api != now) {
        shared.api = now;
        shared.api_since = core::id::now_ms();
    }
    if (!failure) {
        shared.api_problem.reset();
    } else if (failure->kind() == Error::Kind::not_connected) {
        shared.api_problem = "the service no longer accepts this hub's link";
    } else {
        shared.api_problem = failure->to_string();
    }
}

void refused(Shared& shared, std::optional<std::string> order_id, std::string code, std::string message) {
    std::lock_guard lock(shared.health_mutex);
    shared.refused.push_front({core::id::now_ms(), std::move(order_id), std::move(code), std::move(message)});
    while (shared.refused.size() > kMaxRefused) shared.refused.pop_back();
}

core::plugin::PluginHealth health(Shared& shared) {
    core::plugin::PluginHealth out;
    out.channel = shared.online.load();
    {
        // Released before health_mutex is taken, so the two locks are not held together here. A
        // time of 0 leaves the field empty.
        std::lock_guard lock(shared.retry_mutex);
        if (shared.waiting_since_ms != 0) out.waiting_since = shared.waiting_since_ms;
    }
    std::lock_guard lock(shared.health_mutex);
    out.api = shared.api;
    if (shared.api_since != 0) out.api_since = shared.api_since;
    out.api_problem = shared.api_problem;
    out.unsent_while_unlinked = shared.unsent_while_unlinked;
    out.refused.assign(shared.refused.begin(), shared.refused.end());
    return out;
}

}  // namespace tavlo::plugins::tavlo_online
