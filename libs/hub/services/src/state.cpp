/*
 * Assembles the shared state behind an AppState and ties presence to the realtime object, so that
 * online checks and revocations reach it. The shorter overload delegates with an empty plugin
 * registry.
 */
#include "tavlo/hub/state_inner.hpp"

#include "tavlo/hub/realtime.hpp"

namespace tavlo::hub {

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint,
                                    plugins::Registry plugins) {
    // Built in place (the attempt table holds a mutex); the members not
    // named start empty.
    auto inner = std::make_shared<Inner>(std::move(token), std::move(store), std::move(fingerprint),
                                         std::uint16_t{0});
    inner->plugins = std::move(plugins);
    auto rt = std::make_shared<realtime::Realtime>();
    // Each callback copies the rt pointer and so keeps the realtime object alive. Capturing inner
    // instead would make it own itself and never be freed.
    inner->presence.connect({.is_online = [rt](std::string_view id) { return rt->is_online(id); },
                             .revoked = [rt](std::string_view id) { rt->revoke(id); }});
    inner->realtime = std::move(rt);
    return AppState(std::move(inner));
}

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint) {
    return with_fingerprint(std::move(store), std::move(token), std::move(fingerprint),
                            plugins::Registry(std::vector<plugins::PluginPtr>{}, plugins::Runtime{}));
}

}  // namespace tavlo::hub
