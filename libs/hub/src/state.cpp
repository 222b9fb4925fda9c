#include "tavlo/hub/state.hpp"

namespace tavlo::hub {

AppState AppState::with_fingerprint(store::Store store, std::string token, std::optional<std::string> fingerprint) {
    auto inner = std::make_shared<Inner>(Inner{
        .token = std::move(token),
        .store = std::move(store),
        .fingerprint = std::move(fingerprint),
        .lan_port = 0,
    });
    return AppState(std::move(inner));
}

}  // namespace tavlo::hub
