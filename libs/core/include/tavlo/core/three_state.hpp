#pragma once

#include <optional>
#include <utility>

namespace tavlo::core {

// A patch field that may be missing (keep the stored value), cleared (set it
// to null) or set to a value.
template <class T>
class ThreeState {
public:
    enum class State { missing, cleared, set };

    ThreeState() = default;
    static ThreeState missing() { return ThreeState(); }
    static ThreeState cleared() {
        ThreeState s;
        s.state_ = State::cleared;
        return s;
    }
    static ThreeState set(T value) {
        ThreeState s;
        s.state_ = State::set;
        s.value_ = std::move(value);
        return s;
    }

    State state() const { return state_; }
    bool is_missing() const { return state_ == State::missing; }
    bool is_cleared() const { return state_ == State::cleared; }
    bool is_set() const { return state_ == State::set; }

    // The value; only when is_set().
    const T& value() const { return *value_; }
    T& value() { return *value_; }

    // Missing gives nullopt; cleared gives an empty optional inside.
    std::optional<std::optional<T>> as_change() const {
        if (is_missing()) return std::nullopt;
        if (is_cleared()) return std::optional<T>{};
        return std::optional<T>{*value_};
    }
    // The new value after applying this to `current`.
    std::optional<T> apply(std::optional<T> current) const {
        if (is_missing()) return current;
        if (is_cleared()) return std::nullopt;
        return *value_;
    }

    bool operator==(const ThreeState&) const = default;

private:
    State state_ = State::missing;
    std::optional<T> value_;
};

}  // namespace tavlo::core
