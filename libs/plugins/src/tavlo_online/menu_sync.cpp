/*
 * Sends the menu and its product photos to the service, a while after a push is asked for.
 * schedule_menu_push() sets menu_requested and starts a delayed task unless one is unfinished; the
 * task calls sync_menu(), which lets one push run at a time. push() sends the menu document, then
 * new or changed photos, then deletes the photos that the menu no longer has. A failed push sets
 * the request again, so a later sync_menu() still finds work.
 */
#include "tavlo_online/menu_sync.hpp"

#include <array>
#include <map>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/json/record_impl.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/setup.hpp"
#include "tavlo_online/link.hpp"

namespace tavlo::plugins::tavlo_online {

namespace menu_sync {

namespace {

// Names are compared exactly. A new kind of record that changes what document() sends has to be
// added here, or affects_menu() will not count it.
constexpr std::array<std::string_view, 8> kMenuEntities = {"recipe",   "product",  "station",   "category",
                                                           "tax_rate", "location", "inventory", "ingredient"};

using Sent = std::map<std::string, std::int64_t>;

// The remembered photos; anything but an object of integers reads as none.
Sent read_sent(const std::optional<std::string>& text) {
    Sent out;
    if (!text || core::json::nested_deeper_than(*text)) return out;
    // Parsing is told not to throw: broken text gives a discarded value, which is not an object
    // and so reads as none.
    auto v = nlohmann::json::parse(*text, nullptr, false);
    if (!v.is_object()) return out;
    for (const auto& [id, version] : v.items()) {
        // One bad entry drops the whole record: {"a":3,"b":"x"} gives an empty map, and the photos
        // are then sent again.
        if (!version.is_number_integer()) return {};
        out[id] = version.get<std::int64_t>();
    }
    return out;
}

std::string write_sent(const Sent& sent) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [id, version] : sent) o[id] = version;
    return o.dump();
}

template <class T>
std::expected<T, Error> lift(std::expected<T, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return std::move(*r);
}

}  // namespace

bool affects_menu(const store::events::Event& event) {
    for (auto e : kMenuEntities) {
        if (event.entity == e) return true;
    }
    return false;
}

nlohmann::json document(const core::setup::Location& location, const core::menu::Menu& menu) {
    nlohmann::json restaurant = {{"name", location.name},
                                 {"currency", location.currency},
                                 {"currencyDigits", location.currency_digits},
                                 {"timezone", location.timezone},
                                 {"taxInclusive", location.tax_inclusive}};
    return nlohmann::json{{"restaurant", std::move(restaurant)},
                          {"categories", core::json::to_value(menu.categories)},
                          {"products", core::json::to_value(menu.products)},
                          {"taxRates", core::json::to_value(menu.tax_rates)}};
}

