#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/error.hpp"
#include "tavlo/plugins/task.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::plugins {

// What a plugin operation is given: a copy of the hub's store handle (copies
// share one pool), the plugin's own id and the blocking pool that store work
// runs on. Immutable and cheap to copy; background tasks keep copies.
class Ctx {
public:
    // `plugin` must be static text (the plugin's id()).
    Ctx(store::Store store, std::string_view plugin, asio::any_io_executor blocking)
        : store_(std::move(store)), plugin_(plugin), blocking_(std::move(blocking)) {}

    const store::Store& store() const { return store_; }
    std::string_view plugin() const { return plugin_; }
    const asio::any_io_executor& blocking_executor() const { return blocking_; }

    // Runs f(store) on the blocking pool; the caller resumes on its own
    // executor. f takes at most one pooled connection at a time.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&, const store::Store&>> blocking(F f) const {
        auto call = [store = store_, f = std::move(f)]() mutable { return f(store); };
        return run_blocking(blocking_, std::move(call));
    }

    // The plugin's private values in plugin_kv. A store failure is Error::Store.
    asio::awaitable<std::expected<std::optional<std::string>, Error>> kv_get(std::string key) const;
    // Replaces the value; creates the plugin's row first when it has none.
    asio::awaitable<std::expected<void, Error>> kv_set(std::string key, std::string value) const;
    // A key that isn't there is success.
    asio::awaitable<std::expected<void, Error>> kv_delete(std::string key) const;

private:
    store::Store store_;
    std::string_view plugin_;
    asio::any_io_executor blocking_;
};

}  // namespace tavlo::plugins
