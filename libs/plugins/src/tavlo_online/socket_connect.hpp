#pragma once

// The connection under the push channel, opened apart from the WebSocket
// conversation over it: the TLS handshake and the range connect are heavy
// templates of their own.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "tavlo/net/any_stream.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo_online/socket.hpp"

namespace tavlo::plugins::tavlo_online::socket {

// The target's host resolved and connected within 15 s; with `tls` the
// handshake too, the server proving the host's name (or address) to the
// system's authorities. A failure is `closed` with its text.
asio::awaitable<std::expected<net::AnyStream, Error>> open(const Target& target);

}  // namespace tavlo::plugins::tavlo_online::socket
