#pragma once

// Stepping through the rows of a prepared statement.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "column_reader.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "try.hpp"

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

// What a row decoder (const Statement& -> Result<T>) gives for one row.
template <class F>
using Decoded = typename std::invoke_result_t<F&, const Statement&>::value_type;

// Decodes every row with decode; the first step or decode failure ends it.
template <class F>
Result<std::vector<Decoded<F>>> decode_rows(Statement& st, F&& decode) {
    std::vector<Decoded<F>> out;
    for (;;) {
        TAVLO_TRY(const bool more, st.step());
        if (!more) return out;
        TAVLO_TRY(auto value, decode(std::as_const(st)));
        out.push_back(std::move(value));
    }
}
template <class F>
Result<std::vector<Decoded<F>>> decode_rows(Result<Statement> st, F&& decode) {
    if (!st) return std::unexpected(std::move(st).error());
    return decode_rows(*st, std::forward<F>(decode));
}

// Decodes the first row, if there is one.
template <class F>
Result<std::optional<Decoded<F>>> decode_first(Statement& st, F&& decode) {
    TAVLO_TRY(const bool more, st.step());
    if (!more) return std::nullopt;
    TAVLO_TRY(auto value, decode(std::as_const(st)));
    return std::optional<Decoded<F>>(std::move(value));
}
template <class F>
Result<std::optional<Decoded<F>>> decode_first(Result<Statement> st, F&& decode) {
    if (!st) return std::unexpected(std::move(st).error());
    return decode_first(*st, std::forward<F>(decode));
}

// Decoders of a row's one named column.
inline auto text_of(std::string_view name) {
    return [name](const Statement& st) {
        Columns c(st);
        return c.finish(c.text(name));
    };
}
inline auto opt_text_of(std::string_view name) {
    return [name](const Statement& st) {
        Columns c(st);
        return c.finish(c.opt_text(name));
    };
}
inline auto int64_of(std::string_view name) {
    return [name](const Statement& st) {
        Columns c(st);
        return c.finish(c.int64(name));
    };
}

}  // namespace tavlo::store::detail
