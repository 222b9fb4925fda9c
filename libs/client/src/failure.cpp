/*
 * Filters connection errors through ordinary_end and logs the remaining ones through report, which
 * escapes both of its texts so that a control character from a peer cannot break the line.
 */
#include "failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>

namespace tavlo::client::detail {

namespace {

// What a peer sent may end up in an error's text: keep it on one line.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed, and bytes from 0x80 up would then compare below 0x20. As
        // unsigned values they pass through, which keeps UTF-8 intact, while a newline becomes the
        // four characters \x0a.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool ordinary_end(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    // Timeouts are not in this list, so report_end logs them.
    return !ec || ec == error::eof || ec == error::connection_reset || ec == error::connection_aborted ||
           ec == error::broken_pipe || ec == error::operation_aborted || ec == error::not_connected ||
           ec == error::bad_descriptor || ec == boost::asio::ssl::error::stream_truncated ||
           ec == boost::beast::http::error::end_of_stream || ec == boost::beast::websocket::error::closed;
}

void report(std::string_view where, std::string_view why) {
    spdlog::warn("station link: {}: {}", escaped(where), escaped(why));
}

void report_end(std::string_view where, const boost::system::error_code& ec) {
    if (!ordinary_end(ec)) report(where, ec.message());
}

}  // namespace tavlo::client::detail
