/*
 * Supplies the answers for operations that a plugin does not override: each default ignores its
 * context and yields Error::unsupported(). Event handling and ticks have no default here, so every
 * concrete plugin must define them.
 */
#include "tavlo/plugins/plugin.hpp"

namespace tavlo::plugins {

Result<core::plugin::PluginStatus> Plugin::status(Ctx) const { co_return std::unexpected(Error::unsupported()); }

Result<core::plugin::PendingConnect> Plugin::connect(Ctx) const { co_return std::unexpected(Error::unsupported()); }

Result<void> Plugin::cancel_connect(Ctx) const { co_return std::unexpected(Error::unsupported()); }

Result<void> Plugin::disconnect(Ctx) const { co_return std::unexpected(Error::unsupported()); }

Result<void> Plugin::stop(Ctx) const { co_return std::unexpected(Error::unsupported()); }

}  // namespace tavlo::plugins
