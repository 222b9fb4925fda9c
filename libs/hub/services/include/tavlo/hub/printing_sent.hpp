#pragma once

// Kitchen tickets of sends that a plugin made on its own (a scheduled
// online pre-order reaching its kitchen time).

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavlo/plugins/task.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::hub::printing {

// Builds the kitchen jobs of the order's sent lines from one fresh snapshot
// (on the blocking pool) and runs them. Failures are written on standard
// error; nothing is returned.
boost::asio::awaitable<void> print_sent(store::Store store, boost::asio::any_io_executor blocking, std::string order_id,
                                        std::vector<std::string> sent_item_ids);

// The plugins' hook bound to the hub's store and blocking pool.
plugins::Runtime::PrintSent sent_printer(store::Store store, boost::asio::any_io_executor blocking);

}  // namespace tavlo::hub::printing
