#pragma once

// The plugins' diagnostic lines ("plugin ...", "tavlo online: ..."): single
// lines straight to standard error, outside the logging facade, so that they
// never reach the log file.

#include <functional>
#include <string>
#include <string_view>

namespace tavlo::plugins::log {

// Writes the text and a line feed to standard error in one write, so that
// lines of different threads never interleave.
void line(std::string_view text);

// While alive, lines go to the sink instead of standard error (tests).
class ScopedCapture {
public:
    explicit ScopedCapture(std::function<void(std::string_view)> sink);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
};

}  // namespace tavlo::plugins::log
