#include "tavlo_online/messages.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "tavlo/plugins/log.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo_online/bounds.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/menu_sync.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

constexpr std::string_view kUnreadable = "unreadable order: ";
// Followed by the refusal's code, ": " and its words.
constexpr std::string_view kRefused = "refused order: ";

std::expected<void, Error> store_result(std::expected<void, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return {};
}

Result<void> placed(const Ctx& ctx, const nlohmann::json& payload) {
    nlohmann::json order;
    if (payload.is_object()) {
        if (auto it = payload.find("order"); it != payload.end()) order = *it;
    }
    auto incoming = core::json::from_value<store::online_orders::IncomingOrder>(order);
    if (!incoming) co_return std::unexpected(Error::cloud(std::string(kUnreadable) + incoming.error().to_string()));
    if (auto beyond = beyond_bounds(*incoming))
        co_return std::unexpected(Error::cloud(std::string(kRefused) + beyond->code + ": " + beyond->words));
    auto receive = [o = std::move(*incoming)](const store::Store& s) {
        return store_result(
            store::transact(s, [&](store::Tx tx) { return store::online_orders::receive(tx, o); }));
    };
    co_return co_await ctx.blocking(std::move(receive));
}

Result<void> cancelled(const Ctx& ctx, const nlohmann::json& payload) {
    std::string id;
    if (payload.is_object()) {
        if (auto it = payload.find("orderId"); it != payload.end() && it->is_string()) id = it->get<std::string>();
    }
    auto cancel = [id](const store::Store& s) -> std::expected<void, Error> {
        auto r = store::transact(s, [&](store::Tx tx) { return store::online_orders::cancel(tx, id); });
        if (!r) return std::unexpected(Error(r.error()));
        return {};
    };
    co_return co_await ctx.blocking(std::move(cancel));
}

}  // namespace

Result<void> handle(Ctx ctx, cloud::Cloud cloud, std::shared_ptr<Shared> shared, cloud::Message message) {
    const std::string& type = message.type;
    if (type == "order.placed") {
        auto r = co_await placed(ctx, message.payload);
        if (!r) co_return r;
    } else if (type == "order.cancelled") {
        auto r = co_await cancelled(ctx, message.payload);
        if (!r) co_return r;
    } else if (type == "menu.resync") {
        auto r = co_await ctx.kv_delete(std::string(kPhotosKey));
        if (!r) co_return r;
        schedule_menu_push(shared, ctx);
    } else {
        log::line("tavlo online: no handler for " + type + "; left in the inbox");
        co_return std::expected<void, Error>{};
    }
    co_return co_await cloud.ack(message.id);
}

bool is_unreadable(const Error& e) {
    return e.kind() == Error::Kind::cloud && (e.message().starts_with(kUnreadable) || e.message().starts_with(kRefused));
}

void note_unreadable(Shared& shared, const cloud::Message& message, const Error& e) {
    {
        std::lock_guard lock(shared.noted_mutex);
        if (!shared.unreadable_noted.insert(message.id).second) return;
    }
    log::line("tavlo online: message " + message.id + " left in the inbox: " + e.to_string());
    // The order's id, where the payload has that much.
    std::optional<std::string> order_id;
    if (message.payload.is_object()) {
        auto o = message.payload.find("order");
        if (o != message.payload.end() && o->is_object()) {
            auto id = o->find("id");
            if (id != o->end() && id->is_string()) order_id = id->get<std::string>();
        }
    }
    const std::string& text = e.message();
    if (text.starts_with(kRefused)) {
        const auto rest = text.substr(kRefused.size());
        const auto colon = rest.find(": ");
        refused(shared, std::move(order_id), rest.substr(0, colon),
                "The order was refused: " + rest.substr(colon == std::string::npos ? rest.size() : colon + 2) + ".");
    } else {
        refused(shared, std::move(order_id), "unreadable",
                "The order could not be read: " + text.substr(kUnreadable.size()) + ".");
    }
}

void note_unreadable(Shared& shared, const cloud::Unreadable& entry) {
    // Without an id there is nothing to tell one such entry from the next
    // fetch's: the reason stands in for it.
    const std::string key = entry.id ? "id:" + *entry.id : "why:" + entry.why;
    {
        std::lock_guard lock(shared.noted_mutex);
        if (!shared.unreadable_noted.insert(key).second) return;
    }
    log::line("tavlo online: " + (entry.id ? "message " + *entry.id : std::string("a message")) +
              " left in the inbox: unreadable message: " + entry.why);
    refused(shared, std::nullopt, "unreadable", "A message could not be read: " + entry.why + ".");
}

}  // namespace tavlo::plugins::tavlo_online
