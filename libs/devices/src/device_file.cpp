#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "async.hpp"
#include "transports.hpp"

namespace tavlo::devices::detail {

namespace {

using transport::Errc;
using transport::Outcome;
using transport::PrintError;
using Clock = std::chrono::steady_clock;

Outcome failed(std::error_code ec) { return std::unexpected(PrintError::unreachable(ec)); }
Outcome failed_errno() { return failed(std::error_code(errno, std::system_category())); }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

Outcome append_to_device(const std::string& path, const transport::Bytes& bytes, Clock::time_point deadline) {
    // An abandoned delivery that only now reaches the pool must not print late.
    if (Clock::now() >= deadline) return std::unexpected(PrintError::timeout());
    // open() stops at a NUL byte and would open another path than the one given.
    if (path.find('\0') != std::string::npos) return failed(std::make_error_code(std::errc::invalid_argument));

    // Never created or truncated; a terminal never becomes ours; non-blocking so that a printer
    // that stops taking bytes cannot hold the thread past the deadline.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return failed_errno();
    // Checked on the opened descriptor, so the path cannot be swapped between check and use:
    // only printer devices are written, never the hub's own files.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed_errno();
    if (!S_ISCHR(st.st_mode)) return failed(make_error_code(Errc::not_a_character_device));

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return failed(make_error_code(Errc::write_zero));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failed_errno();
        const int wait = remaining_ms(deadline);
        if (wait == 0) return std::unexpected(PrintError::timeout());
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, wait) < 0 && errno != EINTR) return failed_errno();
    }
    // Nothing is buffered on our side: the bytes are with the device once written.
    return Outcome{};
}

asio::awaitable<Outcome> deliver_device(std::string path, transport::Bytes bytes, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // A named task, never a temporary inside the co_await (see network.cpp).
    auto task = [file = std::move(path), data = std::move(bytes), deadline] {
        return append_to_device(file, data, deadline);
    };
    auto outcome = co_await offload(blocking_pool(), std::move(task));
    if (!outcome) co_return failed(make_error_code(Errc::background_task_failed));
    co_return std::move(*outcome);
}

asio::awaitable<bool> probe_device(std::string path) {
    auto task = [file = std::move(path)] {
        struct stat st {};
        // Only what send would write to counts as reachable.
        return file.find('\0') == std::string::npos && ::stat(file.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    auto present = co_await offload(blocking_pool(), std::move(task));
    co_return present.value_or(false);
}

}  // namespace tavlo::devices::detail
