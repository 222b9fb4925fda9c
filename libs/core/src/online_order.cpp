/*
 * Checks the reason given for rejecting an online order and converts orders and their lines from
 * and to JSON. write_lines and read_lines are counterparts, so stored text must keep to the shape
 * of OnlineLine. Malformed input comes back as a ReadError value.
 */
#include "tavlo/core/online_order.hpp"

namespace tavlo::core::online_order {

std::expected<RejectOnlineOrder, validation::ValidationErrors> RejectOnlineOrder::validate(RejectOnlineOrder in) {
    validation::ValidationErrors errors;
    in.reason = errors.text("reason", in.reason, json::max_length_of<&RejectOnlineOrder::reason>);
    return std::move(errors).finish(std::move(in));
}

std::expected<IncomingOrder, json::ReadError> read_incoming(const nlohmann::json& order) {
    return json::from_value<IncomingOrder>(order);
}

std::string write_lines(const std::vector<OnlineLine>& lines) { return json::write_json(lines); }

std::expected<std::vector<OnlineLine>, json::ReadError> read_lines(std::string_view text) {
    return json::read_json<std::vector<OnlineLine>>(text);
}

}  // namespace tavlo::core::online_order
