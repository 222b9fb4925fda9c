#pragma once

// Every open connection of the hub (HTTP sessions of both listeners and the
// sessions that upgraded out of them), so that a shutdown can end them
// instead of waiting for clients that keep them open.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tavlo::hub {

class Connections {
public:
    // A connection as the registry sees it. Both calls may come from any
    // thread; the connection moves them onto its own strand.
    class Entry {
    public:
        virtual ~Entry() = default;
        // Finish the request in hand, if any, then close; close at once when idle.
        virtual void close_idle() = 0;
        // Close now.
        virtual void close_now() = 0;
    };

    // Keeps one connection registered while it lives.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { reset(); }
        void reset();

    private:
        friend class Connections;
        Ticket(Connections* owner, std::uint64_t id) : owner_(owner), id_(id) {}
        Connections* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    // Registers a connection. Once closing has begun, a newcomer is told to
    // close at once.
    Ticket add(const std::shared_ptr<Entry>& entry);

    // Tells every connection to close when idle, and every later one at once.
    void close_idle_all();
    // Closes every connection now.
    void close_all();
    // Waits until no connection is left or the time is up; true when none is left.
    bool wait_empty(std::chrono::steady_clock::duration timeout);
    std::size_t size() const;

private:
    void remove(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable empty_;
    std::map<std::uint64_t, std::weak_ptr<Entry>> entries_;
    std::uint64_t next_ = 1;
    bool closing_ = false;
};

}  // namespace tavlo::hub
