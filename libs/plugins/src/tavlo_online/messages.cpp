/*
 * Gives an inbox message its effect first and acknowledges it last, so that a failed step leaves
 * the message in the inbox. handle picks the branch by type: orders go into the store, and a
 * cancel that finds no order is remembered in a key-value entry, which placed looks up when that
 * order comes. Orders that cannot be taken end in an error with a fixed prefix, by which
 * is_unreadable knows them and note_unreadable words its note. The set unreadable_noted, guarded
 * by noted_mutex, keeps notes from being repeated.
 */
#include "tavlo_online/messages.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "tavlo/core/id.hpp"
#include "tavlo/plugins/log.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo_online/bounds.hpp"
#include "tavlo_online/health.hpp"
#include "tavlo_online/link.hpp"
#include "tavlo_online/menu_sync.hpp"
#include "tavlo_online/steps.hpp"

namespace tavlo::plugins::tavlo_online {

namespace {

// placed writes these prefixes, is_unreadable matches them and note_unreadable cuts them off by
// length, so a further prefix has to be known to all three.
constexpr std::string_view kUnreadable = "unreadable order: ";
// Followed by the refusal's code, ": " and its words.
constexpr std::string_view kRefused = "refused order: ";

std::expected<void, Error> store_result(std::expected<void, store::Error> r) {
    if (!r) return std::unexpected(Error(r.error()));
    return {};
}

// Ids of orders the guest cancelled before the hub saw them, with when (Unix
// ms), so that an order that comes after its cancel is not offered.
constexpr const char* kCancelledKey = "cancelled_ids";
constexpr std::int64_t kCancelledKeptMs = 24 * 60 * 60 * 1000;
constexpr std::size_t kCancelledKept = 1000;

// A missing entry or broken text counts as an empty set, while a failed read is an error. The
// pruned set is not written back here; remember_cancelled does that with its next id.
Result<nlohmann::json> cancelled_ids(const Ctx& ctx) {
    auto stored = co_await ctx.kv_get(kCancelledKey);
    if (!stored) co_return std::unexpected(stored.error());
    nlohmann::json ids = nlohmann::json::object();
    if (*stored) {
        auto parsed = nlohmann::json::parse(**stored, nullptr, false);
        if (parsed.is_object()) ids = std::move(parsed);
    }
    // Only the last day's count.
    const std::int64_t now = core::id::now_ms();
    for (auto it = ids.begin(); it != ids.end();) {
        // The type test comes first because get throws on a string or an object. An id cancelled
        // exactly 86,400,000 ms ago stays; one millisecond later it goes.
        if (!it->is_number_integer() || now - it->get<std::int64_t>() > kCancelledKeptMs) it = ids.erase(it);
        else ++it;
    }
    co_return ids;
}

Result<void> remember_cancelled(const Ctx& ctx, const std::string& id) {
    auto ids = co_await cancelled_ids(ctx);
    if (!ids) co_return std::unexpected(ids.error());
    (*ids)[id] = core::id::now_ms();
    // The object is sorted by id, not by time, so the oldest has to be searched for: with 1001 ids
    // one goes.
    while (ids->size() > kCancelledKept) {
        auto oldest = ids->begin();
        for (auto it = ids->begin(); it != ids->end(); ++it)
            if (it->get<std::int64_t>() < oldest->get<std::int64_t>()) oldest = it;
        ids->erase(oldest);
    }
    co_return co_await ctx.kv_set(kCancelledKey, ids->dump());
}

Result<void> placed(const Ctx& ctx, const nlohmann::json& payload) {
    nlohmann::json order;
    if (payload.is_object()) {
        if (auto it = payload.find("order"); it != payload.end()) order = *it;
    }
    auto incoming = core::json::from_value<store::online_orders::IncomingOrder>(order);
    if (!incoming) co_return std::unexpected(Error::cloud(std::string(kUnreadable) + incoming.error().to_string()));
    // Checked before the store is touched. The code stands before the words because
    // note_unreadable splits them at the first ": ".
    if (auto beyond = beyond_bounds(*incoming))
        co_return std::unexpected(Error::cloud(std::string(kRefused) + beyond->code + ": " + beyond->words));
    auto ids = co_await cancelled_ids(ctx);
    if (!ids) co_return std::unexpected(ids.error());
    // Cancelled before it came: kept as cancelled, never offered.
    const bool withdrawn = ids->contains(incoming->id);
    // Moves the order out of incoming, so its id had to be looked up before. Receive and cancel
    // share one transaction, so a failed cancel does not leave the order on offer.
    auto receive = [o = std::move(*incoming), withdrawn](const store::Store& s) {
        return store_result(store::transact(s, [&](store::Tx tx) -> store::Result<void> {
            if (auto r = store::online_orders::receive(tx, o); !r) return r;
            if (!withdrawn) return {};
            auto c = store::online_orders::cancel(tx, o.id);
            if (!c) return std::unexpected(c.error());
            return {};
        }));
    };
    co_return co_await ctx.blocking(std::move(receive));
}

// An order not found is remembered, one already accepted is brought to the staff's notice, and for
// the rest the store's cancel is enough. Unless a step fails, handle then acknowledges the
// message.
Result<void> cancelled(const Ctx& ctx, Shared& shared, const nlohmann::json& payload) {
    std::string id;
    if (payload.is_object()) {
        if (auto it = payload.find("orderId"); it != payload.end() && it->is_string()) id = it->get<std::string>();
    }
    using Found = std::optional<store::online_orders::OnlineOrder>;
    auto cancel = [id](const store::Store& s) -> std::expected<Found, Error> {
        auto r = store::transact(s, [&](store::Tx tx) { return store::online_orders::cancel(tx, id); });
        if (!r) return std::unexpected(Error(r.error()));
        return std::move(*r);
    };
    auto found = co_await ctx.blocking(std::move(cancel));
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
        // A missing, non-text or overlong id is not remembered; ok lets the message be
        // acknowledged.
        if (id.empty() || id.size() > kMaxIdLength) co_return ok();
        co_return co_await remember_cancelled(ctx, id);
    }
    if ((*found)->status == store::online_orders::OnlineOrderStatus::accepted) {
        // The kitchen may be cooking it: staff decide what to do with the
        // register order; said once however often the message comes.
        bool first = false;
        {
            std::lock_guard lock(shared.noted_mutex);
            // The prefix keeps this key apart from the bare message ids in the same set. insert
            // gives true just for a new key.
            first = shared.unreadable_noted.insert("late-cancel:" + id).second;
        }
        if (first) {
            log::line("tavlo online: the guest cancelled order " + id + " after it was accepted");
            refused(shared, id, "cancelled_after_acceptance",
                    "The guest cancelled pre-order " + std::to_string((*found)->number) +
                        " after it was accepted; its register order stays as it is: decide what to do with it.");
        }
    }
    co_return ok();
}

}  // namespace

