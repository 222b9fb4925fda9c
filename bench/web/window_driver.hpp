#pragma once
// What the benches of the real window share: the application started as
// main() starts it, a driver that runs scripts in a window's page, the page's
// call to the hub, and the memory of a process.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app_window.hpp"
#include "tavlo/app/app.hpp"

namespace tavlo::bench::window_bench {

using nlohmann::json;
using namespace std::chrono_literals;

// The "Pss:" line of a process's smaps_rollup, in KiB (0 when it is gone).
inline long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string key; in >> key;) {
        if (key == "Pss:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

inline std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The application with its real window, on a data folder of its own that
// goes with it; no log on the terminal and nothing advertised on the network.
class WindowApp {
public:
    explicit WindowApp(const std::string& name)
        : name_(name), dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
        options_.data_dir = dir_;
        options_.log_to_stdout = false;
        options_.hub.advertise = false;
        auto gtk = app::window::GtkShell::create(app::window::app_options(options_));
        if (!gtk) throw std::runtime_error(gtk.error());
        gtk_ = *gtk;
        options_.backend = gtk_;
    }
    WindowApp(const WindowApp&) = delete;
    WindowApp& operator=(const WindowApp&) = delete;
    ~WindowApp() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    app::window::GtkShell& gtk() { return *gtk_; }

    // One start of the application: it runs on this thread while `drive`
    // runs on one of its own, and it exits when `drive` returns, with 0, or
    // with 1 when `drive` threw (said on stderr). Gives that code.
    int run(const std::function<void(app::shell::App&)>& drive) {
        auto built = app::build(options_);
        if (!built) throw std::runtime_error(built.error());
        auto& app = **built;
        int code = 0;
        std::thread driver([&] {
            try {
                drive(app);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", name_.c_str(), e.what());
                code = 1;
            }
            app.exit(code);
        });
        (void)app.run(app::on_event);
        driver.join();
        built->reset();
        return code;
    }

private:
    std::string name_;
    std::filesystem::path dir_;
    app::Options options_;
    std::shared_ptr<app::window::GtkShell> gtk_;
};

class Driver {
public:
    explicit Driver(app::window::GtkShell& gtk) : gtk_(gtk) {}

    json eval(const std::string& label, const std::string& body) {
        const std::string text = gtk_.evaluate(label, body).get();
        if (text.starts_with("!")) throw std::runtime_error(label + ": " + text);
        return json::parse(text);
    }
    void wait_until(const std::string& label, const std::string& expression, int tries = 1200,
                    std::chrono::milliseconds pause = 50ms) {
        for (int i = 0; i < tries; ++i) {
            if (gtk_.loads(label) >= 1 && gtk_.evaluate(label, "return Boolean(" + expression + ");").get() == "true") return;
            std::this_thread::sleep_for(pause);
        }
        throw std::runtime_error(label + ": waited in vain for " + expression);
    }
    // Loads the page again and waits for it.
    void reload(const std::string& label, const std::string& before) {
        const int loads = gtk_.loads(label);
        eval(label, before + "setTimeout(() => location.reload(), 0); return null;");
        while (gtk_.loads(label) <= loads) std::this_thread::sleep_for(20ms);
    }

private:
    app::window::GtkShell& gtk_;
};

// The page's helpers: a call to the hub with the window's endpoint, as the interface makes it.
inline constexpr const char* kHub = R"(
  let e = null;
  for (let i = 0; i < 300 && !e; i++) {
    try { e = await tavlo.invoke('get_hub_endpoint'); } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
  const call = async (method, path, body, session) => {
    const headers = { authorization: 'Bearer ' + e.token, 'content-type': 'application/json' };
    if (method === 'POST') headers['idempotency-key'] = crypto.randomUUID();
    if (session) headers['x-staff-session'] = session;
    const r = await fetch(e.url + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await r.text();
    if (!r.ok) throw new Error(method + ' ' + path + ': ' + r.status + ' ' + text);
    return text ? JSON.parse(text) : null;
  };
)";

}  // namespace tavlo::bench::window_bench
