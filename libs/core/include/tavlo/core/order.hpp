/*
 * Defines the data an order passes through and, beside each type, a describe() with its JSON names
 * and limits. A register sends CartLine values in a QuoteInput and gets them back priced in a
 * Quote; saving wraps the same CartLine in OrderLineInput within an OrderInput. The order store
 * fills the resulting Order and its OrderItem lines, and OrderSummary is their short form for
 * lists. MergeInput and VoidInput carry later changes to an order. OrderInput and VoidInput are
 * checked by a validate() that consumes the value, so callers go on with the returned record.
 */
#pragma once

// Orders: the order record and its lines, the order inputs and list rows,
// cart lines and the priced quote.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/discount.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/kitchen_status.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/payment.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::order {

// ---------------------------------------------------------------- enumerations and customer

enum class OrderType { dine_in, takeout, delivery };
// A call with json::Tag<OrderType> finds this overload by argument-dependent lookup, since the
// namespace of a template argument is searched too. The describe() of a type must therefore stay
// in that type's namespace. The texts carry no values and follow the order of the enumerators.
constexpr auto describe(json::Tag<OrderType>) {
    return json::enumeration<OrderType>("OrderType", "dine_in", "takeout", "delivery");
}

// Only open orders can be saved again or merged. A merged order has given its lines to another
// one, named in Order::merged_into, while a voided one keeps its cause in void_reason.
enum class OrderStatus { open, paid, voided, merged };
constexpr auto describe(json::Tag<OrderStatus>) {
    return json::enumeration<OrderStatus>("OrderStatus", "open", "paid", "voided", "merged");
}

// The guest's optional contact details. Cleaning happens in OrderInput::validate.
struct Customer {
    // Absent and empty are different values to operator==. OrderInput::validate turns texts that
    // are empty after trimming into absent ones, so records that went through it compare equal
    // whether the guest's field was blank or left out.
    std::optional<std::string> name;
    std::optional<std::string> phone;
    std::optional<std::string> address;
    bool operator==(const Customer&) const = default;
};
// The three limits apply wherever a Customer is embedded: in OrderInput, in Order and in the
// pre-orders of online_order.hpp. Changing one here changes it for all of them.
constexpr auto describe(json::Tag<Customer>) {
    return json::record<Customer>("Customer", json::field("name", &Customer::name).max_length(80),
                                  json::field("phone", &Customer::phone).max_length(30),
                                  json::field("address", &Customer::address).max_length(300));
}

// ---------------------------------------------------------------- display forms of a line's choices

// The line's size or one picked option, with what it adds to the unit price.
struct QuotedModifier {
    std::string id;
    std::string name;
    // A difference per unit, not a price of its own: an option with 1500 raises the unit price by
    // 15.00, and so a line of 3 units by 4500 cents.
    Money price_delta_cents = 0;
    bool operator==(const QuotedModifier&) const = default;
};
constexpr auto describe(json::Tag<QuotedModifier>) {
    return json::record<QuotedModifier>(
        "QuotedModifier", json::field("id", &QuotedModifier::id).description("The size or the option's recipe line."),
        json::field("name", &QuotedModifier::name), json::field("priceDeltaCents", &QuotedModifier::price_delta_cents));
}

// One ingredient removed or added extra, with its name and extra price per unit.
struct QuotedIngredient {
    std::string ingredient_id;
    std::string name;
    recipe::Change change = recipe::Change::remove;
    // Per unit, like a modifier's delta: an extra at 500 on a line of 2 units accounts for 1000
    // cents. A removal stays at 0, so leaving something out does not lower the price.
    Money price_cents = 0;
    bool operator==(const QuotedIngredient&) const = default;
};
constexpr auto describe(json::Tag<QuotedIngredient>) {
    return json::record<QuotedIngredient>(
        "QuotedIngredient", json::field("ingredientId", &QuotedIngredient::ingredient_id),
        json::field("name", &QuotedIngredient::name), json::field("change", &QuotedIngredient::change),
        json::field("priceCents", &QuotedIngredient::price_cents).description("Extra price per unit (0 for Sin)."));
}

// ---------------------------------------------------------------- the order record

