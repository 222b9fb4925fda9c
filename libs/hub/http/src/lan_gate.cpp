/*
 * Caps open connections and running handshakes, in total and per peer address. admit counts a
 * connection in and returns a Slot; the Slot gives its handshake share back once that is done and
 * the rest when destroyed, so it must live as long as the connection. The counts change only under
 * mutex_.
 */
#include "tavlo/hub/lan_gate.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cassert>

namespace tavlo::hub::detail {

namespace {

// A flood is this many connections at once; once it has ebbed to a quarter,
// the allocator hands the memory it left behind back to the system (glibc
// keeps freed memory of its arenas otherwise).
constexpr std::size_t kFlood = 64;

void give_memory_back() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

std::shared_ptr<LanGate::Slot> LanGate::admit(const boost::asio::ip::address& peer) {
    {
        std::lock_guard lock(mutex_);
        // This creates an entry for a new peer, so a refusal has to erase it again or refused
        // addresses would pile up.
        Count& count = peers_[peer];
        if (open_ >= caps_.total || handshakes_ >= caps_.handshakes || count.open >= caps_.per_peer ||
            count.handshakes >= caps_.handshakes_per_peer) {
            if (count.open == 0) peers_.erase(peer);
            return nullptr;
        }
        ++open_;
        ++handshakes_;
        ++count.open;
        ++count.handshakes;
        if (open_ > peak_) peak_ = open_;
    }
    return std::make_shared<Slot>(shared_from_this(), peer);
}

std::size_t LanGate::open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void LanGate::handshake_done(const boost::asio::ip::address& peer) {
    std::lock_guard lock(mutex_);
    assert(handshakes_ > 0);
    --handshakes_;
    --peers_[peer].handshakes;
}

void LanGate::release(const boost::asio::ip::address& peer, bool handshaking) {
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        assert(open_ > 0);
        --open_;
        auto it = peers_.find(peer);
        assert(it != peers_.end());
        if (handshaking) {
            --handshakes_;
            --it->second.handshakes;
        }
        if (--it->second.open == 0) peers_.erase(it);
        // After a peak of 100 this fires at 25 open. Lowering the peak keeps it from firing again
        // until 64 are open at once.
        if (peak_ >= kFlood && open_ <= peak_ / 4) {
            peak_ = open_;
            trim = true;
        }
    }
    if (trim) give_memory_back();
}

LanGate::Slot::~Slot() { gate_->release(peer_, handshaking_); }

void LanGate::Slot::handshake_done() {
    // A second call must not lower the counts twice. The cleared flag also tells release that no
    // handshake share is left to return.
    if (!handshaking_) return;
    handshaking_ = false;
    gate_->handshake_done(peer_);
}

}  // namespace tavlo::hub::detail
