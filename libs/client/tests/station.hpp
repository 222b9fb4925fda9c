/*
 * Starts a proxy in the constructor and stops it in the destructor, so a test has a live one for
 * as long as the object exists. Two threads drive the io_context and a one-thread pool is given
 * for blocking work. The test and the browse callback share the hub list under a mutex, so the
 * answer can change while the proxy runs.
 */
#pragma once

// The station in the proxy's tests: a proxy on its own threads, with a
// browse that answers what the test says.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub_fixture.hpp"
#include "tavlo/client/proxy.hpp"

namespace tavlo::client::testing {

class Station {
public:
    Station(std::string hub_id, link::Endpoint address, std::string fingerprint, std::string device_token,
            proxy::Limits limits = {})
        : work_(boost::asio::make_work_guard(io_)) {
        // The work guard keeps run() from returning before any handler is queued.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        // The browse's return value is copied before the lock is released; an empty list still
        // counts as success.
        proxy::Runtime rt{.io = io_.get_executor(), .blocking = pool_.get_executor(), .discover = [this](auto) {
                              ++browses;
                              std::lock_guard lock(mutex_);
                              return std::expected<std::vector<discover::FoundHub>, std::string>(found_);
                          },
                          .limits = limits};
        auto started = proxy::start({.hub_id = std::move(hub_id), .address = address,
                                     .fingerprint = std::move(fingerprint), .device_token = std::move(device_token)},
                                    std::move(rt));
        if (!started) throw std::runtime_error(started.error().message());
        running_.emplace(std::move(*started));
    }
    ~Station() {
        running_->stop();
        work_.reset();
        // Makes run() return even with handlers still queued; dropping the guard alone would wait
        // for them.
        io_.stop();
        for (auto& t : threads_) t.join();
        // Joined before the members are destroyed, so no pool task outlives mutex_ or found_.
        pool_.join();
    }

    proxy::RunningProxy& running() { return *running_; }
    hub::testing::Client client() { return hub::testing::Client(running_->local_addr); }
    hub::testing::Headers auth() const { return {{"authorization", "Bearer " + running_->token}}; }
    void set_found(std::vector<discover::FoundHub> hubs) {
        std::lock_guard lock(mutex_);
        found_ = std::move(hubs);
    }

    std::atomic<int> browses{0};

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::thread_pool pool_{1};
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<discover::FoundHub> found_;
    std::optional<proxy::RunningProxy> running_;
};

}  // namespace tavlo::client::testing
