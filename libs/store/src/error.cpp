/*
 * Turns a store error into text for messages, into a structured form for debugging, or into its
 * underlying cause. Each does so by visiting the variant with one lambda per alternative and no
 * catch-all, so a new kind of error needs a case in all three.
 */
#include "tavlo/store/error.hpp"

#include <fmt/format.h>

#include "tavlo/core/overload.hpp"

namespace tavlo::store {

using core::Overload;

// Only a JSON error is composed here; the others return their message as stored. A migration
// error's database cause is not appended, so a caller that wants it must ask source().
std::string Error::to_string() const {
    return std::visit(Overload{
                          [](const DatabaseError& e) { return e.message; },
                          [](const MigrationError& e) { return e.message; },
                          [](const IoError& e) { return e.message; },
                          [](const JsonError& e) { return fmt::format("invalid JSON in {}: {}", e.context, e.source); },
                          [](const ClosedError& e) { return e.message; },
                          [](const DamagedError& e) { return e.message; },
                      },
                      value_);
}

// The {:?} format quotes and escapes strings, so a message with line breaks or quotes stays on one
// line and its end is clear. Doubled braces print as single ones: a closed error with message gone
// gives Closed { message: "gone" }.
std::string Error::debug_string() const {
    return std::visit(
        Overload{
            [](const DatabaseError& e) { return fmt::format("Database {{ message: {:?}, code: {} }}", e.message, e.code); },
            [](const MigrationError& e) {
                // The source is optional and is printed nested, with its own code, only when there
                // is one.
                return e.source ? fmt::format("Migration {{ message: {:?}, source: Database {{ message: {:?}, code: {} }} }}",
                                              e.message, e.source->message, e.source->code)
                                : fmt::format("Migration {{ message: {:?} }}", e.message);
            },
            [](const IoError& e) { return fmt::format("Io {{ message: {:?}, code: {} }}", e.message, e.code.value()); },
            [](const JsonError& e) { return fmt::format("Json {{ context: {:?}, source: {:?} }}", e.context, e.source); },
            [](const ClosedError& e) { return fmt::format("Closed {{ message: {:?} }}", e.message); },
            [](const DamagedError& e) { return fmt::format("Damaged {{ message: {:?} }}", e.message); },
        },
        value_);
}

// Goes one level down and returns text, not another Error. Nothing is returned for kinds that
// carry no cause.
std::optional<std::string> Error::source() const {
    return std::visit(Overload{
                          [](const DatabaseError&) -> std::optional<std::string> { return std::nullopt; },
                          [](const MigrationError& e) -> std::optional<std::string> {
                              if (e.source) return e.source->message;
                              return std::nullopt;
                          },
                          [](const IoError& e) -> std::optional<std::string> {
                              // A zero code means no system error lies behind this one; its
                              // message would otherwise read like a success.
                              if (e.code) return e.code.message();
                              return std::nullopt;
                          },
                          [](const JsonError& e) -> std::optional<std::string> { return e.source; },
                          [](const ClosedError&) -> std::optional<std::string> { return std::nullopt; },
                          [](const DamagedError&) -> std::optional<std::string> { return std::nullopt; },
                      },
                      value_);
}

}  // namespace tavlo::store
