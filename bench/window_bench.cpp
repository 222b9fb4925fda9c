// The window: from building the application to the first paint of its main
// window's page, and the round trip of a "main" command (get_device) and a
// "task" command (firewall_status) from that page through the command
// channel. Prints the median and p99 of each. Needs a display: run it under
// apps/desktop/shell/window/run-with-display.
//
//   tavlo_window_bench [starts] [calls]      (default 20 and 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tavlo/app/embedded.hpp"
#include "web/window_driver.hpp"

namespace {

using namespace tavlo::app;
using tavlo::bench::window_bench::WindowApp;
using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-28s n=%-5zu median %8.3f ms   p99 %8.3f ms   worst %8.3f ms\n", what, ms.size(), at(0.5), at(0.99),
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;

    std::vector<double> first_paint;
    std::vector<double> main_trip;
    std::vector<double> task_trip;
    try {
        WindowApp w("tavlo-window-bench");
        auto& gtk = w.gtk();
        for (int run = 0; run < starts; ++run) {
            const auto t0 = Clock::now();
            const int code = w.run([&](shell::App&) {
                while (gtk.loads("main") < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
                // Two frames after the load: the page has been painted.
                (void)gtk.evaluate("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;").get();
                first_paint.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (run != 0) return;
                // Timed inside the page, from the call to its settled promise
                // (WebKit rounds performance.now() to whole milliseconds).
                const std::string body = "const out = {main: [], task: []};"
                                         "for (let i = 0; i < " + std::to_string(calls) + "; ++i) {"
                                         "  let t = performance.now(); await tavlo.invoke('get_device'); out.main.push(performance.now() - t);"
                                         "  t = performance.now(); await tavlo.invoke('firewall_status'); out.task.push(performance.now() - t);"
                                         "} return out;";
                const auto times = nlohmann::json::parse(gtk.evaluate("main", body).get());
                main_trip = times["main"].get<std::vector<double>>();
                task_trip = times["task"].get<std::vector<double>>();
            });
            if (code != 0) return code;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavlo_window_bench: %s\n", e.what());
        return 1;
    }
    std::printf("start to first paint: the first start (a new web process), then every start\n");
    report("first start to first paint", {first_paint.front()});
    report("start to first paint", first_paint);
    report("main command round trip", main_trip);
    report("task command round trip", task_trip);
    return 0;
}
