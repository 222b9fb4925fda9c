#pragma once

#include <string>
#include <optional>

#include "tavlo/store/error.hpp"

namespace tavlo::plugins {

// The error of every plugin operation and of the plugin storage. A store
// error converts into it implicitly, as the store's own error.
class Error {
public:
    enum class Kind { store, unsupported, not_connected, cloud, other };

    Error(store::Error e) : kind_(Kind::store), store_(std::move(e)) {}

    static Error unsupported() { return Error(Kind::unsupported, {}); }
    static Error not_connected() { return Error(Kind::not_connected, {}); }
    static Error cloud(std::string message) { return Error(Kind::cloud, std::move(message)); }
    static Error other(std::string message) { return Error(Kind::other, std::move(message)); }

    Kind kind() const { return kind_; }
    // The store error of Kind::store, null for the other kinds.
    const store::Error* store_error() const { return store_ ? &*store_ : nullptr; }
    // The text carried by Kind::cloud and Kind::other, empty for the others.
    const std::string& message() const { return message_; }

    // The display text: the store error's own text, "not supported by this
    // plugin", "not connected", "cloud: " and the message, or the message.
    std::string to_string() const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::optional<store::Error> store_;
    std::string message_;
};

}  // namespace tavlo::plugins
