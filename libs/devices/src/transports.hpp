#pragma once

// The network and device-file deliveries behind transport::send and transport::probe. They run
// without a limit of their own: send and probe race them against the caller's limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tavlo/devices/transport.hpp"

namespace tavlo::devices::detail {

// How a network printer's host name becomes addresses, on the blocking pool: the system
// resolver, unless a test has put another in its place. It may block for as long as it likes:
// the caller's limit leaves it behind.
using Resolver = std::function<std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>(
    const std::string& host, std::uint16_t port)>;
// An empty resolver puts the system's back.
void set_resolver(Resolver resolver);

// Connects and writes every byte within `limit` (else timeout), then (when `ask_status`) the
// status request, waits up to kStatusLimit for the printer's answer, and half-closes.
boost::asio::awaitable<transport::Outcome> deliver_tcp(std::string host, std::uint16_t port, transport::Bytes bytes,
                                                       bool ask_status, std::chrono::milliseconds limit);
boost::asio::awaitable<bool> probe_tcp(std::string host, std::uint16_t port);
// Connects within `connect_limit`, sends the status request alone and reads the answer.
boost::asio::awaitable<transport::Health> check_tcp(std::string host, std::uint16_t port,
                                                    std::chrono::milliseconds connect_limit);

// Appends the bytes to the character device at path, on the blocking pool. The blocking step
// stops by itself once `limit` has passed, so an abandoned delivery never writes late.
boost::asio::awaitable<transport::Outcome> deliver_device(std::string path, transport::Bytes bytes,
                                                          std::chrono::milliseconds limit);
boost::asio::awaitable<bool> probe_device(std::string path);

// The blocking step itself: opened for appending, never created, never as the controlling
// terminal, and written only when the opened file is a character device.
transport::Outcome append_to_device(const std::string& path, const transport::Bytes& bytes,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace tavlo::devices::detail