// The tax of one rate. A taxes list holds one per rate, ascending by tax_rate_id.
struct TaxLine {
    // Sort key of a taxes list. With one entry per rate in a fixed order, two lists with the same
    // content also compare equal, since vector equality goes position by position.
    std::string tax_rate_id;
    std::string name;
    std::int64_t rate_bp = 0;
    Money tax_cents = 0;
    bool operator==(const TaxLine&) const = default;
};
constexpr auto describe(json::Tag<TaxLine>) {
    return json::record<TaxLine>("TaxLine", json::field("taxRateId", &TaxLine::tax_rate_id),
                                 json::field("name", &TaxLine::name), json::field("rateBp", &TaxLine::rate_bp),
                                 json::field("taxCents", &TaxLine::tax_cents));
}

// One line of an order, as the order store computed it.
struct OrderItem {
    std::string id;
    std::string product_id;
    std::string name;  // as it was when ordered
    std::int64_t quantity = 0;
    // For one unit, with size, options and extras already in it; the modifiers and ingredients
    // below explain this number and must not be added to it again.
    Money unit_price_cents = 0;
    Money subtotal_cents = 0;
    Money tax_cents = 0;
    std::optional<std::string> tax_rate_id;
    std::int64_t tax_rate_bp = 0;
    std::optional<std::string> size_id;
    // The choices are held twice. options and changes are the picks themselves, in the form a cart
    // line takes, while modifiers and ingredients carry names and prices for display. Code that
    // edits one pair without the other leaves a line whose text does not match its picks.
    std::vector<recipe::OptionPick> options;
    std::vector<recipe::IngredientChange> changes;
    std::vector<QuotedModifier> modifiers;
    std::vector<QuotedIngredient> ingredients;
    std::optional<std::string> notes;
    // Being present is what marks a line as sent, and from then on it can only be voided.
    // kitchen_status and station_id have a meaning only together with it.
    std::optional<std::int64_t> sent_at;
    std::optional<kitchen::KitchenStatus> kitchen_status;
    std::optional<std::string> station_id;
    // A voided line stays in the order's items with this time set, so code that counts or sums
    // lines has to skip it, as OrderSummary::item_count does.
    std::optional<std::int64_t> voided_at;
    // Set by a payment for single items. It locks the line just as sending does, even if the
    // kitchen never received it.
    bool paid = false;
    std::optional<discount::Discount> discount;
    Money discount_cents = 0;  // own discount plus the share of the order discount
    std::optional<std::string> void_reason;
    bool operator==(const OrderItem&) const = default;
};
// Key names are part of the API, while the member names are free to change: a renamed member only
// needs its pointer updated here. The calls must name every member that should reach the JSON,
// because a member left out compiles without complaint.
constexpr auto describe(json::Tag<OrderItem>) {
    return json::record<OrderItem>(
        "OrderItem", json::field("id", &OrderItem::id), json::field("productId", &OrderItem::product_id),
        json::field("name", &OrderItem::name), json::field("quantity", &OrderItem::quantity),
        json::field("unitPriceCents", &OrderItem::unit_price_cents),
        json::field("subtotalCents", &OrderItem::subtotal_cents), json::field("taxCents", &OrderItem::tax_cents),
        json::field("taxRateId", &OrderItem::tax_rate_id), json::field("taxRateBp", &OrderItem::tax_rate_bp),
        json::field("sizeId", &OrderItem::size_id), json::field("options", &OrderItem::options),
        json::field("changes", &OrderItem::changes), json::field("modifiers", &OrderItem::modifiers),
        json::field("ingredients", &OrderItem::ingredients), json::field("notes", &OrderItem::notes),
        json::field("sentAt", &OrderItem::sent_at)
            .description("When it went to the kitchen; sent lines can only be voided."),
        json::field("kitchenStatus", &OrderItem::kitchen_status)
            .ref_description("Progress on the station screen, once sent."),
        json::field("stationId", &OrderItem::station_id).description("The work area it was sent to."),
        json::field("voidedAt", &OrderItem::voided_at),
        json::field("paid", &OrderItem::paid).description("Covered by a split-by-item payment; locked like a sent line."),
        json::field("discount", &OrderItem::discount).ref_description("This line's own discount, if any."),
        json::field("discountCents", &OrderItem::discount_cents)
            .description("Item discount + this line's share of the order discount."),
        json::field("voidReason", &OrderItem::void_reason));
}

