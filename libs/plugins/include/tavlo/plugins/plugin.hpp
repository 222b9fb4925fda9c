#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavlo/core/plugin.hpp"
#include "tavlo/plugins/ctx.hpp"
#include "tavlo/plugins/error.hpp"
#include "tavlo/store/events.hpp"

namespace tavlo::plugins {

template <class T>
using Result = asio::awaitable<std::expected<T, Error>>;

// A plugin built into the hub. Created once, shared through pointers, never
// changed through this interface, and safe to call from several tasks at
// once (the loop and any number of request handlers). Every operation but
// id() is a coroutine that the caller owns and awaits; arguments are taken
// by value so that the computation owns everything it uses.
class Plugin {
public:
    virtual ~Plugin() = default;

    // The same static text on every call; the key of the plugin's rows.
    virtual std::string_view id() const = 0;

    // Success means handled: the loop then saves the event's seq as the
    // plugin's cursor. An error offers the same event again on the next pass.
    // Events may be seen twice.
    virtual Result<void> on_event(Ctx ctx, store::events::Event event) const = 0;

    // Periodic work; an error is reported and the next tick comes as usual.
    virtual Result<void> tick(Ctx ctx) const = 0;

    // The operations below are called only by the hub's plugin routes. A
    // plugin that does not offer one answers Error::unsupported().
    virtual Result<core::plugin::PluginStatus> status(Ctx ctx) const;
    virtual Result<core::plugin::PendingConnect> connect(Ctx ctx) const;
    virtual Result<void> cancel_connect(Ctx ctx) const;
    virtual Result<void> disconnect(Ctx ctx) const;
    // Called after every request that switched the plugin off, once that is
    // committed; the plugin ends its background work there.
    virtual Result<void> stop(Ctx ctx) const;
};

using PluginPtr = std::shared_ptr<const Plugin>;

}  // namespace tavlo::plugins
