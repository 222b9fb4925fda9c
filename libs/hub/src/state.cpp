#include "tavlo/hub/state.hpp"

namespace tavlo::hub {

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint) {
    // Built in place (the attempt table holds a mutex); the members not
    // named start empty.
    auto inner = std::make_shared<Inner>(std::move(token), std::move(store), std::move(fingerprint),
                                         std::uint16_t{0});
    return AppState(std::move(inner));
}

}  // namespace tavlo::hub
