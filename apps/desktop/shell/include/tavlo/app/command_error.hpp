#pragma once

// The error of a desktop command, as the web interface receives it:
// {"code": ..., "message": ...}.

#include <string>

#include "tavlo/core/json/record.hpp"

namespace tavlo::app::hub {

struct CommandError {
    std::string code;
    std::string message;

    static CommandError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
    bool operator==(const CommandError&) const = default;
};
constexpr auto describe(core::json::Tag<CommandError>) {
    namespace j = core::json;
    return j::record<CommandError>("CommandError", j::field("code", &CommandError::code),
                                   j::field("message", &CommandError::message));
}

}  // namespace tavlo::app::hub

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_APP_COMMAND_ERROR_RECORDS(X) \
    X(tavlo::app::hub::CommandError)
TAVLO_APP_COMMAND_ERROR_RECORDS(TAVLO_JSON_EXTERN)
