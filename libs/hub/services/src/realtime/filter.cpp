/*
 * Decides, for one subscriber, whether an event is passed on and in which form. Without a table
 * device the shared frame goes out unchanged; a table device gets reduced frames, and only for
 * itself, the menu and its own table.
 */
#include <algorithm>

#include "tavlo/hub/blocking.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/hub/realtime.hpp"
#include "tavlo/store/floor.hpp"

namespace tavlo::hub::realtime {

namespace {

// The table standing with that row; none for no row, a null column or a
// failed read (the event is then held back, and said so).
std::optional<std::string> table_of(store::Connection& conn, store::floor::AtTable what, const std::string& id) {
    auto at = store::floor::table_of(store::Db(conn), what, id);
    if (!at) {
        error::report("realtime filter: ", "table look-up failed, event held back: " + at.error().to_string());
        return std::nullopt;
    }
    return *at;
}

}  // namespace

// A null frame means the event is held back. An empty topic list lets every topic through.
Frame Filter::decide(const Wire& w) {
    if (!topics_.empty() && std::find(topics_.begin(), topics_.end(), w.topic) == topics_.end()) return nullptr;
    if (!table_) return w.frame;

    auto conn = store_.pool().acquire();
    if (!conn) {
        error::report("realtime filter: ", "no connection, event held back: " + conn.error().to_string());
        return nullptr;
    }
    // Built only once an event has passed, so held back events cost no reduced frame.
    auto reduced = [&] { return std::make_shared<const std::string>(reduced_frame(w)); };

    if (w.entity == "device") {
        if (w.entity_id != table_->device_id) return nullptr;
        // Follows the tablet to the table it now stands at.
        table_->table_id = table_of(**conn, store::floor::AtTable::device, table_->device_id);
        return reduced();
    }
    if (w.topic == "menu") return reduced();
    // A tablet standing at no table gets no order or service request, since there is nothing to
    // match against.
    if (!table_->table_id) return nullptr;
    std::optional<std::string> at;
    if (w.entity == "order") {
        at = table_of(**conn, store::floor::AtTable::order, w.entity_id);
    } else if (w.entity == "service_request") {
        at = table_of(**conn, store::floor::AtTable::service_request, w.entity_id);
    } else {
        return nullptr;
    }
    if (at && *at == *table_->table_id) return reduced();
    return nullptr;
}

// The lambda borrows this and w, so both must outlive the await. decide() may change
// table_->table_id, so calls on one filter must follow one another.
asio::awaitable<Frame> Filter::view(const Wire& w, asio::thread_pool& blocking) {
    if (!reads_store()) co_return decide(w);
    auto decide_here = [this, &w] { return decide(w); };
    co_return co_await run_blocking(blocking, decide_here);
}

}  // namespace tavlo::hub::realtime
