// The memory of the real window with the kitchen board open: the PSS of the
// application's process (which runs the hub too) and of each WebKit process
// it started, read from /proc/<pid>/smaps_rollup. Three figures: the main
// window's board alone; with an area window opened from the board's button
// (which shares the main window's page process); and, for comparison, with
// an area window in a page process of its own. Needs a display: run it under
// apps/desktop/shell/window/run-with-display.
//
//   tavlo_board_pss_bench [tickets] [settle seconds]      (default 30 and 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <unistd.h>

#include "window_driver.hpp"
#include "tavlo/app/area_windows.hpp"
#include "tavlo/app/embedded.hpp"

namespace {

using namespace tavlo::app;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tavlo::bench::window_bench;

// This process and the processes it started, from any of its threads.
std::map<pid_t, std::string> processes() {
    std::map<pid_t, std::string> out{{::getpid(), "application (with the hub)"}};
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) out[child] = comm(child);
    }
    return out;
}

void report(const char* what) {
    std::printf("%s\n", what);
    long total = 0;
    for (const auto& [pid, name] : processes()) {
        const long kib = pss_kib(pid);
        total += kib;
        std::printf("  %-28s pid %-7d PSS %8.1f MiB\n", name.c_str(), pid, kib / 1024.0);
    }
    std::printf("  %-40s PSS %8.1f MiB\n", "total", total / 1024.0);
}
}  // namespace

int main(int argc, char** argv) {
    const int tickets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const auto settle = std::chrono::seconds(argc > 2 ? std::max(0, std::atoi(argv[2])) : 5);
    try {
        WindowApp w("tavlo-board-pss");
        auto* gtk = &w.gtk();
        return w.run([&](shell::App& app) {
            Driver d(*gtk);
            d.wait_until("main", "window.tavlo");
            // The machine becomes the hub; a restaurant with one dish and open tickets; the owner signed in.
            // The page is served again once the hub's port is known (its policy names it).
            const int served = gtk->loads("main");
            d.eval("main", "tavlo.invoke('become_hub'); return null;");
            while (gtk->loads("main") <= served) std::this_thread::sleep_for(20ms);
            d.wait_until("main", "window.tavlo");
            const json owner = d.eval("main", std::string(kHub) + R"(
              for (let i = 0; i < 100; i++) { try { await call('GET', '/setup'); break; } catch { await new Promise(r => setTimeout(r, 100)); } }
              await call('POST', '/setup', { restaurantName: 'La Esquina', currency: 'MXN', timezone: 'America/Mexico_City', locale: 'es',
                taxInclusive: true, taxRates: [{ name: 'IVA', rateBp: 1600, isDefault: true }], ownerName: 'Ana Torres', ownerPin: '1234' });
              const me = (await call('GET', '/staff/directory')).find((p) => p.name === 'Ana Torres');
              const s = await call('POST', '/sessions', { staffId: me.id, pin: '1234' });
              const as = s.token;
              const category = (await call('POST', '/categories', { name: 'Platos', color: '#c0392b' }, as)).id;
              const dish = (await call('POST', '/products/page', { name: 'Hamburguesa', categoryId: category, pricesCents: [1200],
                sizes: [{ name: 'Normal' }], groups: [], lines: [] }, as)).product.id;
              for (let i = 0; i < )" + std::to_string(tickets) + R"(; i++) {
                const order = await call('POST', '/orders', { type: 'takeout', customer: { name: 'Cliente ' + (i + 1) },
                  lines: [{ productId: dish, quantity: 1 + (i % 3), notes: i % 4 ? null : 'Sin sal' }] }, as);
                await call('POST', '/orders/' + order.id + '/send', {}, as);
              }
              return { token: s.token, expiresAt: s.expiresAt, staff: s.staff, permissions: [] };)");
            const std::string kept = json(owner.dump()).dump();
            const std::string keep = "sessionStorage.setItem('tavlo.session', " + kept + ");"
                                     "localStorage.setItem('tavlo.autoLockMinutes', '0');";
            const std::string shown = "document.querySelectorAll('article.kt').length === " + std::to_string(tickets);
            const int before = gtk->loads("main");
            d.eval("main", keep + "location.hash = '#/kitchen'; setTimeout(() => location.reload(), 0); return null;");
            while (gtk->loads("main") <= before) std::this_thread::sleep_for(20ms);
            d.wait_until("main", shown);
            std::this_thread::sleep_for(settle);
            report(("the board of " + std::to_string(tickets) + " tickets in the main window").c_str());

            // The board's own button: a screen session, the handoff and an area window of every work area.
            const std::string area = area_windows::label_for(std::nullopt);
            d.eval("main", "[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Abrir en su propia ventana')).click(); return null;");
            d.wait_until(area, shown);
            std::this_thread::sleep_for(settle);
            report("and an area window, opened from the board (one page process)");

            gtk->close(area);
            while (gtk->loads(area) >= 0) std::this_thread::sleep_for(20ms);
            std::promise<std::string> made;
            app.post_main([&] {
                auto win = app.create_window({.label = area, .page = area_windows::kPage, .query = "station=all",
                                              .title = "tavlo · Todas las áreas", .inner = area_windows::kInnerSize,
                                              .min_inner = area_windows::kMinInnerSize, .related = ""});
                made.set_value(win ? "" : win.error());
            });
            if (const auto error = made.get_future().get(); !error.empty()) throw std::runtime_error(error);
            d.wait_until(area, "window.tavlo");
            const int first = gtk->loads(area);
            d.eval(area, keep + "setTimeout(() => location.reload(), 0); return null;");
            while (gtk->loads(area) <= first) std::this_thread::sleep_for(20ms);
            d.wait_until(area, shown);
            std::this_thread::sleep_for(settle);
            report("and an area window in a page process of its own (for comparison)");
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavlo_board_pss_bench: %s\n", e.what());
        return 1;
    }
}
