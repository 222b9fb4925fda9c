#pragma once

// Runs one coroutine to its end on a real io_context, for tests.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavlo::devices::test {

// Runs until no work is left, or, with `stop_when_done`, until op has ended (detached tasks that
// op started then stay pending).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op, bool stop_when_done = false) {
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
        if (stop_when_done) io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace tavlo::devices::test
