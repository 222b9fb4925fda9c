#pragma once

// Lock rules written on the declarations, checked by clang's
// -Wthread-safety (the clang check of .ci/run); nothing under other
// compilers. Mutex is the capability the rules name: std::mutex is none.

#include <mutex>

#if defined(__clang__)
#define TAVLO_CAPABILITY(x) __attribute__((capability(x)))
#define TAVLO_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define TAVLO_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define TAVLO_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define TAVLO_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define TAVLO_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define TAVLO_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#else
#define TAVLO_CAPABILITY(x)
#define TAVLO_SCOPED_CAPABILITY
#define TAVLO_GUARDED_BY(x)
#define TAVLO_REQUIRES(...)
#define TAVLO_EXCLUDES(...)
#define TAVLO_ACQUIRE(...)
#define TAVLO_RELEASE(...)
#endif

namespace tavlo::store::detail {

class TAVLO_CAPABILITY("mutex") Mutex {
public:
    void lock() TAVLO_ACQUIRE() { mu_.lock(); }
    void unlock() TAVLO_RELEASE() { mu_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds a Mutex for its scope. A condition variable waits through native();
// the analysis takes the mutex as held throughout, as the waiter sees it.
class TAVLO_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) TAVLO_ACQUIRE(m) : lk_(m.mu_) {}
    ~MutexLock() TAVLO_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    std::unique_lock<std::mutex>& native() { return lk_; }

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace tavlo::store::detail
