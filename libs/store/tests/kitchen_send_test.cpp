/*
 * Checks sending an order to the kitchen: which lines go out, what stock they take, and when a
 * shortage stops the send. The fixture commits its starting rows, and each send then runs in a
 * transaction of its own that is committed even after a refusal, so a snapshot comparison reveals
 * anything a refused send wrote. A table of cases varies settings, ingredient policy and sender
 * over one short line. Two further tests cover an order with nothing left to send and the result
 * and events of a successful send. Settings must be saved before the event position or the
 * snapshot is taken, because saving them writes too.
 */
#include "tavlo/store/kitchen_send.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "order_rows_fixture.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/inventory.hpp"

namespace tavlo::store {
namespace {

using core::inventory::DeductOn;
using core::inventory::InventorySettingsPatch;
using core::inventory::StockPolicy;
using kitchen_send::Sender;

// Soup (p1) takes 300 g of beef; order o has one unsent soup, line a.
class KitchenSendTest : public test::OrderRowsTest {
protected:
    void SetUp() override {
        OrderRowsTest::SetUp();
        // Quantities are in thousandths: 1000 on hand is 1 g, and the 300000 per soup is 300 g, so
        // the line is short from the start. The token is requested by s1, the cashier used below,
        // and approved by s2, with an expiry far ahead.
        sql(R"(
INSERT INTO ingredient (id, name, base_unit, on_hand_milli, created_at, updated_at)
  VALUES ('beef', 'Beef', 'g', 1000, 0, 0);
INSERT INTO recipe (id, name, created_at, updated_at) VALUES ('r-soup', 'Soup', 0, 0);
INSERT INTO recipe_size (id, recipe_id, name, sort) VALUES ('sz', 'r-soup', '', 0);
INSERT INTO recipe_line (id, recipe_id, ingredient_id, removable, extra_allowed, extra_qty_milli, sort)
  VALUES ('l-beef', 'r-soup', 'beef', 0, 0, 0, 0);
INSERT INTO recipe_line_qty (line_id, size_id, qty_milli) VALUES ('l-beef', 'sz', 300000);
UPDATE product SET recipe_id = 'r-soup' WHERE id = 'p1';
INSERT INTO override_token (token_hash, permission, approver_id, requested_by, expires_at)
  VALUES ('approved', 'sell_out_of_stock', 's2', 's1', 9000000000000);
)");
        order("o");
        // The recipe's quantities are stored per size, so the order line names size sz to lead to
        // the 300000.
        line("a", "o", 100, 0, 0, "p1", "recipe_size_id = 'sz'");
    }

    // Commits in its own transaction, so the send that follows reads the stored settings. It also
    // appends an event, so take last_seq() after this call.
    void settings(const InventorySettingsPatch& patch) {
        auto tx = store.begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(inventory::save_settings(*tx, patch, std::nullopt));
        ASSERT_TRUE(tx->commit());
    }

    // Sends in a transaction that commits either way: a refusal must have
    // written nothing.
    std::expected<orders::Sent, kitchen_send::SendError> send(const Sender& sender) {
        auto tx = store.begin();
        if (!tx) throw std::runtime_error(tx.error().to_string());
        auto r = kitchen_send::send(*tx, "o", sender);
        if (!tx->commit()) throw std::runtime_error("commit");
        return r;
    }

