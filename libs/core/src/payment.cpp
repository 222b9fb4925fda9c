/*
 * Checks payment, refund and tender requests and computes what a payment screen offers: split
 * shares, tips, cash suggestions and change. tip_percents picks the percentages for a time zone,
 * and tender applies them to the amount due. Amounts are multiplied and added in 128 bits and
 * narrowed through money::checked, which throws when a result does not fit.
 */
#include "tavlo/core/payment.hpp"

#include <algorithm>
#include <set>
#include <string_view>


namespace tavlo::core::payment {

namespace {
// A tender names an amount or lines, never both.
void check_amount(validation::ValidationErrors& errors, const std::optional<Money>& amount_cents,
                  const std::vector<std::string>& item_ids, json::Range range) {
    if (!amount_cents) return;
    if (!item_ids.empty()) errors.add("amountCents", "conflicts_with_items");
    errors.range("amountCents", *amount_cents, range);
}

void check_items(validation::ValidationErrors& errors, const std::vector<std::string>& item_ids) {
    // The views point into item_ids, which outlives the set, so no id is copied. One error is
    // enough, however many repeats there are.
    std::set<std::string_view> seen;
    for (const auto& id : item_ids) {
        if (!seen.insert(id).second) {
            errors.add("itemIds", "duplicate");
            break;
        }
    }
}

}  // namespace

std::expected<PaymentInput, validation::ValidationErrors> PaymentInput::validate() && {
    validation::ValidationErrors errors;
    check_amount(errors, amount_cents, item_ids, json::range_of<&PaymentInput::amount_cents>);
    errors.range("tipCents", tip_cents, json::range_of<&PaymentInput::tip_cents>);
    if (tendered_cents) errors.range("tenderedCents", *tendered_cents, json::range_of<&PaymentInput::tendered_cents>);
    check_items(errors, item_ids);
    reference = errors.optional_text("reference", reference, json::max_length_of<&PaymentInput::reference>);
    return std::move(errors).finish(std::move(*this));
}

std::expected<RefundInput, validation::ValidationErrors> RefundInput::validate() && {
    validation::ValidationErrors errors;
    if (amount_cents) errors.range("amountCents", *amount_cents, json::range_of<&RefundInput::amount_cents>);
    reason = errors.text("reason", reason, json::max_length_of<&RefundInput::reason>);
    return std::move(errors).finish(std::move(*this));
}

std::expected<TenderInput, validation::ValidationErrors> TenderInput::validate() && {
    validation::ValidationErrors errors;
    check_amount(errors, amount_cents, item_ids, json::range_of<&TenderInput::amount_cents>);
    errors.range("tipCents", tip_cents, json::range_of<&TenderInput::tip_cents>);
    errors.range("ways", ways, json::range_of<&TenderInput::ways>);
    if (tendered_cents) errors.range("tenderedCents", *tendered_cents, json::range_of<&TenderInput::tendered_cents>);
    check_items(errors, item_ids);
    return std::move(errors).finish(std::move(*this));
}

std::vector<std::int64_t> tip_percents(std::string_view timezone) {
    // The zones of the United States (the tz database's own list of them).
    static constexpr std::string_view kUs[] = {
        "America/New_York", "America/Detroit", "America/Kentucky/", "America/Indiana/", "America/Chicago",
        "America/Menominee", "America/North_Dakota/", "America/Denver", "America/Boise", "America/Phoenix",
        "America/Los_Angeles", "America/Anchorage", "America/Juneau", "America/Sitka", "America/Metlakatla",
        "America/Yakutat", "America/Nome", "America/Adak", "Pacific/Honolulu", "US/"};
    for (const auto zone : kUs) {
        // An entry ending in a slash stands for a whole group: "America/Indiana/Knox" matches
        // "America/Indiana/". The others must match exactly.
        if (zone.ends_with('/') ? timezone.starts_with(zone) : timezone == zone) return {15, 18, 20, 25};
    }
    return {5, 10, 15};
}

Tender tender(Money balance, const TenderInput& in, int digits, const std::vector<std::int64_t>& percents) {
    Tender t;
    t.balance_cents = balance;
    // Without an explicit amount the whole balance is due.
    t.due_cents = in.amount_cents.value_or(balance);
    // Shares split the balance, not the amount due, and are offered for every count from 2 up to
    // ways. A balance of 1000 with 3 ways gives 500 and 333; each share is rounded by itself, so
    // three times 333 is 999.
    for (std::int64_t n = 2; n <= in.ways && balance > 0; ++n)
        t.shares.push_back({n, money::div_round_half_away(balance, n)});
    for (const std::int64_t percent : percents) {
        const Money tip = money::div_round_half_away(static_cast<i128>(t.due_cents) * percent, 100);
        // On small amounts rounding makes percentages collide, and only the first of equal tips is
        // kept. With 10 cents due, 5, 10 and 15 percent give 1, 1 and 2, so the 10 percent entry
        // is dropped.
        if (tip <= 0 || std::ranges::any_of(t.tips, [&](const TenderTip& x) { return x.tip_cents == tip; })) continue;
        t.tips.push_back({percent, tip, money::checked(static_cast<i128>(t.due_cents) + tip)});
    }
    t.tip_cents = in.tip_cents;
    t.total_cents = money::checked(static_cast<i128>(t.due_cents) + in.tip_cents);
    i128 unit = 1;
    // Ten to the power of digits is the number of minor units in one major unit: 100 for two
    // digits.
    for (int i = 0; i < digits; ++i) unit *= 10;
    for (const std::int64_t major : {5, 10, 20, 50, 100}) {
        if (t.total_cents <= 0 || t.suggested_cents.size() == 3) break;
        const i128 step = unit * major;
        // Rounds up to the next multiple strictly above the total, so an exact multiple moves on a
        // full step. With two digits, a total of 1230 gives 1500, 2000, 2000 again (dropped) and
        // 5000, and the third suggestion ends the loop.
        const i128 next = (static_cast<i128>(t.total_cents) / step + 1) * step;
        const Money v = money::checked(next);
        if (std::ranges::find(t.suggested_cents, v) == t.suggested_cents.end()) t.suggested_cents.push_back(v);
    }
    // Change is set only when the tendered cash exceeds the total including the tip.
    if (in.tendered_cents && *in.tendered_cents > t.total_cents) t.change_cents = *in.tendered_cents - t.total_cents;
    return t;
}

}  // namespace tavlo::core::payment