// One order. Every field is filled by the order store; nothing is derived on writing.
struct Order {
    std::string id;
    std::string number;  // the daily ticket number as text
    OrderType type = OrderType::dine_in;
    OrderStatus status = OrderStatus::open;
    std::optional<std::string> table_id;
    // A copy of the name beside the id, as with staff_name below, so a reader can show the order
    // without looking up the table.
    std::optional<std::string> table_name;
    std::optional<std::int64_t> covers;
    Customer customer;
    std::optional<std::string> notes;
    std::optional<std::string> staff_id;
    std::optional<std::string> staff_name;
    std::vector<OrderItem> items;
    Money subtotal_cents = 0;
    std::optional<discount::Discount> discount;
    // Already covers the lines' own discounts. Each item's discount_cents in turn includes its
    // share of the order discount, so adding the two levels together counts money twice. For
    // example, a line with 500 of its own and a 300 share shows 800, and those 800 are part of
    // this sum.
    Money discount_cents = 0;
    Money tax_cents = 0;
    Money total_cents = 0;
    bool tax_inclusive = false;
    std::vector<TaxLine> taxes;
    // Net of refunds and without tips: a payment of 30000 with a 2000 tip, followed by a refund of
    // 5000, leaves 25000 here, 5000 in refunded_cents and 2000 in tip_cents.
    Money paid_cents = 0;
    Money refunded_cents = 0;
    // While the order is open this is total minus paid: 25000 with 10000 paid leaves 15000. Once
    // closed it is 0 whatever the two amounts are, so a voided order does not look like a debt.
    Money balance_cents = 0;
    Money tip_cents = 0;
    std::vector<payment::Payment> payments;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> closed_at;
    std::optional<std::string> void_reason;
    // Set on the order that was emptied, not on the one that received the lines; follow it from a
    // merged order to find where they are now.
    std::optional<std::string> merged_into;
    std::string channel = "pos";
    std::optional<std::int64_t> scheduled_for;
    // Raised by every change of the order; its ETag is this number quoted.
    std::int64_t revision = 1;
    bool operator==(const Order&) const = default;
};
// Nothing is computed while writing, so totals, balance and taxes are as current as the record
// passed in. Code that changes an Order in memory has to update them itself before it is written.
constexpr auto describe(json::Tag<Order>) {
    return json::record<Order>(
        "Order", json::field("id", &Order::id),
        json::field("number", &Order::number).description("Daily ticket number, e.g. \"42\"."),
        json::field("type", &Order::type), json::field("status", &Order::status),
        json::field("tableId", &Order::table_id), json::field("tableName", &Order::table_name),
        json::field("covers", &Order::covers), json::field("customer", &Order::customer),
        json::field("notes", &Order::notes), json::field("staffId", &Order::staff_id),
        json::field("staffName", &Order::staff_name), json::field("items", &Order::items),
        json::field("subtotalCents", &Order::subtotal_cents).description("Before discounts."),
        json::field("discount", &Order::discount).ref_description("The order-level discount, if any."),
        json::field("discountCents", &Order::discount_cents).description("All discounts (item + order)."),
        json::field("taxCents", &Order::tax_cents), json::field("totalCents", &Order::total_cents),
        json::field("taxInclusive", &Order::tax_inclusive), json::field("taxes", &Order::taxes),
        json::field("paidCents", &Order::paid_cents).description("Payments minus refunds (tips excluded)."),
        json::field("refundedCents", &Order::refunded_cents),
        json::field("balanceCents", &Order::balance_cents)
            .description("What is still owed (`total \xe2\x88\x92 paid` while open, 0 once closed)."),
        json::field("tipCents", &Order::tip_cents).description("Tips on top of the total."),
        json::field("payments", &Order::payments), json::field("createdAt", &Order::created_at),
        json::field("updatedAt", &Order::updated_at), json::field("closedAt", &Order::closed_at),
        json::field("voidReason", &Order::void_reason),
        json::field("mergedInto", &Order::merged_into).description("`merged`: the order its lines went to."),
        json::field("channel", &Order::channel).description("Where it came from: `pos` or `tavlo_online`."),
        json::field("scheduledFor", &Order::scheduled_for)
            .description("When it must be ready (ms), for orders placed ahead; `null` = now."),
        json::field("revision", &Order::revision)
            .description("Raised by every change of the order; an answer's `ETag` is it in quotes, for `If-Match`."));
}

// ---------------------------------------------------------------- cart lines

// A line's bounds, as the register's cart keeps them: its quantity and
// the characters of its note.
inline constexpr std::int64_t kMaxLineQuantity = 999;
// A count of characters, not bytes: 200 letters ñ are 400 bytes in UTF-8, so comparing the size()
// of a std::string with this limit would refuse a note that fits.
inline constexpr std::size_t kMaxLineNotes = 200;

