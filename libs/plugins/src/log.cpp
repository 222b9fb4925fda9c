/*
 * Sends diagnostic lines to standard error or to one process-wide sink, with a single mutex
 * guarding both the sink and the writing.
 */
#include "tavlo/plugins/log.hpp"

#include <cstdio>
#include <mutex>

namespace tavlo::plugins::log {

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> s;
    return s;
}

}  // namespace

void line(std::string_view text) {
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        // Runs with the mutex held, so a sink that calls line() or ends a capture would deadlock.
        sink()(text);
        return;
    }
    std::string out(text);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

ScopedCapture::ScopedCapture(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

ScopedCapture::~ScopedCapture() {
    std::lock_guard lock(sink_mutex());
    sink() = nullptr;
}

}  // namespace tavlo::plugins::log
