#pragma once

// Stepping through the rows of a prepared statement.

#include <expected>
#include <optional>
#include <utility>

#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"

namespace tavlo::store::detail {

// Calls f(statement) for every row; the first step failure ends it.
template <class F>
std::expected<void, Error> each_row(Statement& st, F&& f) {
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        f(st);
    }
}

// Runs f on the first row, if there is one.
template <class F>
auto first_row(Statement& st, F&& f) -> std::expected<std::optional<decltype(f(st))>, Error> {
    auto more = st.step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    return std::optional<decltype(f(st))>(f(st));
}

}  // namespace tavlo::store::detail
