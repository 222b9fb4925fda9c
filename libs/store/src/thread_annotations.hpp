#pragma once

// Lock rules written on the declarations, checked by clang's
// -Wthread-safety; nothing under other compilers.

#if defined(__clang__)
#define TAVLO_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define TAVLO_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define TAVLO_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#else
#define TAVLO_GUARDED_BY(x)
#define TAVLO_REQUIRES(...)
#define TAVLO_EXCLUDES(...)
#endif