// One line as a register enters it, before pricing. Nothing is checked here:
// quoting refuses lines that do not fit the menu.
struct CartLine {
    std::string product_id;
    // Starts at 0, which lies outside the range of 1 to 999, so a line whose quantity was never
    // set does not pass for a valid one.
    std::int64_t quantity = 0;
    std::optional<std::string> size_id;
    // Absent: the recipe's default picks; empty: nothing picked.
    std::optional<std::vector<recipe::OptionPick>> options;
    // Removals and extras on the recipe's base lines. The same data is called changes in OrderItem
    // and QuotedLine, where the name ingredients belongs to the display form instead.
    std::vector<recipe::IngredientChange> ingredients;
    std::optional<std::string> notes;
    bool operator==(const CartLine&) const = default;
};
// The upper bound of 999 is written out here and also stands in kMaxLineQuantity; change both
// together. Since this description is flattened into OrderLineInput and OnlineLine, a key added
// here also appears in those two and must not repeat itemId or name.
constexpr auto describe(json::Tag<CartLine>) {
    return json::record<CartLine>(
               "CartLine", json::field("productId", &CartLine::product_id),
               json::field("quantity", &CartLine::quantity).range(1, 999),
               json::field("sizeId", &CartLine::size_id)
                   .description("Required when the product has more than one size."),
               json::field("options", &CartLine::options)
                   .description("Picked options of the recipe's choice groups, defaults included.\n"
                                "Omitted = the defaults."),
               json::field("ingredients", &CartLine::ingredients)
                   .defaulted()
                   .description("Sin / Extra on the recipe's base lines."),
               json::field("notes", &CartLine::notes))
        .description("One line as the register sends it.");
}

// The cart sent to be quoted.
struct QuoteInput {
    std::vector<CartLine> lines;
    bool operator==(const QuoteInput&) const = default;
};
// Sets no minimum number of lines, unlike OrderInput, so an empty cart is within the described
// form of a quote but not of an order.
constexpr auto describe(json::Tag<QuoteInput>) {
    return json::record<QuoteInput>("QuoteInput", json::field("lines", &QuoteInput::lines));
}

// ---------------------------------------------------------------- the quote

// One priced cart line.
struct QuotedLine {
    std::string product_id;
    std::string name;
    std::int64_t quantity = 0;
    Money unit_price_cents = 0;
    Money subtotal_cents = 0;
    Money tax_cents = 0;
    std::optional<std::string> tax_rate_id;
    std::int64_t tax_rate_bp = 0;  // 0 without a tax rate
    std::optional<std::string> size_id;
    std::vector<recipe::OptionPick> options;  // the picks priced, defaults included
    // To quote or save a priced line again, copy options to CartLine::options and this to
    // CartLine::ingredients. The ingredients member below has the fitting name but the wrong type:
    // it is for display and also lists default options the guest did not pick.
    std::vector<recipe::IngredientChange> changes;
    std::vector<QuotedModifier> modifiers;
    std::vector<QuotedIngredient> ingredients;
    std::optional<std::string> notes;
    bool operator==(const QuotedLine&) const = default;
};
// The options written here include the defaults. Sending them back thus pins the picks, whereas a
// cart line without options takes whatever defaults the recipe has at that moment.
constexpr auto describe(json::Tag<QuotedLine>) {
    return json::record<QuotedLine>(
        "QuotedLine", json::field("productId", &QuotedLine::product_id), json::field("name", &QuotedLine::name),
        json::field("quantity", &QuotedLine::quantity), json::field("unitPriceCents", &QuotedLine::unit_price_cents),
        json::field("subtotalCents", &QuotedLine::subtotal_cents), json::field("taxCents", &QuotedLine::tax_cents),
        json::field("taxRateId", &QuotedLine::tax_rate_id), json::field("taxRateBp", &QuotedLine::tax_rate_bp),
        json::field("sizeId", &QuotedLine::size_id),
        json::field("options", &QuotedLine::options)
            .description("What was picked, defaults included (send back as `options`)."),
        json::field("changes", &QuotedLine::changes)
            .description("Sin / Extra on base lines (send back as `ingredients`)."),
        json::field("modifiers", &QuotedLine::modifiers)
            .description("For display: the size (if any) and picked options, in recipe order."),
        json::field("ingredients", &QuotedLine::ingredients)
            .description("For display: Sin / Extra, including unpicked default options."),
        json::field("notes", &QuotedLine::notes));
}

