#pragma once

// The application with its real windows, on the one GTK shell of this test
// process. The shell's scheme carries the interface and, under test/, the
// pages that only this executable has. A test's steps run on a thread of
// their own while the main loop turns on the test's main thread:
//
//   WindowApp w(dir.path());
//   w.run([&](WindowApp& w) {
//       w.show_test_page("main");
//       EXPECT_EQ(w.invoke("main", "get_device")["value"]["role"], "unset");
//   });

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.hpp"
#include "app_window.hpp"
#include "tavlo/app/app.hpp"
#include "tavlo/app/embedded.hpp"

namespace tavlo::app::embedded {
Files test_files();
}

namespace tavlo::app::testing {

using namespace std::chrono_literals;

// What the shell handed to the desktop.
struct Handed {
    std::mutex mutex;
    std::vector<shell::Notice> notices;
};

inline Handed& handed() {
    static Handed h;
    return h;
}

inline std::shared_ptr<window::GtkShell> gtk() {
    static std::shared_ptr<window::GtkShell> shell = [] {
        static std::vector<embedded::File> files;
        for (const auto& f : embedded::test_files()) files.push_back(f);
        for (const auto& f : embedded::interface_files()) files.push_back(f);
        auto options = window::app_options(Options{});
        options.files = files;
        options.notify = [](const shell::Notice& n) {
            std::lock_guard lock(handed().mutex);
            handed().notices.push_back(n);
        };
        auto made = window::GtkShell::create(std::move(options));
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }();
    return shell;
}

class WindowApp {
public:
    explicit WindowApp(const fs::path& dir, hub::Settings settings = quiet_settings()) {
        Options o;
        o.data_dir = dir;
        o.hub = std::move(settings);
        o.log_to_stdout = false;
        o.backend = gtk();
        auto built = build(o);
        if (!built) throw std::runtime_error(built.error());
        app_ = std::move(*built);
    }

    shell::App& app() { return *app_; }
    window::GtkShell& shell() { return *gtk(); }

    // Runs the application until it exits, with `steps` on a thread; the
    // application is asked to exit when they are done.
    shell::RunOutcome run(std::function<void(WindowApp&)> steps) {
        std::thread driver([&] {
            steps(*this);
            app_->exit(0);
        });
        const auto outcome = app_->run(on_event);
        driver.join();
        return outcome;
    }

    // Waits until the window's page has loaded `count` times.
    bool wait_loaded(const std::string& label, int count = 1, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (shell().loads(label) >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The JSON result of an async function body run in the window's page.
    nlohmann::json eval(const std::string& label, const std::string& body) {
        auto f = shell().evaluate(label, body);
        if (f.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the page did not answer: " << body;
            return nullptr;
        }
        const std::string text = f.get();
        if (text.starts_with("!")) {
            ADD_FAILURE() << "the page failed: " << text << " in " << body;
            return nullptr;
        }
        return nlohmann::json::parse(text);
    }

    // A desktop command from the page: {"ok": settled, "value": answer or rejection}.
    nlohmann::json invoke(const std::string& label, const std::string& name,
                          const nlohmann::json& args = nlohmann::json::object()) {
        return eval(label, "return await settle(window.tavlo.invoke(" + nlohmann::json(name).dump() + ", " +
                               args.dump() + "));");
    }

    // Waits until `expression` is true in the window's page.
    bool wait_until(const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = shell().evaluate(label, "return Boolean(" + expression + ");").get();
            if (text == "true") return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Puts the test page in the window and waits for it.
    void show_test_page(const std::string& label) {
        const int before = shell().loads(label);
        eval(label, "location.href = 'tavlo://app/test/index.html'; return null;");
        ASSERT_TRUE(wait_loaded(label, before + 1)) << label;
    }

private:
    std::unique_ptr<shell::App> app_;
};

}  // namespace tavlo::app::testing