Result<void> handle(Ctx ctx, cloud::Cloud cloud, std::shared_ptr<Shared> shared, cloud::Message message) {
    const std::string& type = message.type;
    if (type == "order.placed") {
        auto r = co_await placed(ctx, message.payload);
        if (!r) co_return r;
    } else if (type == "order.cancelled") {
        auto r = co_await cancelled(ctx, *shared, message.payload);
        if (!r) co_return r;
    } else if (type == "menu.resync") {
        // Deleted before the push is scheduled, so that a push started here does not find the old
        // entry. The ack waits for the delete, not for the push.
        auto r = co_await ctx.kv_delete(std::string(kPhotosKey));
        if (!r) co_return r;
        schedule_menu_push(shared, ctx);
    } else {
        log::line("tavlo online: no handler for " + type + "; left in the inbox");
        co_return std::expected<void, Error>{};
    }
    // If this fails the effect is already stored, and the same message may be handled again.
    co_return co_await cloud.ack(message.id);
}

// An order refused for its bounds counts too, not just one that could not be decoded.
bool is_unreadable(const Error& e) {
    return e.kind() == Error::Kind::cloud && (e.message().starts_with(kUnreadable) || e.message().starts_with(kRefused));
}

// Expects an error that is_unreadable accepts: the last branch cuts off kUnreadable's length
// without looking at the text.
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
        // From "refused order: too_long: name has 900 characters" the code is "too_long" and the
        // words are "name has 900 characters". Without a separator the whole rest is the code and
        // the words are empty.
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
