#pragma once

// The one place where the station link reports what went wrong with a
// connection: a single warning line per failure. Connections that end the
// usual ways are not failures and leave no line.

#include <boost/system/error_code.hpp>

#include <string_view>

namespace tavlo::client::detail {

// The peer closed or reset, we closed, or a TLS peer left without
// close_notify: how connections end, not a failure.
bool ordinary_end(const boost::system::error_code& ec);

// One warning line: "station link: WHERE: WHY", control characters escaped.
void report(std::string_view where, std::string_view why);

// `report` unless `ec` is an ordinary end.
void report_end(std::string_view where, const boost::system::error_code& ec);

}  // namespace tavlo::client::detail
