// The real window as a register and a kitchen display of one hub: the main
// window holds the register, a kitchen area window (a page process of its
// own, as a kitchen station has) the board. Three figures:
//  - send -> ticket drawn: from the register page's send call to the new
//    ticket drawn on the board (two frames after it is in the page), split
//    into the hub's answer to the send, the wait until the board asks for
//    itself again, that request, and the board's work to the frame;
//  - tap -> line drawn: a click put into the web view on a dish tile to the
//    line drawn in the cart, split into the way to the page's click event and
//    the page's work to the frame;
//  - the memory (PSS) of each page process over the orders, every one of
//    them taken off the board once drawn, so the open orders stay flat.
// Times are wall-clock milliseconds on both sides (WebKit rounds the page's
// clock to whole milliseconds). Needs a display: run it under
// apps/desktop/shell/window/run-with-display.
//
//   tavlo_station_window_bench [orders] [taps]      (default 300 and 150)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "window_driver.hpp"
#include "tavlo/app/area_windows.hpp"
#include "tavlo/app/embedded.hpp"

namespace {

using namespace tavlo::app;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace tavlo::bench::window_bench;

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    std::printf("%-44s n=%-4zu median %7.1f ms   p90 %7.1f ms   worst %7.1f ms\n", what, ms.size(), at(0.5), at(0.9),
                ms.back());
}

// The page processes this process started, in the order of their ids (the
// main window's first).
std::vector<pid_t> page_processes() {
    std::vector<pid_t> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) {
            if (comm(child).starts_with("WebKitWebProces")) out.push_back(child);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The page's call to the hub, and its clock.
const std::string kHubTimed = std::string(kHub) + "  const now = () => performance.timeOrigin + performance.now();\n";

// Watches the page for `count()` to reach `window.__w.want`: when it does and
// when the frame after it is drawn. Kitchen board requests are timed too.
const char* const kWatch = R"(
  const now = () => performance.timeOrigin + performance.now();
  if (!window.__w) {
    window.__w = { want: Infinity, seen: null, drawn: null, asked: [], answered: [], events: [] };
    const w = window.__w;
    const inner = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const board = /\/kitchen(\?|$)/.test(String(input));
      if (board) w.asked.push(now());
      const r = await inner(input, init);
      if (board) w.answered.push(now());
      return r;
    };
    document.addEventListener('click', () => w.events.push(now()), true);
    new MutationObserver(() => {
      if (w.seen !== null || w.count() < w.want) return;
      w.seen = now();
      requestAnimationFrame(() => requestAnimationFrame(() => { w.drawn = now(); }));
    }).observe(document, { subtree: true, childList: true, characterData: true });
  }
)";

const char* const kCartCount =
    "window.__w.count = () => [...document.querySelectorAll('.sv-lines .sv-qty')]"
    ".reduce((n, q) => n + parseInt(q.textContent || '0', 10), 0);";
const char* const kBoardCount = "window.__w.count = () => document.querySelectorAll('article.kt').length;";
const char* const kDrawn =
    "const w = window.__w; return w.drawn === null ? null : "
    "{ seen: w.seen, drawn: w.drawn, asked: w.asked, answered: w.answered, events: w.events };";
const char* const kArm = "const w = window.__w; w.seen = null; w.drawn = null; w.asked = []; w.answered = []; w.events = [];";

}  // namespace

