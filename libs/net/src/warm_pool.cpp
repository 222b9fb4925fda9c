#include "tavlo/net/warm_pool.hpp"

namespace tavlo::net {

WarmPool::WarmPool(std::size_t threads) {
    for (std::size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) threads_.emplace_back([this] { run(); });
}

WarmPool::~WarmPool() { join(); }

void WarmPool::post(std::move_only_function<void()> work) {
    std::lock_guard lk(mu_);
    if (idle_.empty()) {
        queue_.push_back(std::move(work));
        return;
    }
    Idle* warm = idle_.back();
    idle_.pop_back();
    warm->work = std::move(work);
    // Under the lock: the woken thread may end with the pool once it sees its work.
    warm->cv.notify_one();
}

void WarmPool::run() {
    Idle self;
    std::unique_lock lk(mu_);
    for (;;) {
        std::move_only_function<void()> work = std::move(self.work);
        self.work = nullptr;
        if (!work && !queue_.empty()) {
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        if (work) {
            lk.unlock();
            work();
            lk.lock();
            continue;
        }
        if (stop_) return;
        idle_.push_back(&self);
        self.cv.wait(lk, [&] { return self.work || stop_; });
        // Woken for the end: no longer one that post may hand work to.
        if (!self.work) std::erase(idle_, &self);
    }
}

void WarmPool::join() {
    {
        std::lock_guard lk(mu_);
        if (threads_.empty()) return;
        stop_ = true;
        for (Idle* idle : idle_) idle->cv.notify_one();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace tavlo::net
