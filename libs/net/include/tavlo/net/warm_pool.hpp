#pragma once

// Threads that take work, the one that went idle last first: while work
// comes one piece at a time, one thread does it all and stays warm (its
// caches, its core) while the others sleep; under more work they all run.
// A pool whose idle threads wait on one condition wakes a cold one each
// time, which cost a single client about a tenth of its writes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavlo::net {

class WarmPool {
public:
    explicit WarmPool(std::size_t threads);
    ~WarmPool();
    WarmPool(const WarmPool&) = delete;
    WarmPool& operator=(const WarmPool&) = delete;

    void post(std::move_only_function<void()> work);
    // Runs the work already posted (and what that posts), then ends the threads.
    void join();

private:
    struct Idle {
        std::condition_variable cv;
        std::move_only_function<void()> work;
    };
    void run();

    std::mutex mu_;
    std::deque<std::move_only_function<void()>> queue_;
    std::vector<Idle*> idle_;  // the last one went idle last
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavlo::net