int main(int argc, char** argv) {
    const int orders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const int taps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
    try {
        WindowApp w("tavlo-station-window");
        auto* gtk = &w.gtk();
        return w.run([&](shell::App& app) {
            Driver d(*gtk);
            const std::string kitchen = area_windows::label_for(std::nullopt);
            d.wait_until("main", "window.tavlo");
            // The machine becomes the hub (its page is served again under the policy naming its port).
            const int served = gtk->loads("main");
            d.eval("main", "tavlo.invoke('become_hub'); return null;");
            while (gtk->loads("main") <= served) std::this_thread::sleep_for(20ms);
            d.wait_until("main", "window.tavlo");
            // A New York restaurant with three drinks, an open shift, the owner signed in.
            const json owner = d.eval("main", kHubTimed + R"(
              for (let i = 0; i < 100; i++) { try { await call('GET', '/setup'); break; } catch { await new Promise(r => setTimeout(r, 100)); } }
              await call('POST', '/setup', { restaurantName: 'Corner Diner', currency: 'USD', timezone: 'America/New_York', locale: 'en',
                taxInclusive: false, taxRates: [{ name: 'Sales tax', rateBp: 800, isDefault: true }], ownerName: 'Ann Lee', ownerPin: '1234' });
              const me = (await call('GET', '/staff/directory')).find((p) => p.name === 'Ann Lee');
              const s = await call('POST', '/sessions', { staffId: me.id, pin: '1234' });
              await call('POST', '/shifts', { openingFloatCents: 10000 }, s.token);
              const cat = (await call('POST', '/categories', { name: 'Drinks', color: '#2471a3' }, s.token)).id;
              const ids = [];
              for (const [i, name] of ['Water', 'Beer', 'Wine'].entries())
                ids.push((await call('POST', '/products', { categoryId: cat, name, priceCents: 150 + 100 * i }, s.token)).id);
              window.__products = ids;
              return { token: s.token, expiresAt: s.expiresAt, staff: s.staff, permissions: s.permissions ?? [] };)");
            const std::string keep = "sessionStorage.setItem('tavlo.session', " + json(owner.dump()).dump() +
                                     ");localStorage.setItem('tavlo.autoLockMinutes', '0');";
            const std::string session = json(owner["token"].get<std::string>()).dump();
            // Sends one takeout order from the register page; its times and its lines.
            const std::string send = kHubTimed + "const as = " + session + R"(;
              const products = window.__products;
              const order = await call('POST', '/orders', { type: 'takeout', customer: { name: 'Guest' },
                lines: [{ productId: products[0], quantity: 2, notes: 'No ice' }, { productId: products[1], quantity: 1 }] }, as);
              const sent = now();
              const answer = await call('POST', '/orders/' + order.id + '/send', {}, as);
              return { sent, answered: now(), items: answer.order.items.map((x) => x.id) };)";
            const auto take_off = [&](const json& items) {
                d.eval("main", kHubTimed + "await call('POST', '/kitchen/items', { itemIds: " + items.dump() +
                                   ", status: 'ready' }, " + session + "); return null;");
            };

            // The kitchen's window, in a page process of its own, showing the first ticket.
            const json first = d.eval("main", send);
            std::promise<std::string> made;
            app.post_main([&] {
                auto win = app.create_window({.label = kitchen, .page = area_windows::kPage, .query = "station=all",
                                              .title = "tavlo · Kitchen", .inner = area_windows::kInnerSize,
                                              .min_inner = area_windows::kMinInnerSize, .related = ""});
                made.set_value(win ? "" : win.error());
            });
            if (const auto error = made.get_future().get(); !error.empty()) throw std::runtime_error(error);
            d.wait_until(kitchen, "window.tavlo");
            d.reload(kitchen, keep);
            d.wait_until(kitchen, "document.querySelectorAll('article.kt').length === 1");
            take_off(first["items"]);
            d.wait_until(kitchen, "document.querySelectorAll('article.kt').length === 0");
            d.eval(kitchen, std::string(kWatch) + kBoardCount + "return null;");

            std::vector<double> drawn, answered, to_ask, asked, board;
            std::vector<std::pair<int, std::vector<long>>> memory;
            const auto measure_memory = [&](int done) {
                std::vector<long> kib;
                for (pid_t pid : page_processes()) kib.push_back(pss_kib(pid));
                memory.emplace_back(done, std::move(kib));
            };
            measure_memory(0);
            const int every = std::max(1, orders / 6);
            for (int i = 0; i < orders; ++i) {
                d.eval(kitchen, std::string(kArm) + "w.want = w.count() + 1; return null;");
                const json s = d.eval("main", send);
                json k;
                for (int tries = 0; tries < 2000; ++tries) {
                    k = d.eval(kitchen, kDrawn);
                    if (!k.is_null()) break;
                    std::this_thread::sleep_for(2ms);
                }
                if (k.is_null()) throw std::runtime_error("the ticket was not drawn");
                const double t0 = s["sent"];
                drawn.push_back(k["drawn"].get<double>() - t0);
                answered.push_back(s["answered"].get<double>() - t0);
                // The board's first request after the send, and the one whose answer it drew.
                const auto& ask = k["asked"];
                const auto& got = k["answered"];
                if (!ask.empty() && !got.empty()) {
                    to_ask.push_back(ask.front().get<double>() - s["answered"].get<double>());
                    asked.push_back(got.back().get<double>() - ask.back().get<double>());
                    board.push_back(k["drawn"].get<double>() - got.back().get<double>());
                }
                take_off(s["items"]);
                d.wait_until(kitchen, "window.__w.count() === 0", 1200, 5ms);
                if ((i + 1) % every == 0 || i + 1 == orders) measure_memory(i + 1);
            }

            // The register: a new takeout, dishes tapped three at a time, the lines taken off again.
            d.reload("main", keep + "location.hash = '#/floor';");
            d.wait_until("main", "[...document.querySelectorAll('button')].some((b) => b.textContent.includes('New takeout'))");
            d.eval("main", "[...document.querySelectorAll('button')].find((b) => b.textContent.includes('New takeout')).click(); return null;");
            d.wait_until("main", "document.querySelectorAll('button.sv-tile').length === 3");
            d.eval("main", std::string(kWatch) + kCartCount + "return null;");
            std::vector<double> line, to_event, page;
            for (int i = 0; i < taps; ++i) {
                const int tile = i % 3;
                if (tile == 0) {
                    // Each "One less" the last first, so that none moves under the next.
                    d.eval("main", R"(
                      for (let i = 0; i < 20 && window.__w.count() > 0; i++) {
                        const less = [...document.querySelectorAll('button[aria-label^="One less"]')];
                        if (less.length) less[less.length - 1].click();
                        await new Promise((r) => setTimeout(r, 50));
                      }
                      return null;)");
                    d.wait_until("main", "window.__w.count() === 0");
                }
                const json at = d.eval("main", std::string(kArm) + "w.want = w.count() + 1;"
                                       "const r = document.querySelectorAll('button.sv-tile')[" + std::to_string(tile) + "].getBoundingClientRect();"
                                       "return [r.x + r.width / 2, r.y + r.height / 2];");
                const double t0 = epoch_ms();
                gtk->click("main", at[0].get<double>(), at[1].get<double>());
                json k;
                for (int tries = 0; tries < 2000; ++tries) {
                    k = d.eval("main", kDrawn);
                    if (!k.is_null()) break;
                    std::this_thread::sleep_for(2ms);
                }
                if (k.is_null()) throw std::runtime_error("the tapped line was not drawn");
                line.push_back(k["drawn"].get<double>() - t0);
                if (!k["events"].empty()) {
                    to_event.push_back(k["events"].front().get<double>() - t0);
                    page.push_back(k["drawn"].get<double>() - k["events"].front().get<double>());
                }
            }

            std::printf("send on the register -> ticket drawn in the kitchen window (%d orders)\n", orders);
            report("send -> ticket drawn", drawn);
            report("  send -> the hub's answer", answered);
            report("  the answer -> the board asks for itself", to_ask);
            report("  the board's request", asked);
            report("  its answer -> ticket drawn", board);
            std::printf("tap on a dish tile -> line drawn in the cart (%d taps)\n", taps);
            report("tap -> line drawn", line);
            report("  tap -> the page's click event", to_event);
            report("  click event -> line drawn", page);
            std::printf("page processes' memory (PSS, MiB) by orders sent, each taken off the board once drawn\n");
            for (const auto& [done, kib] : memory) {
                std::printf("  after %4d orders:", done);
                for (std::size_t p = 0; p < kib.size(); ++p) {
                    std::printf("  %s %7.1f", p == 0 ? "register" : p == 1 ? "kitchen" : "other", kib[p] / 1024.0);
                }
                std::printf("\n");
            }
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavlo_station_window_bench: %s\n", e.what());
        return 1;
    }
}
