#pragma once

// The store's early return: a step that fails ends the function with its
// error, so that a function reads as its steps.
//
//   TAVLO_TRY(auto order, read_order(db, id));   // binds the value
//   TAVLO_TRY_VOID(append_event(conn, ...));     // for Result<void>

#include <expected>
#include <utility>

#define TAVLO_TRY_CAT_(a, b) a##b
#define TAVLO_TRY_CAT(a, b) TAVLO_TRY_CAT_(a, b)

#define TAVLO_TRY_(tmp, decl, expr)                                    \
    auto tmp = (expr);                                                 \
    if (!tmp) return std::unexpected(std::move(tmp).error());          \
    decl = std::move(*tmp)

#define TAVLO_TRY(decl, expr) TAVLO_TRY_(TAVLO_TRY_CAT(tavlo_try_, __LINE__), decl, expr)

#define TAVLO_TRY_VOID(expr)                                                  \
    do {                                                                      \
        if (auto tavlo_try_v_ = (expr); !tavlo_try_v_)                        \
            return std::unexpected(std::move(tavlo_try_v_).error());          \
    } while (false)
