/*
 * Keeps the set of open connections so that shutdown can close them and wait until they are gone.
 * add hands out a Ticket whose reset removes the entry again, and removing the last one wakes
 * wait_empty. The map holds weak references, so being listed keeps no connection alive.
 */
#include "tavlo/hub/connections.hpp"

#include <vector>

namespace tavlo::hub {

Connections::Ticket& Connections::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = other.owner_;
        id_ = other.id_;
        other.owner_ = nullptr;
    }
    return *this;
}

void Connections::Ticket::reset() {
    if (owner_) owner_->remove(id_);
    owner_ = nullptr;
}

Connections::Ticket Connections::add(const std::shared_ptr<Entry>& entry) {
    bool closing = false;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = next_++;
        entries_.emplace(id, entry);
        closing = closing_;
    }
    // closing_ was read under the same lock as the insert, so an entry that came too late for the
    // list in close_idle_all is closed here instead.
    if (closing) entry->close_idle();
    return Ticket(this, id);
}

void Connections::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    if (entries_.empty()) empty_.notify_all();
}

void Connections::close_idle_all() {
    std::vector<std::shared_ptr<Entry>> live;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& [id, weak] : entries_) {
            if (auto e = weak.lock()) live.push_back(std::move(e));
        }
    }
    // Called without the lock: an entry that drops its ticket while closing comes back through
    // remove, which takes mutex_.
    for (auto& e : live) e->close_idle();
}

void Connections::close_all() {
    std::vector<std::shared_ptr<Entry>> live;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& [id, weak] : entries_) {
            if (auto e = weak.lock()) live.push_back(std::move(e));
        }
    }
    for (auto& e : live) e->close_now();
}

bool Connections::wait_empty(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return empty_.wait_for(lock, timeout, [&] { return entries_.empty(); });
}

std::size_t Connections::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace tavlo::hub