    // A position in the event log; event_types_since() returns what was appended after it, without
    // the event at that position.
    std::int64_t last_seq() {
        auto seq = events::latest_seq(store);
        if (!seq) throw std::runtime_error(seq.error().to_string());
        return *seq;
    }
    std::vector<std::string> event_types_since(std::int64_t seq) {
        auto ev = events::since(store, seq, -1);
        if (!ev) throw std::runtime_error(ev.error().to_string());
        std::vector<std::string> types;
        for (const auto& e : *ev) types.push_back(e.type);
        return types;
    }
};

// May not sell short by role, so a shortage under block can pass only with an approval, given here
// as a token hash.
Sender cashier(bool confirm = false, std::optional<std::string> override_hash = std::nullopt) {
    return Sender{.staff_id = "s1", .may_sell_short = false, .override_hash = std::move(override_hash),
                  .confirm_low_stock = confirm};
}

Sender allowed_to_sell_short() {
    return Sender{.staff_id = "s2", .may_sell_short = true, .override_hash = std::nullopt, .confirm_low_stock = false};
}

// Settings with tracking on, stock taken at sending, no automatic sold-out
// unless said otherwise.
InventorySettingsPatch stock(StockPolicy policy, bool enabled = true, DeductOn deduct_on = DeductOn::sent,
                             bool auto_86 = false) {
    InventorySettingsPatch patch;
    patch.enabled = enabled;
    patch.deduct_on = deduct_on;
    patch.stock_policy = policy;
    patch.auto_86 = auto_86;
    return patch;
}

// Folds the result into a word the case table can hold. Refusals that don't concern stock, such as
// an order error, become "other".
std::string outcome_of(const std::expected<orders::Sent, kitchen_send::SendError>& r) {
    if (r) return "sent";
    if (std::holds_alternative<kitchen_send::LowStock>(r.error())) return "low_stock";
    if (std::holds_alternative<kitchen_send::Blocked>(r.error())) return "blocked";
    if (std::holds_alternative<kitchen_send::Unattended>(r.error())) return "unattended";
    return "other";
}

// One row of the table below. In approver, the text "NULL" means an audit entry without an
// approver, which differs from "-", no entry at all.
struct GateCase {
    std::string name;
    InventorySettingsPatch patch;
    std::string ingredient_policy;  // "NULL": the settings' policy
    Sender sender;
    std::string outcome;   // "sent", "low_stock", "blocked" or "unattended"
    std::string approver;  // the "stock.sold_short" entry's approver; "-": no entry
};

class KitchenSendGate : public KitchenSendTest, public ::testing::WithParamInterface<GateCase> {};

// One short line (1 g of beef on hand, 300 g needed), sent or refused by
// what the settings, the ingredient and the sender allow.
TEST_P(KitchenSendGate, ShortLine) {
    const GateCase& c = GetParam();
    settings(c.patch);
    // The policy is spliced in as SQL text, which is why the cases write NULL bare and 'block'
    // with its own quotes.
    sql("UPDATE ingredient SET stock_policy = " + c.ingredient_policy);
    // Taken after the settings and the policy are written, so neither counts as something the send
    // did.
    const auto seq = last_seq();
    const auto before = snapshot();

    auto r = send(c.sender);
    EXPECT_EQ(outcome_of(r), c.outcome);
    if (!r) {
        EXPECT_EQ(snapshot(), before);
        // The refusal names what runs short, for the cashier or the manager to decide on.
        const std::vector<core::inventory::Shortage>* shortages = nullptr;
        // Just these two refusals carry shortages to check. For an unattended sender the pointer
        // stays null and the block below is skipped.
        if (auto* low = std::get_if<kitchen_send::LowStock>(&r.error())) shortages = &low->shortages;
        if (auto* blocked = std::get_if<kitchen_send::Blocked>(&r.error())) shortages = &blocked->shortages;
        if (shortages) {
            ASSERT_EQ(shortages->size(), 1u);
            EXPECT_EQ(shortages->front().ingredient_id, "beef");
            EXPECT_EQ(shortages->front().on_hand_milli, 1000);
            EXPECT_EQ(shortages->front().needed_milli, 300000);
        }
    } else {
        EXPECT_EQ(r->sent_item_ids, std::vector<std::string>{"a"});
        ASSERT_EQ(r->order.items.size(), 1u);
        EXPECT_TRUE(r->order.items.front().sent_at.has_value());
        // Both fields are dereferenced without a check, so a case's patch must set them, as
        // stock() does. Stock moves only with tracking on and deduction at sending: 1000 - 300000
        // = -299000.
        const bool taken = *c.patch.enabled && *c.patch.deduct_on == DeductOn::sent;
        EXPECT_EQ(query("SELECT on_hand_milli FROM ingredient"), std::vector<std::string>{taken ? "-299000" : "1000"});
        const auto appended = event_types_since(seq);
        ASSERT_FALSE(appended.empty());
        // The send is announced last, after any events about the stock it took.
        EXPECT_EQ(appended.back(), "order.sent");
    }
    // COALESCE turns a missing approver into text, so an entry made on the sender's own right
    // reads "NULL" and can be told from having no entry.
    EXPECT_EQ(query("SELECT COALESCE(approved_by, 'NULL') FROM audit_log WHERE action = 'stock.sold_short'"),
              c.approver == "-" ? std::vector<std::string>{} : std::vector<std::string>{c.approver});
    // An approval is spent only by the send it let through.
    EXPECT_EQ(query("SELECT used_at IS NOT NULL FROM override_token"),
              std::vector<std::string>{c.approver == "s2" ? "1" : "0"});
}

// The cases show what lifts which policy. An ingredient's own block overrides a lenient setting;
// confirming passes warn but not block; block yields to the sender's role or to a known approval,
// and only those two leave an audit entry. A sender without staff is refused on a shortage
// whatever the policy. With tracking off or stock taken at payment, even block lets the line
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, KitchenSendGate,
    ::testing::Values(
        GateCase{"allow_negative", stock(StockPolicy::allow_negative), "NULL", cashier(), "sent", "-"},
        GateCase{"warn_not_confirmed", stock(StockPolicy::warn), "NULL", cashier(), "low_stock", "-"},
        GateCase{"warn_confirmed", stock(StockPolicy::warn), "NULL", cashier(true), "sent", "-"},
        GateCase{"block_confirmed_is_not_enough", stock(StockPolicy::block), "NULL", cashier(true),
                 "blocked", "-"},
        GateCase{"block_by_the_ingredient", stock(StockPolicy::allow_negative), "'block'", cashier(),
                 "blocked", "-"},
        GateCase{"block_unknown_approval", stock(StockPolicy::block), "NULL", cashier(false, "forged"),
                 "blocked", "-"},
        GateCase{"block_role_may_sell_short", stock(StockPolicy::block), "NULL",
                 allowed_to_sell_short(), "sent", "NULL"},
        GateCase{"block_manager_approval", stock(StockPolicy::block), "NULL", cashier(false, "approved"),
                 "sent", "s2"},
        GateCase{"guest_tablet_warn", stock(StockPolicy::warn), "NULL", Sender{}, "unattended", "-"},
        // Nobody at the tablet to hear of it: even a shortage the policy allows.
        GateCase{"guest_tablet_allow_negative", stock(StockPolicy::allow_negative), "NULL", Sender{},
                 "unattended", "-"},
        GateCase{"tracking_off", stock(StockPolicy::block, false), "NULL", cashier(), "sent",
                 "-"},
        GateCase{"stock_taken_at_payment", stock(StockPolicy::block, true, DeductOn::paid), "NULL",
                 cashier(), "sent", "-"}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST_F(KitchenSendTest, NothingUnsentIsRefusedBeforeTheGate) {
    settings(stock(StockPolicy::block));
    // Marks the only line as sent with its stock taken, which leaves the order with nothing new to
    // send.
    sql("UPDATE order_item SET sent_at = 5, kitchen_status = 'new', stock_deducted_at = 5");
    const auto before = snapshot();
    auto r = send(cashier());
    ASSERT_FALSE(r);
    // The refusal is an ordinary order error and not a stock one, although beef is still too low
    // for a soup and the policy is block.
    const auto* refused = std::get_if<orders::OrderError>(&r.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->kind(), orders::OrderError::Kind::NothingToSend);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(KitchenSendTest, SendsOnlyTheNewLinesAndAnnouncesThem) {
    // Automatic sold-out is switched on here, so that using up the beef has a visible effect on
    // the product.
    settings(stock(StockPolicy::block, true, DeductOn::sent, true));
    // 300000 on hand against 300000 needed leaves 0. A line is short only when it needs more than
    // there is, so block doesn't apply.
    sql("UPDATE ingredient SET on_hand_milli = 300000");  // exactly one soup: not short, even under block
    // A line that went out earlier. It must appear neither in the result nor in the event.
    line("b", "o", 100, 1, 0, "p2", "sent_at = 5, kitchen_status = 'new', stock_deducted_at = 5");
    const auto seq = last_seq();

    auto r = send(cashier());
    ASSERT_EQ(outcome_of(r), "sent");
    // What the caller prints after the commit: the new line only; and the
    // soup that the last of the beef made unavailable.
    EXPECT_EQ(r->sent_item_ids, std::vector<std::string>{"a"});
    // With no beef left another soup can't be made, so p1 is reported to the caller and also
    // marked unavailable in its row.
    EXPECT_EQ(r->eighty_sixed, std::vector<std::string>{"p1"});
    EXPECT_EQ(query("SELECT on_hand_milli FROM ingredient"), std::vector<std::string>{"0"});
    EXPECT_EQ(query("SELECT available FROM product WHERE id = 'p1'"), std::vector<std::string>{"0"});
    // The stock taken and the sold-out are announced before the send itself.
    EXPECT_EQ(event_types_since(seq),
              (std::vector<std::string>{"inventory.updated", "product.availability", "order.sent"}));
    auto ev = events::since(store, seq, -1);
    ASSERT_TRUE(ev);
    // The event names the same lines as the result, and the sender's staff id is recorded with it.
    EXPECT_EQ(ev->back().payload["itemIds"], nlohmann::json::array({"a"}));
    EXPECT_EQ(ev->back().staff_id, "s1");
}

}  // namespace
}  // namespace tavlo::store
