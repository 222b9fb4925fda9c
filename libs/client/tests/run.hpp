#pragma once

// Runs one coroutine of the link to its end on an io_context of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace tavlo::client::testing {

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a, std::optional<T>& out) {
    out.emplace(co_await std::move(a));
}

template <class T>
T run(boost::asio::awaitable<T> a) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, store_into(std::move(a), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
}

}  // namespace tavlo::client::testing
