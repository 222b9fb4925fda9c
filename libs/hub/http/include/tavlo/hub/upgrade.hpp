#pragma once

// A connection that leaves HTTP: an upgrade route (the WebSocket) takes the
// stream, the bytes already read after the request head and the head itself
// from the session, which then ends without writing an answer.

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "tavlo/hub/http.hpp"
#include "tavlo/hub/request.hpp"
#include "tavlo/net/any_stream.hpp"

namespace tavlo::hub {

class Connections;

struct Upgraded {
    net::AnyStream stream;                      // plain TCP, or TLS after its handshake
    boost::beast::flat_buffer buffer;           // bytes read past the request head
    RequestHead request;                        // the upgrade request's head (wire::to_message for the handshake)
    Connections* connections = nullptr;         // register here so that shutdown closes it
    std::shared_ptr<void> hold;                 // kept while the connection lives (its place under the listener's caps)
};

}  // namespace tavlo::hub