// The first failure ends the push. The next one sends the menu document again, but not the photos
// whose versions were already saved.
Result<void> push(cloud::Cloud cloud, Ctx ctx) {
    auto read_location = [](const store::Store& s) { return lift(store::setup::location(store::Db(s))); };
    auto location = co_await ctx.blocking(std::move(read_location));
    if (!location) co_return std::unexpected(location.error());
    if (!*location) co_return std::unexpected(Error::other("the restaurant isn't set up yet"));

    auto read_menu = [](const store::Store& s) -> std::expected<core::menu::Menu, Error> {
        auto conn = s.pool().acquire();
        if (!conn) return std::unexpected(Error(conn.error()));
        return lift(store::menu::menu(store::Db(**conn)));
    };
    auto menu = co_await ctx.blocking(std::move(read_menu));
    if (!menu) co_return std::unexpected(menu.error());

    nlohmann::json doc = document(**location, *menu);
    auto put = co_await cloud.put_menu(std::move(doc));
    if (!put) co_return put;

    auto stored = co_await ctx.kv_get(std::string(kPhotosKey));
    if (!stored) co_return std::unexpected(stored.error());
    Sent sent = read_sent(*stored);
    auto save = [&ctx](const Sent& s) { return ctx.kv_set(std::string(kPhotosKey), write_sent(s)); };

    for (const auto& p : menu->products) {
        if (!p.photo_version) continue;
        // With {"p1":3} remembered, p1 at version 3 is skipped and at version 4 is sent again.
        if (auto it = sent.find(p.id); it != sent.end() && it->second == *p.photo_version) continue;
        auto read_photo = [id = p.id](const store::Store& s) -> std::expected<std::optional<store::menu::Photo>, Error> {
            auto conn = s.pool().acquire();
            if (!conn) return std::unexpected(Error(conn.error()));
            return lift(store::menu::photo(store::Db(**conn), id));
        };
        auto photo = co_await ctx.blocking(std::move(read_photo));
        if (!photo) co_return std::unexpected(photo.error());
        if (!*photo) continue;  // archived or its photo removed since the menu was read
        // Taken from the photo just read, not from the menu, so it matches the bytes. If the menu
        // said 4 and the store now holds 5, then 5 is sent and remembered.
        const std::int64_t version = (*photo)->version;
        std::string bytes((*photo)->data.begin(), (*photo)->data.end());
        auto up = co_await cloud.put_photo(p.id, version, (*photo)->content_type, std::move(bytes));
        if (!up) co_return up;
        sent[p.id] = version;
        // Saved after each upload instead of once at the end, so a failure at the tenth photo
        // keeps the record of the nine before it.
        if (auto r = co_await save(sent); !r) co_return r;
    }

    // Gathered first, because erasing from sent while looping over it would break the loop's
    // iterator.
    std::vector<std::string> stale;
    for (const auto& [id, version] : sent) {
        bool live = false;
        // The product must still have a photo: one that stays in the menu but lost its photo
        // counts as stale too.
        for (const auto& p : menu->products) live = live || (p.id == id && p.photo_version);
        if (!live) stale.push_back(id);
    }
    for (const auto& id : stale) {
        auto gone = co_await cloud.delete_photo(id);
        if (!gone) co_return gone;
        // Forgotten after the service has taken the delete. If that call fails, the id stays in
        // the record and the next push tries again.
        sent.erase(id);
        if (auto r = co_await save(sent); !r) co_return r;
    }
    co_return std::expected<void, Error>{};
}

}  // namespace menu_sync

namespace {

// Requests made during the wait share this one push, since schedule_menu_push() starts no second
// task while this one is unfinished.
asio::awaitable<void> delayed_push(Ctx ctx, std::shared_ptr<Shared> shared) {
    asio::steady_timer timer(co_await asio::this_coro::executor, shared->timing.menu_delay);
    co_await timer.async_wait(asio::use_awaitable);
    auto r = co_await sync_menu(ctx, shared);
    if (!r) log::line("tavlo online: menu sync: " + r.error().to_string());
}

// Clears the push's mark of running however it ends.
struct Pushing {
    std::atomic<bool>& flag;
    ~Pushing() { flag.store(false); }
};

}  // namespace

void schedule_menu_push(const std::shared_ptr<Shared>& shared, const Ctx& ctx) {
    // Set before the task is checked. A task still waiting will find it; if that task has already
    // cleared the flag for its push, the new request stays set for a later sync_menu().
    shared->menu_requested.store(true);
    std::lock_guard lock(shared->menu_mutex);
    if (shared->menu_task && !shared->menu_task->finished()) return;
    shared->menu_task = Task::spawn(shared->runtime.io, [ctx, shared] { return delayed_push(ctx, shared); });
}

Result<void> sync_menu(Ctx ctx, std::shared_ptr<Shared> shared) {
    if (!shared->menu_requested.load()) co_return std::expected<void, Error>{};
    if (shared->menu_pushing.exchange(true)) co_return std::expected<void, Error>{};  // the running push, or the next step
    // Made after the exchange has won, so a call that found a push running returns without
    // clearing that push's mark.
    Pushing pushing{shared->menu_pushing};
    auto linked = co_await link(ctx, shared);
    if (!linked) co_return std::unexpected(linked.error());
    // The request stays set, so it still stands once a link exists.
    if (!*linked) co_return std::expected<void, Error>{};
    // Cleared before push() reads the menu, so a change during the push sets it again. Clearing it
    // afterwards would wipe out that newer request.
    shared->menu_requested.store(false);
    cloud::Cloud cloud(shared->client, (*linked)->link.cloud_url, (*linked)->token);
    auto pushed = co_await menu_sync::push(cloud, ctx);
    if (!pushed) {
        shared->menu_requested.store(true);
        co_return pushed;
    }
    co_return std::expected<void, Error>{};
}

}  // namespace tavlo::plugins::tavlo_online
