/*
 * Turns an Error into its display text, chosen by kind.
 */
#include "tavlo/plugins/error.hpp"

namespace tavlo::plugins {

std::string Error::to_string() const {
    switch (kind_) {
        case Kind::store:
            // Only the constructor that fills store_ sets Kind::store, so the optional holds a
            // value here.
            return store_->to_string();
        case Kind::unsupported:
            return "not supported by this plugin";
        case Kind::not_connected:
            return "not connected";
        case Kind::cloud:
            return "cloud: " + message_;
        case Kind::other:
            return message_;
    }
    return message_;
}

}  // namespace tavlo::plugins
