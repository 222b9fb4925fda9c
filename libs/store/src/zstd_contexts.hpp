#pragma once

// The store's zstd contexts (event bodies, kept answers).

#include <zstd.h>

#include <memory>

namespace tavlo::store::detail {

struct ZstdContexts {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c{ZSTD_createCCtx(), &ZSTD_freeCCtx};
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> d{ZSTD_createDCtx(), &ZSTD_freeDCtx};
};

// One pair per thread, kept: a connection is used by one thread at a time,
// and a kept context saves its allocation on every row.
inline ZstdContexts& zstd_contexts() {
    thread_local ZstdContexts ctx;
    return ctx;
}

}  // namespace tavlo::store::detail