// A priced cart.
struct Quote {
    std::vector<QuotedLine> lines;
    Money subtotal_cents = 0;
    Money tax_cents = 0;
    Money total_cents = 0;
    bool tax_inclusive = false;
    // Broken down by rate, in the order TaxLine requires, while each line's tax_cents shows the
    // same tax split by line.
    std::vector<TaxLine> taxes;
    bool operator==(const Quote&) const = default;
};
constexpr auto describe(json::Tag<Quote>) {
    return json::record<Quote>("Quote", json::field("lines", &Quote::lines),
                               json::field("subtotalCents", &Quote::subtotal_cents),
                               json::field("taxCents", &Quote::tax_cents), json::field("totalCents", &Quote::total_cents),
                               json::field("taxInclusive", &Quote::tax_inclusive), json::field("taxes", &Quote::taxes));
}

// ---------------------------------------------------------------- order inputs

// A line when saving an order: a cart line, plus the existing line it keeps or updates.
struct OrderLineInput {
    std::optional<std::string> item_id;  // absent: a new line
    CartLine line;
    bool operator==(const OrderLineInput&) const = default;
};
// Flattening makes an edited line a cart line with one more key, as in {"itemId": "i7",
// "productId": "p1", "quantity": 2}. Without itemId the same object adds a new line, so a client
// that drops the key duplicates a line instead of updating it.
constexpr auto describe(json::Tag<OrderLineInput>) {
    return json::record<OrderLineInput>(
               "OrderLineInput",
               json::field("itemId", &OrderLineInput::item_id)
                   .description("Existing line to keep/update; omit for a new line."),
               json::flattened(&OrderLineInput::line))
        .description("A line when saving an order. `item_id` refers to an existing line.");
}

// Creates an open order, or replaces an open order's details and unsent lines.
struct OrderInput {
    OrderType type = OrderType::dine_in;
    // Needed for dine-in only. validate() clears it for takeout and delivery, so a table left over
    // from an earlier choice of type does not stay with the order.
    std::optional<std::string> table_id;
    std::optional<std::int64_t> covers;
    Customer customer;
    std::optional<std::string> notes;
    // On a save over an open order these replace its unsent lines; a line to be kept has to be
    // listed again with its item_id.
    std::vector<OrderLineInput> lines;

    // Trims the customer's texts and the notes (empty becomes absent), bounds
    // covers, asks a table of dine-in and an address of delivery orders, drops
    // the table of the others and refuses an order without lines.
    std::expected<OrderInput, validation::ValidationErrors> validate() &&;

    // Compares lines by position, so the same lines in another order count as a different input.
    bool operator==(const OrderInput&) const = default;
};
// The schema rule mirrors validate(), and the two must change together. For dine_in, required
// alone would accept "tableId": null, so the type is demanded as well. For delivery, the pattern
// asks for one non-blank character, which refuses an address of spaces just as trimming does. A
// takeout order matches neither condition. Both conditions also hold when type is missing, because
// properties ignores absent keys.
constexpr auto describe(json::Tag<OrderInput>) {
    return json::record<OrderInput>(
               "OrderInput", json::field("type", &OrderInput::type), json::field("tableId", &OrderInput::table_id),
               json::field("covers", &OrderInput::covers).range(1, 99),
               json::field("customer", &OrderInput::customer).defaulted(),
               json::field("notes", &OrderInput::notes).max_length(300),
               json::field("lines", &OrderInput::lines).min_items(1))
        .description("Creates an open order, or replaces an open order's details and unsent lines.")
        // validate(): a dine-in order needs its table, a delivery its address.
        .schema_rule(R"({"allOf": [
            {"if": {"properties": {"type": {"const": "dine_in"}}},
             "then": {"required": ["tableId"], "properties": {"tableId": {"type": "string"}}}},
            {"if": {"properties": {"type": {"const": "delivery"}}},
             "then": {"required": ["customer"],
                      "properties": {"customer": {"required": ["address"],
                                                  "properties": {"address": {"type": "string", "pattern": "\\S"}}}}}}]})");
}

// Brings another open order's lines into this one.
struct MergeInput {
    // The order that loses its lines; the receiving one is named in the request path. Swapping the
    // two closes the wrong order and frees the wrong table.
    std::string from_order_id;
    bool operator==(const MergeInput&) const = default;
};
constexpr auto describe(json::Tag<MergeInput>) {
    return json::record<MergeInput>(
               "MergeInput", json::field("fromOrderId", &MergeInput::from_order_id)
                                 .description("The order to empty and close (its table becomes free)."))
        .description("`POST /orders/{id}/merge`: bring another open order's lines into this one.");
}

