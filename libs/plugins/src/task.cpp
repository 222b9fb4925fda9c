#include "tavlo/plugins/task.hpp"

#include <boost/system/system_error.hpp>

#include "tavlo/plugins/log.hpp"

namespace tavlo::plugins {

namespace detail {

void TaskState::finish(std::exception_ptr error) {
    signal.slot().clear();
    // An abort surfaces as whatever the waits it cut short threw: the
    // operation's own "aborted", a channel's "cancelled", or the "multiple
    // exceptions" of a parallel wait whose every branch was cut.
    if (error && !aborted.load()) {
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) log::line(std::string("plugin task failed: ") + e.what());
        } catch (const std::exception& e) {
            log::line(std::string("plugin task failed: ") + e.what());
        } catch (...) {
            log::line("plugin task failed");
        }
    }
    std::vector<std::move_only_function<void()>> ready;
    {
        std::lock_guard lock(mutex);
        done.store(true);
        ready.swap(waiters);
    }
    for (auto& w : ready) w();
}

void TaskState::when_done(std::move_only_function<void()> f) {
    {
        std::lock_guard lock(mutex);
        if (!done.load()) {
            waiters.push_back(std::move(f));
            return;
        }
    }
    f();
}

}  // namespace detail

void Task::abort() const {
    if (finished()) return;
    asio::post(state_->strand, [state = state_] {
        if (state->done.load()) return;
        state->aborted.store(true);
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace tavlo::plugins
