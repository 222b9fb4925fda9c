/*
 * Prints the kitchen tickets for items just sent on an order. The store is read on the blocking
 * pool, then the coroutine hands the jobs to the printers. Failures end in the error report; the
 * caller gets none of them back.
 */
#include "tavlo/hub/printing_sent.hpp"

#include <expected>
#include <optional>

#include "tavlo/hub/error.hpp"
#include "tavlo/hub/printing.hpp"
#include "tavlo/store/orders.hpp"

namespace tavlo::hub::printing {

namespace {

// The order as committed and its tickets, read in one transaction that
// writes nothing.
std::expected<std::vector<Job>, std::string> build(const store::Store& store, const std::string& order_id,
                                                   const std::vector<std::string>& sent_ids) {
    // A missing order is no store error, so it leaves the snapshot through this flag, with an
    // empty list as a placeholder. Without the flag it would look like an order with nothing to
    // print.
    bool gone = false;
    auto jobs = store::Db(store).snapshot([&](store::Connection& c) -> std::expected<std::vector<Job>, store::Error> {
        store::Db db(c);
        auto order = store::orders::get(db, order_id);
        if (!order) return std::unexpected(order.error());
        if (!*order) {
            gone = true;
            return std::vector<Job>{};
        }
        return kitchen_jobs(db, **order, sent_ids);
    });
    if (!jobs) return std::unexpected(jobs.error().to_string());
    if (gone) return std::unexpected(std::string("the order is gone"));
    return std::move(*jobs);
}

}  // namespace

boost::asio::awaitable<void> print_sent(store::Store store, boost::asio::any_io_executor blocking, std::string order_id,
                                        std::vector<std::string> sent_item_ids) {
    // order_id is copied, not moved, because the reports below still name it.
    auto read = [store, order_id, ids = std::move(sent_item_ids)] { return build(store, order_id, ids); };
    auto jobs = co_await plugins::run_blocking(blocking, std::move(read));
    if (!jobs) {
        error::report("kitchen tickets of order " + order_id + ": ", jobs.error());
        co_return;
    }
    if (jobs->empty()) co_return;
    for (const auto& f : co_await run(std::move(*jobs)))
        error::report("kitchen ticket of order " + order_id + ": ", f.printer_name + " didn't print: " + f.message);
}

plugins::Runtime::PrintSent sent_printer(store::Store store, boost::asio::any_io_executor blocking) {
    // Each call copies the store and executor into print_sent's by-value parameters, so a running
    // print doesn't depend on this closure staying alive.
    return [store = std::move(store), blocking = std::move(blocking)](std::string order_id,
                                                                      std::vector<std::string> ids) {
        return print_sent(store, blocking, std::move(order_id), std::move(ids));
    };
}

}  // namespace tavlo::hub::printing