// Voiding one item or a whole order.
struct VoidInput {
    std::string reason;
    // Has three states: true counts the items as waste, false returns them to stock, absent leaves
    // it to the setting. Test it with has_value() and read it with *, because a bare if (was_made)
    // is also true when it holds false.
    std::optional<bool> was_made;  // absent: the inventory setting decides

    // The reason is required, trimmed, at most 120 characters.
    std::expected<VoidInput, validation::ValidationErrors> validate() &&;

    bool operator==(const VoidInput&) const = default;
};
// The limit of 120 has to match the one validate() applies to the trimmed reason.
constexpr auto describe(json::Tag<VoidInput>) {
    return json::record<VoidInput>(
               "VoidInput", json::field("reason", &VoidInput::reason).text(120),
               json::field("wasMade", &VoidInput::was_made)
                   .description("Was it already made? Made items count as waste; others return to\n"
                                "stock. Omit to use `inventory.void_made_default` (required when that\n"
                                "is \"ask\" and the item was sent to the kitchen)."))
        .description("Voiding an item or a whole order.");
}

// ---------------------------------------------------------------- order list rows

// One row of the order list: the short form of an order.
struct OrderSummary {
    std::string id;
    std::string number;
    OrderType type = OrderType::dine_in;
    OrderStatus status = OrderStatus::open;
    std::optional<std::string> table_name;
    std::optional<std::string> customer_name;
    std::optional<std::string> staff_name;
    // Counts units, not lines: with lines of 2 and 3 and a voided one of 4 this is 5.
    std::int64_t item_count = 0;  // quantities of the lines not voided
    Money total_cents = 0;
    std::int64_t created_at = 0;
    // One value for the whole order: with two dishes sent and only one of them ready, it is not
    // yet ready.
    std::optional<kitchen::KitchenStatus> kitchen_status;  // absent when nothing is sent
    std::string channel = "pos";
    std::optional<std::int64_t> scheduled_for;
    bool operator==(const OrderSummary&) const = default;
};
// The names of table, customer and staff are written without their ids, so a client that needs
// those has to fetch the full order by id.
constexpr auto describe(json::Tag<OrderSummary>) {
    return json::record<OrderSummary>(
        "OrderSummary", json::field("id", &OrderSummary::id), json::field("number", &OrderSummary::number),
        json::field("type", &OrderSummary::type), json::field("status", &OrderSummary::status),
        json::field("tableName", &OrderSummary::table_name), json::field("customerName", &OrderSummary::customer_name),
        json::field("staffName", &OrderSummary::staff_name), json::field("itemCount", &OrderSummary::item_count),
        json::field("totalCents", &OrderSummary::total_cents), json::field("createdAt", &OrderSummary::created_at),
        json::field("kitchenStatus", &OrderSummary::kitchen_status)
            .ref_description("Progress of what was sent: `ready` when all of it is."),
        json::field("channel", &OrderSummary::channel).description("`pos` or `tavlo_online`."),
        json::field("scheduledFor", &OrderSummary::scheduled_for)
            .description("When it must be ready (ms); `null` = now."));
}

}  // namespace tavlo::core::order

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_ORDER_RECORDS(X) \
    X(tavlo::core::order::OrderType) \
    X(tavlo::core::order::OrderStatus) \
    X(tavlo::core::order::Customer) \
    X(tavlo::core::order::QuotedModifier) \
    X(tavlo::core::order::QuotedIngredient) \
    X(tavlo::core::order::TaxLine) \
    X(tavlo::core::order::OrderItem) \
    X(tavlo::core::order::Order) \
    X(tavlo::core::order::CartLine) \
    X(tavlo::core::order::QuoteInput) \
    X(tavlo::core::order::QuotedLine) \
    X(tavlo::core::order::Quote) \
    X(tavlo::core::order::OrderLineInput) \
    X(tavlo::core::order::OrderInput) \
    X(tavlo::core::order::MergeInput) \
    X(tavlo::core::order::VoidInput) \
    X(tavlo::core::order::OrderSummary)
// Must come after the last describe(), because their auto return types are known only once their
// bodies have been seen. A type added to this header also needs an entry in the list above, with a
// backslash on each line but the last.
TAVLO_CORE_ORDER_RECORDS(TAVLO_JSON_EXTERN)
