#pragma once

namespace tavlo::core {

// One visitor out of several lambdas, for std::visit over an error variant.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tavlo::core
