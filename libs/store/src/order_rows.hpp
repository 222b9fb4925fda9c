#pragma once

// The order side's rows described once, for every read of them: the order
// view, the kitchen board and the send. Columns are read by name; the
// selects name them so.

#include "row.hpp"
#include "tavlo/core/kitchen.hpp"
#include "tavlo/core/order.hpp"
#include "tavlo/core/payment.hpp"

namespace tavlo::store::order_rows {

namespace order = core::order;
namespace ck = core::kitchen;

// order_item_modifier: the modifier's id as modifier_id.
inline constexpr auto kModifier = row::record<order::QuotedModifier>(
    row::column("modifier_id", &order::QuotedModifier::id), row::column("name_snapshot", &order::QuotedModifier::name),
    row::column("price_delta_cents", &order::QuotedModifier::price_delta_cents));

// order_item_ingredient: "extra" reads as extra, any other text as remove.
inline constexpr auto kIngredient = row::record<order::QuotedIngredient>(
    row::column("ingredient_id", &order::QuotedIngredient::ingredient_id),
    row::column("name_snapshot", &order::QuotedIngredient::name),
    row::readings(row::column("change", &order::QuotedIngredient::change), core::recipe::Change::remove),
    row::column("price_cents", &order::QuotedIngredient::price_cents));

// order_item, with `paid` computed; its discount's three columns are read
// apart. An unknown stored kitchen status reads as none.
inline constexpr auto kItem = row::record<order::OrderItem>(
    row::column("id", &order::OrderItem::id), row::column("product_id", &order::OrderItem::product_id),
    row::column("name_snapshot", &order::OrderItem::name), row::column("quantity", &order::OrderItem::quantity),
    row::column("unit_price_cents", &order::OrderItem::unit_price_cents),
    row::column("subtotal_cents", &order::OrderItem::subtotal_cents),
    row::column("tax_cents", &order::OrderItem::tax_cents), row::column("tax_rate_id", &order::OrderItem::tax_rate_id),
    row::column("tax_rate_bp", &order::OrderItem::tax_rate_bp), row::column("notes", &order::OrderItem::notes),
    row::column("sent_at", &order::OrderItem::sent_at),
    row::readings(row::column("kitchen_status", &order::OrderItem::kitchen_status),
                  std::optional<ck::KitchenStatus>()),
    row::column("station_id", &order::OrderItem::station_id), row::column("voided_at", &order::OrderItem::voided_at),
    row::column("paid", &order::OrderItem::paid), row::column("discount_cents", &order::OrderItem::discount_cents),
    row::column("void_reason", &order::OrderItem::void_reason),
    row::column("recipe_size_id", &order::OrderItem::size_id));

// orders with its table's and staff member's names; its discount's three
// columns are read apart. Unknown stored texts read as takeout and open.
inline constexpr auto kOrder = row::record<order::Order>(
    row::column("id", &order::Order::id), row::column("number", &order::Order::number),
    row::readings(row::column("type", &order::Order::type), order::OrderType::takeout),
    row::readings(row::column("status", &order::Order::status), order::OrderStatus::open),
    row::column("table_id", &order::Order::table_id), row::column("table_name", &order::Order::table_name),
    row::column("covers", &order::Order::covers),
    row::column("customer_name", &order::Order::customer, &order::Customer::name),
    row::column("customer_phone", &order::Order::customer, &order::Customer::phone),
    row::column("customer_address", &order::Order::customer, &order::Customer::address),
    row::column("notes", &order::Order::notes), row::column("staff_id", &order::Order::staff_id),
    row::column("staff_name", &order::Order::staff_name), row::column("subtotal_cents", &order::Order::subtotal_cents),
    row::column("tax_cents", &order::Order::tax_cents), row::column("total_cents", &order::Order::total_cents),
    row::column("paid_cents", &order::Order::paid_cents), row::column("tip_cents", &order::Order::tip_cents),
    row::column("created_at", &order::Order::created_at), row::column("updated_at", &order::Order::updated_at),
    row::column("closed_at", &order::Order::closed_at), row::column("discount_cents", &order::Order::discount_cents),
    row::column("refunded_cents", &order::Order::refunded_cents),
    row::column("void_reason", &order::Order::void_reason), row::column("merged_into", &order::Order::merged_into),
    row::column("channel", &order::Order::channel), row::column("scheduled_for", &order::Order::scheduled_for),
    row::column("revision", &order::Order::revision));

// A payment with its staff member's name and its refunds summed; its lines
// are read apart. An unknown stored method reads as cash.
inline constexpr auto kPayment = row::record<core::payment::Payment>(
    row::column("id", &core::payment::Payment::id),
    row::readings(row::column("method", &core::payment::Payment::method), core::payment::Method::cash),
    row::column("amount_cents", &core::payment::Payment::amount_cents),
    row::column("tip_cents", &core::payment::Payment::tip_cents),
    row::column("tendered_cents", &core::payment::Payment::tendered_cents),
    row::column("change_cents", &core::payment::Payment::change_cents),
    row::column("reference", &core::payment::Payment::reference),
    row::column("staff_id", &core::payment::Payment::staff_id),
    row::column("staff_name", &core::payment::Payment::staff_name),
    row::column("created_at", &core::payment::Payment::created_at),
    row::column("refunded_cents", &core::payment::Payment::refunded_cents));

// A sent line as the kitchen shows it; whether it is voided is read apart,
// from voided_at. NULL or an unknown stored status reads as new.
inline constexpr auto kKitchenItem = row::record<ck::KitchenItem>(
    row::column("id", &ck::KitchenItem::id), row::column("name_snapshot", &ck::KitchenItem::name),
    row::column("quantity", &ck::KitchenItem::quantity), row::column("notes", &ck::KitchenItem::notes),
    row::readings(row::column("kitchen_status", &ck::KitchenItem::status), ck::KitchenStatus::new_,
                  ck::KitchenStatus::new_));

// The order and work area a sent line's ticket shows. An unknown stored type
// reads as takeout.
inline constexpr auto kTicket = row::record<ck::Ticket>(
    row::column("order_id", &ck::Ticket::order_id), row::column("number", &ck::Ticket::number),
    row::readings(row::column("order_type", &ck::Ticket::type), order::OrderType::takeout),
    row::column("table_name", &ck::Ticket::table_name), row::column("customer_name", &ck::Ticket::customer_name),
    row::column("covers", &ck::Ticket::covers), row::column("order_notes", &ck::Ticket::order_notes),
    row::column("station_id", &ck::Ticket::station_id), row::column("station_name", &ck::Ticket::station_name),
    row::column("sent_at", &ck::Ticket::sent_at));

}  // namespace tavlo::store::order_rows
