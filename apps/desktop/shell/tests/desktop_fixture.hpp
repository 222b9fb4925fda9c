#pragma once

// The desktop application in tests: built as the executable builds it, on a
// data directory of the test's own, with the LAN listener on 127.0.0.1 and
// no mDNS. Its event loop runs on a thread of the test, which plays the
// shell's main thread; commands go in through the command channel.
//
//   Desktop d(dir.path());
//   auto r = d.call("get_device");
//   EXPECT_EQ(r.json, R"({"role":"unset"})");

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tavlo/app/app.hpp"
#include "tavlo/app/hub.hpp"
#include "tavlo/app/shell.hpp"

namespace tavlo::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Never the machine's network: no hub is ever found.
inline hub::Settings quiet_settings() {
    hub::Settings s;
    s.lan = hub::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    s.advertise = false;
    s.discover = [](std::chrono::milliseconds) {
        return std::expected<std::vector<client::discover::FoundHub>, std::string>(
            std::vector<client::discover::FoundHub>{});
    };
    s.browse_time = 10ms;
    return s;
}

class Desktop {
public:
    explicit Desktop(const fs::path& dir, hub::Settings settings = quiet_settings()) {
        Options o;
        o.data_dir = dir;
        o.hub = std::move(settings);
        o.log_to_stdout = false;
        auto built = build(o);
        if (!built) throw std::runtime_error("cannot build the application: " + built.error());
        app_ = std::move(*built);
        loop_ = std::thread([this] {
            outcome_ = app_->run(on_event);
            outcome_set_ = true;
        });
        // The main window and the setup are in place once the loop turns.
        std::promise<void> turned;
        auto f = turned.get_future();
        app_->post_main([&turned] { turned.set_value(); });
        f.wait();
    }
    ~Desktop() {
        if (loop_.joinable()) {
            app_->exit(0);
            loop_.join();
        }
    }

    shell::App& app() { return *app_; }
    hub::HubState& state() {
        for (int i = 0; i < 500 && !app_->state<hub::HubState>(); ++i) std::this_thread::sleep_for(2ms);
        return *app_->state<hub::HubState>();
    }

    std::future<shell::Reply> call_async(std::string command, nlohmann::json args = nlohmann::json::object(),
                                         std::string window = "main") {
        return app_->call(std::move(command), std::move(args), std::move(window));
    }
    // Waits for the answer; a call that does not settle in time fails the test.
    shell::Reply call(std::string command, nlohmann::json args = nlohmann::json::object(),
                      std::string window = "main") {
        auto f = call_async(std::move(command), std::move(args), std::move(window));
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer in time";
            return {false, "\"timeout\""};
        }
        return f.get();
    }
    nlohmann::json value(std::string command, nlohmann::json args = nlohmann::json::object()) {
        auto r = call(command, std::move(args));
        EXPECT_TRUE(r.ok) << command << ": " << r.json;
        return nlohmann::json::parse(r.json);
    }

    // Waits for the event loop to end by itself.
    std::optional<shell::RunOutcome> wait_exit(std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) {
                loop_.join();
                return outcome_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Asks for the exit and waits for it.
    shell::RunOutcome stop() {
        app_->exit(0);
        loop_.join();
        return outcome_;
    }

private:
    bool done() const { return outcome_set_.load(); }

    std::unique_ptr<shell::App> app_;
    shell::RunOutcome outcome_{};
    std::atomic<bool> outcome_set_{false};
    std::thread loop_;
};

// Whether the call was answered (a reply that is never given leaves the
// future broken once the application is gone).
inline bool answered(std::future<shell::Reply>& f) {
    if (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
    try {
        f.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string log_text(const fs::path& dir) { return read_file(dir / "logs" / "tavlo.log"); }

}  // namespace tavlo::app::testing
