// The realtime tests' WebSocket client over plain TCP, compiled once for
// every test that uses it.

#include "realtime_ws_client.ipp"

namespace tavlo::hub::testing {

template class BasicWsClient<tcp::socket>;

WsClient::WsClient(const tcp::endpoint& at) {
    ws_.next_layer().connect(at);
    handshake();
}

}  // namespace tavlo::hub::testing
