/*
 * Stands in for the network side of the advertiser by keeping its calls in memory. The factory
 * from fake_registrar hands out FakeRegistrar objects that write into one shared FakeRegistry,
 * which the test can still read after the advertiser has gone. The records change under a mutex
 * and are read as copies, since the calls may come from another thread than the test's.
 */
#pragma once

// A registrar that records what the advertiser asks of it, for tests that
// must not send anything onto a network.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavlo/hub/mdns.hpp"

namespace tavlo::hub::testing {

struct FakeRegistry {
    // Settings of the fake, set by the test before use.
    bool create_fails = false;
    // While this is empty it equals no name, so nothing is refused.
    std::optional<std::string> refuse_name;  // a registration with this TXT name is refused
    bool unregister_answers = true;           // false: the outcome never comes

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex);
        return log;
    }
    std::vector<mdns::ServiceDescription> registrations() const {
        std::lock_guard lock(mutex);
        return registered;
    }
    std::set<std::string> live() const {
        std::lock_guard lock(mutex);
        return on_network;
    }

    mutable std::mutex mutex;
    std::vector<std::string> log;  // "register NAME", "unregister NAME", "shutdown"
    std::vector<mdns::ServiceDescription> registered;
    std::set<std::string> on_network;
    // Promises kept here leave their futures pending. Destroying one would make its future ready
    // with a broken-promise error, which would end the wait under test.
    std::vector<std::promise<std::expected<void, mdns::RegistrarError>>> unanswered;
};

class FakeRegistrar final : public mdns::Registrar {
public:
    explicit FakeRegistrar(std::shared_ptr<FakeRegistry> r) : r_(std::move(r)) {}

    std::expected<void, mdns::RegistrarError> register_service(const mdns::ServiceDescription& s) override {
        std::lock_guard lock(r_->mutex);
        // Logging comes before the refusal check, so refused attempts also show up in calls() and
        // registrations(), but not in live().
        r_->log.push_back("register " + s.fullname());
        r_->registered.push_back(s);
        for (const auto& [key, value] : s.txt) {
            if (key == "name" && r_->refuse_name == value) return std::unexpected(mdns::RegistrarError{"refused"});
        }
        r_->on_network.insert(s.fullname());
        return {};
    }

    std::expected<mdns::UnregisterStatus, mdns::RegistrarError> unregister(const std::string& fullname) override {
        std::lock_guard lock(r_->mutex);
        r_->log.push_back("unregister " + fullname);
        // Erasing a name that is not there does nothing, so withdrawing a refused registration is
        // just logged.
        r_->on_network.erase(fullname);
        std::promise<std::expected<void, mdns::RegistrarError>> p;
        // The future must be taken before the promise is moved away below.
        auto status = p.get_future();
        if (r_->unregister_answers) {
            p.set_value({});
        } else {
            r_->unanswered.push_back(std::move(p));
        }
        return status;
    }

    std::expected<void, mdns::RegistrarError> shutdown() override {
        std::lock_guard lock(r_->mutex);
        r_->log.push_back("shutdown");
        return {};
    }

private:
    std::shared_ptr<FakeRegistry> r_;
};

inline mdns::RegistrarFactory fake_registrar(std::shared_ptr<FakeRegistry> registry) {
    return [registry]() -> std::expected<std::unique_ptr<mdns::Registrar>, mdns::RegistrarError> {
        // The flag is read at each call of the factory, so a test can change it between two
        // starts.
        if (registry->create_fails) return std::unexpected(mdns::RegistrarError{"no multicast here"});
        return std::make_unique<FakeRegistrar>(registry);
    };
}

}  // namespace tavlo::hub::testing
