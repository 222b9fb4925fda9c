/*
 * Translates between store events, client text and the JSON of the realtime protocol. On the way
 * out, wire picks a topic for an event and serialises it once, and reduced_frame rebuilds a
 * smaller frame from the same Wire. On the way in, read_client_msg yields a ping or a hello, or
 * nothing for text it refuses. The since of a hello has the form plan_catch_up takes to choose
 * between nothing, a replay and a resync. A Clock over Asio's steady timer closes the file.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "tavlo/core/json/depth.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/notify.hpp"
#include "tavlo/hub/realtime.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/restore.hpp"

namespace tavlo::hub::realtime {

namespace {

using nlohmann::json;

// Invalid UTF-8 in a string is replaced with U+FFFD; the default handler would throw, and one bad
// event could then stop its sender.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct TopicRow {
    std::string_view entity;
    std::string_view topic;
};
constexpr TopicRow kTopics[] = {
    {"order", "orders"},         {"payment", "orders"},
    {"online_order", "orders"},  {"table", "tables"},
    {"floor", "tables"},         {"area", "tables"},
    {"product", "menu"},         {"category", "menu"},
    {"tax_rate", "menu"},        {"recipe", "menu"},
    {"station", "menu"},         {"ingredient", "inventory"},
    {"ingredient_category", "inventory"}, {"inventory", "inventory"},
    {"shift", "shifts"},         {"cash_movement", "shifts"},
    {"staff", "staff"},          {"device", "devices"},
    {"service_request", "service"},
};

}  // namespace

// An exact, case-sensitive search: "payment" gives "orders", and an entity without a row gives
// "system". The returned view points at a literal, so it stays valid.
std::string_view topic_for(std::string_view entity) {
    for (const auto& row : kTopics) {
        if (row.entity == entity) return row.topic;
    }
    return "system";
}

Wire wire(const store::events::Event& event) {
    Wire w;
    w.seq = event.seq;
    w.type = event.type;
    w.entity = event.entity;
    w.entity_id = event.entity_id;
    w.topic = topic_for(event.entity);
    json frame = json::object();
    auto alert = core::notify::alert_for(event.type, event.payload, event.created_at);
    // The key is present even without an alert, with null as its value.
    frame["alert"] = alert ? core::json::to_value(*alert) : json(nullptr);
    frame["data"] = event.payload;
    frame["entity"] = event.entity;
    frame["event"] = event.type;
    frame["id"] = event.entity_id;
    frame["seq"] = event.seq;
    frame["topic"] = w.topic;
    frame["type"] = "event";
    // Held as shared const text, so copies of the Wire refer to one serialised string.
    w.frame = std::make_shared<const std::string>(compact(frame));
    return w;
}

// Leaves out the alert and data keys entirely rather than setting them to null, so the payload
// never appears in this form.
std::string reduced_frame(const Wire& w) {
    json frame = json::object();
    frame["entity"] = w.entity;
    frame["event"] = w.type;
    frame["id"] = w.entity_id;
    frame["seq"] = w.seq;
    frame["topic"] = w.topic;
    frame["type"] = "event";
    return compact(frame);
}

std::optional<ClientMsg> read_client_msg(std::string_view text) {
    bool twice = false;
    std::set<std::string> seen;
    // The parser keeps only one value for a repeated key, so duplicates must be caught while
    // parsing. Depth 1 means keys of the outermost object: {"type":"ping","type":"hello"} is
    // refused, while a key repeated inside a nested object passes.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
            twice = true;
        }
        return true;
    };
    // Checked before parsing, so overly nested text never reaches the code that builds the tree.
    if (core::json::nested_deeper_than(text)) return std::nullopt;
    json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || twice || !value.is_object()) return std::nullopt;
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "ping") return ClientMsg{Ping{}};
    if (name != "hello") return std::nullopt;

    Hello hello;
    auto token = value.find("token");
    if (token == value.end() || !token->is_string()) return std::nullopt;
    hello.token = token->get<std::string>();
    if (auto since = value.find("since"); since != value.end() && !since->is_null()) {
        // The parser stores non-negative integers as unsigned, so this branch takes the negative
        // ones, such as -5. The next accepts up to 9223372036854775807; one more, or a fraction
        // such as 5.0, refuses the whole message.
        if (since->is_number_integer() && !since->is_number_unsigned()) {
            hello.since = since->get<std::int64_t>();
        } else if (since->is_number_unsigned() &&
                   since->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            hello.since = static_cast<std::int64_t>(since->get<std::uint64_t>());
        } else {
            return std::nullopt;
        }
    }
    // Unlike since, an explicit null is refused here, because only a missing key counts as no
    // topics. Names are passed on without checking that such a topic exists.
    if (auto topics = value.find("topics"); topics != value.end()) {
        if (!topics->is_array()) return std::nullopt;
        for (const auto& t : *topics) {
            if (!t.is_string()) return std::nullopt;
            hello.topics.push_back(t.get<std::string>());
        }
    }
    return ClientMsg{std::move(hello)};
}

std::string welcome_text(std::string_view hub_id, std::int64_t seq) {
    return compact(json{{"hubId", hub_id}, {"seq", seq}, {"type", "welcome"}});
}
std::string error_text(std::string_view code) { return compact(json{{"code", code}, {"type", "error"}}); }
std::string resync_text(std::string_view reason) { return compact(json{{"reason", reason}, {"type", "resync"}}); }
std::string pong_text() { return R"({"type":"pong"})"; }

// A cursor from a log that a restore replaced must never be replayed.
static_assert(store::backup::kEventGap > kMaxReplay);

// The second value is the sequence number to continue from: head for a fresh start or a resync,
// since otherwise. With head 100, a since of 100 has gap 0 and needs nothing, while 101 has gap
// -1, a cursor ahead of the log, and forces a resync. A gap from 1 to kMaxReplay, both included,
// is replayed.
CatchUp plan_catch_up(std::optional<std::int64_t> since, std::int64_t head) {
    if (!since) return {CatchUp::Kind::none, head};
    // In 128 bits: head - since overflows 64 for a very negative since.
    const core::i128 gap = static_cast<core::i128>(head) - static_cast<core::i128>(*since);
    if (gap < 0 || gap > kMaxReplay) return {CatchUp::Kind::resync, head};
    if (gap == 0) return {CatchUp::Kind::none, *since};
    return {CatchUp::Kind::replay, *since};
}

// ---------------------------------------------------------------- the steady clock

namespace {

class SteadyTimer final : public Timer {
public:
    explicit SteadyTimer(const asio::any_io_executor& ex) : timer_(ex) {}
    // Returns normally on both expiry and cancel because the error code is dropped, so the caller
    // must check for itself why it woke. Setting a new expiry also cancels a wait already pending
    // on this timer.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) override {
        timer_.expires_at(at);
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class Steady final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> make_timer(const asio::any_io_executor& ex) override {
        return std::make_unique<SteadyTimer>(ex);
    }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
    // Created on the first call, which the language makes thread-safe, and shared by all callers
    // afterwards.
    static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
    return clock;
}

}  // namespace tavlo::hub::realtime
