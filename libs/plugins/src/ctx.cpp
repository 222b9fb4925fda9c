/*
 * Gives a plugin its private stored values. Each operation packs copies of the plugin's id and its
 * arguments into a callable, which blocking() runs on the blocking pool against the store. Writes
 * run inside a store transaction, the read does not, and a store failure comes back as an Error of
 * the store kind.
 */
#include "tavlo/plugins/ctx.hpp"

#include "tavlo/store/plugins.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::plugins {

namespace {

std::expected<void, Error> plugin_error(std::expected<void, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return {};
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, Error>> Ctx::kv_get(std::string key) const {
    // The job owns its id and key, so it holds no reference to this Ctx or to the coroutine while
    // another thread runs it.
    std::string id(plugin_);
    auto read = [id, key](const store::Store& store) -> std::expected<std::optional<std::string>, Error> {
        auto r = store::plugins::kv_get(store::Db(store), id, key);
        if (!r) return std::unexpected(Error(r.error()));
        return std::move(*r);
    };
    co_return co_await blocking(std::move(read));
}

asio::awaitable<std::expected<void, Error>> Ctx::kv_set(std::string key, std::string value) const {
    std::string id(plugin_);
    auto write = [id, key, value](const store::Store& store) {
        return plugin_error(
            store::transact(store, [&](store::Tx tx) { return store::plugins::kv_set(tx, id, key, value); }));
    };
    co_return co_await blocking(std::move(write));
}

asio::awaitable<std::expected<void, Error>> Ctx::kv_delete(std::string key) const {
    std::string id(plugin_);
    auto write = [id, key](const store::Store& store) {
        return plugin_error(
            store::transact(store, [&](store::Tx tx) { return store::plugins::kv_delete(tx, id, key); }));
    };
    co_return co_await blocking(std::move(write));
}

}  // namespace tavlo::plugins
