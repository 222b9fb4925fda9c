#pragma once

// How many connections the network listener holds: in all, in their TLS
// handshake, and from one peer address. A connection over a cap is closed
// as soon as it is accepted, so that no device on the network can take the
// descriptors the local listener, the database and the printers need.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace tavlo::hub::detail {

class LanGate : public std::enable_shared_from_this<LanGate> {
public:
    struct Caps {
        std::size_t total = 0;
        std::size_t handshakes = 0;
        std::size_t per_peer = 0;
        std::size_t handshakes_per_peer = 0;
    };

    // One admitted connection; it counts until it is dropped.
    class Slot {
    public:
        Slot(std::shared_ptr<LanGate> gate, boost::asio::ip::address peer) : gate_(std::move(gate)), peer_(peer) {}
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // The handshake is over, whichever way.
        void handshake_done();

    private:
        std::shared_ptr<LanGate> gate_;
        boost::asio::ip::address peer_;
        bool handshaking_ = true;
    };

    explicit LanGate(Caps caps) : caps_(caps) {}

    // A slot for a new connection from `peer`, in its handshake; none when a cap is reached.
    std::shared_ptr<Slot> admit(const boost::asio::ip::address& peer);

    std::size_t open() const;

private:
    struct Count {
        std::size_t open = 0;
        std::size_t handshakes = 0;
    };
    void handshake_done(const boost::asio::ip::address& peer);
    void release(const boost::asio::ip::address& peer, bool handshaking);

    Caps caps_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;
    std::size_t handshakes_ = 0;
    std::size_t peak_ = 0;  // most connections open since memory was last given back
    std::map<boost::asio::ip::address, Count> peers_;
};

}  // namespace tavlo::hub::detail
