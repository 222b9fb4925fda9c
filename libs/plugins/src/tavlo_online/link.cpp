/*
 * Stores, reads back and removes the hub's link, and runs the task that waits for its approval.
 * The token is sealed under a fixed label and opened with the same one. approval() polls through
 * await_approval(), which saves the granted link with store_link(). The socket and the menu push
 * are started after that, since the push reads the link back through link().
 */
#include "tavlo_online/link.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/plugins/log.hpp"
#include "tavlo/store/plugins.hpp"
#include "tavlo_online/menu_sync.hpp"
#include "tavlo_online/socket.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

// Binds a sealed token to the place it is stored under.
constexpr std::string_view kTokenLabel = "tavlo_online/hub_token";

// Polls until the outcome is known: true when the link is stored, false
// when the code lapsed or the service refused.
asio::awaitable<std::expected<bool, Error>> await_approval(const cloud::Cloud& cloud, const std::string& device_code,
                                                           const Ctx& ctx, std::chrono::seconds interval,
                                                           const std::shared_ptr<Shared>& shared,
                                                           std::int64_t expires_at) {
    const auto clock = shared->clock;
    for (;;) {
        // Pending answers and failed polls come back here, so neither keeps the loop going once
        // the code has lapsed. With 1 s left and an interval of 5 s, one last poll still follows.
        if (clock->now_ms() >= expires_at) co_return false;
        co_await clock->sleep(interval);
        auto poll = co_await cloud.poll_connect(device_code);
        if (!poll) {
            log::line("tavlo online: waiting for approval: " + poll.error().to_string());
            continue;
        }
        if (std::holds_alternative<cloud::Pending>(*poll)) continue;
        if (const auto* refused = std::get_if<cloud::Refused>(&*poll)) {
            log::line("tavlo online: connection refused (" + refused->code + ")");
            co_return false;
        }
        auto& grant = std::get<cloud::Approved>(*poll).grant;
        Link l{cloud.base(), grant.restaurant, grant.channel, grant.reverb};
        auto stored = co_await store_link(ctx, shared, std::move(l), std::move(grant.token));
        if (!stored) co_return std::unexpected(stored.error());
        co_return true;
    }
}

}  // namespace

Result<std::optional<Linked>> link(Ctx ctx, std::shared_ptr<Shared> shared) {
    auto text = co_await ctx.kv_get(std::string(kLinkKey));
    if (!text) co_return std::unexpected(text.error());
    auto sealed = co_await ctx.kv_get(std::string(kTokenKey));
    if (!sealed) co_return std::unexpected(sealed.error());
    // Both keys must be there: a first store_link() that stopped between its two writes leaves a
    // token without a link, and that reads as not linked.
    if (!*text || !*sealed) co_return std::nullopt;
    auto parsed = core::json::read_json<Link>(**text);
    if (!parsed) co_return std::unexpected(Error::other(parsed.error().to_string()));
    auto token = shared->box.open(**sealed, kTokenLabel);
    if (!token) co_return std::nullopt;
    co_return Linked{std::move(*parsed), std::move(*token)};
}

Result<std::optional<Linked>> link_if_enabled(Ctx ctx, std::shared_ptr<Shared> shared) {
    std::string id(ctx.plugin());
    auto read = [id](const store::Store& s) { return store::plugins::get(store::Db(s), id); };
    auto row = co_await ctx.blocking(std::move(read));
    if (!row) co_return std::unexpected(Error(row.error()));
    // A plugin without a row counts as switched off, and the token is not opened for it.
    if (!*row || !(*row)->enabled) co_return std::nullopt;
    co_return co_await link(std::move(ctx), std::move(shared));
}

Result<void> store_link(Ctx ctx, std::shared_ptr<Shared> shared, Link l, std::string token) {
    // Sealing comes before any write, so a failure here leaves the stored link as it was. The link
    // record is written last, so a first link becomes readable when both parts are in place.
    auto sealed = shared->box.seal(token, kTokenLabel);
    if (!sealed) co_return std::unexpected(Error::other("cannot seal the hub token: " + sealed.error()));
    auto r = co_await ctx.kv_set(std::string(kTokenKey), std::move(*sealed));
    if (!r) co_return r;
    co_return co_await ctx.kv_set(std::string(kLinkKey), core::json::write_json(l));
}

Result<void> forget(Ctx ctx) {
    // The token goes first: once it is deleted, link() reads as not linked, even if a later delete
    // fails.
    static constexpr std::string_view keys[] = {kTokenKey, kLinkKey, kPhotosKey};
    for (auto key : keys) {
        auto r = co_await ctx.kv_delete(std::string(key));
        if (!r) co_return r;
    }
    co_return ok();
}

asio::awaitable<void> approval(cloud::Cloud cloud, std::string device_code, Ctx ctx, std::chrono::seconds interval,
                               std::shared_ptr<Shared> shared, std::int64_t expires_at) {
    auto outcome = co_await await_approval(cloud, device_code, ctx, interval, shared, expires_at);
    if (!outcome) {
        log::line("tavlo online: connect failed: " + outcome.error().to_string());
        co_return;
    }
    if (!*outcome) co_return;
    // Updates of orders taken while not linked were never sent: said now,
    // to the owner who links again.
    if (auto unsent = co_await ctx.kv_get(std::string(kUnsentKey)); unsent && *unsent) {
        {
            // Held for the flag alone and released before the next co_await, so the task does not
            // suspend with the lock. health() copies the flag out under the same mutex.
            std::lock_guard lock(shared->health_mutex);
            shared->unsent_while_unlinked = true;
        }
        log::line("tavlo online: updates of orders taken while not linked were not sent to the service");
        (void)co_await ctx.kv_delete(std::string(kUnsentKey));
    }
    ensure_socket(shared, ctx);
    // Every photo goes to the new account again; a failure only costs uploads.
    (void)co_await ctx.kv_delete(std::string(kPhotosKey));
    // Has to follow the delete above: push() skips photos found in that record, so a push asked
    // for earlier could leave out those the former account already had.
    schedule_menu_push(shared, ctx);
}

}  // namespace tavlo::plugins::tavlo_online
