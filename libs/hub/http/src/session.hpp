#pragma once

// The HTTP session of both listeners (session.cpp): it owns the connection's
// stream and buffer and runs read head -> route -> (body on demand) -> write
// in a loop on the connection's strand, with the deadlines of ServerLimits.

#include <memory>
#include <optional>

#include "tavlo/hub/listener.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::hub::detail {

// Starts the session of one accepted connection (a TLS one after its
// handshake). `hold` is kept while the connection lives, an upgrade included.
void start_session(net::AnyStream stream, const SessionEnv& env, Listener listener, std::optional<Peer> peer,
                   std::shared_ptr<void> hold = nullptr);

}  // namespace tavlo::hub::detail
