#include "tavlo/hub/state.hpp"

namespace tavlo::hub {

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint,
                                    plugins::Registry plugins) {
    // Built in place (the attempt table holds a mutex); the members not
    // named start empty.
    auto inner = std::make_shared<Inner>(std::move(token), std::move(store), std::move(fingerprint),
                                         std::uint16_t{0});
    inner->plugins = std::move(plugins);
    return AppState(std::move(inner));
}

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint) {
    return with_fingerprint(std::move(store), std::move(token), std::move(fingerprint),
                            plugins::Registry(std::vector<plugins::PluginPtr>{}, plugins::Runtime{}));
}

}  // namespace tavlo::hub
