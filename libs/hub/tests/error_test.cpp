/*
 * Checks how errors raised by the store modules and by plugins turn into the hub's API errors:
 * HTTP status, code, message, optional details and the text written to standard error. A table of
 * cases holds one deferred conversion per row next to the expected results, and a single test
 * walks it, capturing standard error around each conversion. That walk compares bodies as parsed
 * JSON, so the smaller tests after it pin the exact bytes, the HTTP response built from an error,
 * the replacing of details and the answer to an unexpected exception. The tests share no mutable
 * state of their own, but a capture of standard error has to be read before the next one starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "tavlo/core/error.hpp"
#include "tavlo/hub/error.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/service_requests.hpp"

namespace tavlo::hub {
namespace {

using nlohmann::json;
namespace st = tavlo::store;

// One row of the conversion table. Rows are filled by position, so the order of these members is
// part of the table's format: a member inserted in the middle shifts the meaning of the later
// values in each row.
struct Case {
    // Used as the trace text when a check fails; nothing is compared with it.
    std::string name;
    // A callable rather than a finished ApiError, because the conversion itself may write to
    // standard error. Building the table must not trigger that output; it has to appear while the
    // test is capturing, so that it can be matched to its row.
    std::function<ApiError()> make;
    // The numeric HTTP status, compared with status_code(). The tests further down compare a built
    // response with the Status enum instead.
    int status;
    std::string code;
    std::string message;
    // Rows with details pass an object such as json{{"itemId", "item-1"}}. The outer braces hold
    // one pair whose first element is a string, which the JSON library reads as an object, here
    // {"itemId":"item-1"}, and not as a nested array.
    json details;             // null: no details key at all
    // Matched exactly, including the closing newline. An empty string is a real expectation too:
    // the conversion must write nothing, as for refusals like "order not open".
    std::string stderr_line;  // what the conversion writes to standard error
};

// Builds the details expected for a validation failure with one field. field("tableId", "unknown")
// gives {"fields":[{"code":"unknown","field":"tableId"}]}. The explicit json::array keeps the list
// an array even with a single entry, since the library otherwise decides between array and object
// from the shape of the braces.
json field(std::string f, std::string c) { return {{"fields", json::array({{{"field", f}, {"code", c}}})}}; }
// Builds the message that goes with field() for the same pair, so a validation row calls both with
// equal arguments. invalid("lines", "required") gives "invalid input (lines: required)". It covers
// one failure only; several are joined by a comma and a space inside the same parentheses, as the
// exact body test below shows.
std::string invalid(std::string f, std::string c) { return "invalid input (" + f + ": " + c + ")"; }

// The stand-by database failure, wrapped in turn by many of the error types in the table. It
// passes no second argument, and the rows that use it expect no details, unlike the "store disk
// full" row, which passes 13 with its text and expects a disk_full cause.
st::Error db_error() { return st::Error::database("disk I/O error"); }

// Builds the whole table, grouped by the area the error comes from. The "wraps" rows check that an
// outer error answers exactly like the one inside it: a PayError around OrderError NotOpen expects
// the same 409 and order_not_open as the plain order error. When a new kind of error gets a
// conversion, its row belongs here. The lambdas capture nothing; they reach db_error() and the
// Kind aliases, which need no capture.
std::vector<Case> cases() {
    using st::orders::OrderError;
    using OK = OrderError::Kind;
    using MK = st::menu::MenuError::Kind;
    using IK = st::inventory::InventoryError::Kind;
    using SK = st::service_requests::ServiceError::Kind;
    // The generic message for failures the client can do nothing about. Rows that expect it also
    // expect the real cause on standard error, so the detail stays available on the hub while the
    // body doesn't show it. The last test spells out the same sentence in full, so a change of
    // wording has to be made in both places.
    const std::string internal = "Something went wrong on the hub";
    // What converting db_error() should log: the "store error: " prefix, the text given to
    // db_error() and one newline. The prefix stays the same however many error types wrap the
    // failure, so the "store" rows of the different modules can share this string.
    const std::string store_line = "store error: disk I/O error\n";
    return {
        {"store", [] { return api_error(db_error()); }, 500, "internal_error", internal, nullptr, store_line},
        {"store disk full",
         [] { return api_error(st::Error::database("the disk holding /srv/data is full (12 KB free)", 13)); }, 500,
         "internal_error", internal, json{{"cause", "disk_full"}},
         "store error: the disk holding /srv/data is full (12 KB free)\n"},
        {"store json",
         [] { return api_error(st::Error::json("setting", "expected value")); }, 500, "internal_error", internal,
         nullptr, "store error: invalid JSON in setting: expected value\n"},
        // Said once, where the damage was found; every refused write says it again.
        {"store damaged",
         [] { return api_error(st::Error(st::DamagedError{"the database /srv/tavlo.db is damaged (x); restore a backup"})); },
         500, "database_damaged", "the database /srv/tavlo.db is damaged (x); restore a backup", nullptr, ""},
        // backups
        {"backup no file", [] { return api_error(st::backup::BackupError(st::backup::Unavailable{})); }, 409,
         "backups_unavailable", "This hub has no database file to back up", nullptr, ""},
        {"backup invalid", [] { return api_error(st::backup::BackupError(st::backup::Invalid{"no migrations"})); },
         422, "invalid_backup", "That file isn't a usable tavlo backup (no migrations)", nullptr, ""},
        {"backup too new", [] { return api_error(st::backup::BackupError(st::backup::TooNew{})); }, 422,
         "backup_too_new", "That backup was made by a newer version of tavlo", nullptr, ""},
        {"backup write failed",
         [] {
             // A failed backup write is the case where the cause does reach the client: the I/O
             // text becomes part of the message, under backup_failed, and nothing is logged. The
             // next row puts a database error in the same Failed wrapper and expects the generic
             // 500 with a log line, so the result depends on the kind of store error inside and
             // not on the wrapper.
             return api_error(st::backup::BackupError(
                 st::backup::Failed{st::Error::io("No space left on device", std::make_error_code(std::errc::no_space_on_device))}));
         },
         500, "backup_failed", "Couldn't write the backup: No space left on device", nullptr, ""},
        {"backup database failed", [] { return api_error(st::backup::BackupError(st::backup::Failed{db_error()})); },
         500, "internal_error", internal, nullptr, store_line},
        // menu and recipes
        {"menu not found", [] { return api_error(st::menu::MenuError::not_found("product")); }, 404, "not_found",
         "No such product", nullptr, ""},
        {"menu unknown category", [] { return api_error(st::menu::MenuError::of(MK::UnknownCategory)); }, 422,
         "validation_failed", invalid("categoryId", "unknown"), field("categoryId", "unknown"), ""},
        {"menu unknown tax rate", [] { return api_error(st::menu::MenuError::of(MK::UnknownTaxRate)); }, 422,
         "validation_failed", invalid("taxRateId", "unknown"), field("taxRateId", "unknown"), ""},
        {"menu barcode", [] { return api_error(st::menu::MenuError::of(MK::BarcodeTaken)); }, 409, "barcode_taken",
         "Another product already uses this barcode", nullptr, ""},
        {"menu category not empty", [] { return api_error(st::menu::MenuError::of(MK::CategoryNotEmpty)); }, 409,
         "category_not_empty", "Move or remove its products first", nullptr, ""},
        {"menu default rate", [] { return api_error(st::menu::MenuError::of(MK::DefaultTaxRate)); }, 409,
         "default_tax_rate", "Choose another default rate first", nullptr, ""},
        {"menu rate in use", [] { return api_error(st::menu::MenuError::of(MK::TaxRateInUse)); }, 409,
         "tax_rate_in_use", "Products still use this tax rate", nullptr, ""},
        {"menu unknown station", [] { return api_error(st::menu::MenuError::of(MK::UnknownStation)); }, 422,
         "validation_failed", invalid("stationId", "unknown"), field("stationId", "unknown"), ""},
        {"menu store", [] { return api_error(st::menu::MenuError(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
        {"recipe not found", [] { return api_error(st::recipe::RecipeError::not_found("recipe")); }, 404,
         "not_found", "No such recipe", nullptr, ""},
        {"recipe unknown ingredient",
         [] { return api_error(st::recipe::RecipeError::of(st::recipe::RecipeError::Kind::UnknownIngredient)); }, 422,
         "validation_failed", invalid("lines", "unknown_ingredient"), field("lines", "unknown_ingredient"), ""},
        {"recipe prices",
         [] { return api_error(st::recipe::RecipeError::of(st::recipe::RecipeError::Kind::InvalidPrices)); }, 422,
         "validation_failed", invalid("pricesCents", "invalid"), field("pricesCents", "invalid"), ""},
        {"recipe wraps menu", [] { return api_error(st::recipe::RecipeError(st::menu::MenuError::of(MK::BarcodeTaken))); },
         409, "barcode_taken", "Another product already uses this barcode", nullptr, ""},
        {"recipe store", [] { return api_error(st::recipe::RecipeError(db_error())); }, 500, "internal_error",
         internal, nullptr, store_line},
        // inventory
        {"ingredient not found", [] { return api_error(st::inventory::InventoryError(IK::not_found)); }, 404,
         "not_found", "No such ingredient", nullptr, ""},
        {"ingredient in use", [] { return api_error(st::inventory::InventoryError(IK::in_use)); }, 409,
         "ingredient_in_use", "Remove it from recipes first", nullptr, ""},
        {"inventory unknown category", [] { return api_error(st::inventory::InventoryError(IK::unknown_category)); },
         422, "validation_failed", invalid("categoryId", "unknown"), field("categoryId", "unknown"), ""},
        {"inventory category not found",
         [] { return api_error(st::inventory::InventoryError(IK::category_not_found)); }, 404, "not_found",
         "No such category", nullptr, ""},
        {"inventory store", [] { return api_error(st::inventory::InventoryError(db_error())); }, 500,
         "internal_error", internal, nullptr, store_line},
        // orders and carts
        {"order not found", [] { return api_error(OrderError::of(OK::NotFound)); }, 404, "not_found", "No such order",
         nullptr, ""},
        {"order not open", [] { return api_error(OrderError::of(OK::NotOpen)); }, 409, "order_not_open",
         "The order is already closed", nullptr, ""},
        {"order table unknown", [] { return api_error(OrderError::of(OK::TableNotFound)); }, 422, "validation_failed",
         invalid("tableId", "unknown"), field("tableId", "unknown"), ""},
        {"order table occupied", [] { return api_error(OrderError::of(OK::TableOccupied)); }, 409, "table_occupied",
         "That table already has an open order", nullptr, ""},
        {"order table joined", [] { return api_error(OrderError::of(OK::TableJoined)); }, 409, "table_joined",
         "That table is joined to another; use that one", nullptr, ""},
        {"order sent item missing", [] { return api_error(OrderError::sent_item_missing("item-1")); }, 409,
         "sent_item_missing", "Items already sent to the kitchen can only be voided", json{{"itemId", "item-1"}}, ""},
        {"order unknown item", [] { return api_error(OrderError::unknown_item("item-9")); }, 422, "validation_failed",
         invalid("lines", "unknown_item"), field("lines", "unknown_item"), ""},
        {"order nothing to send", [] { return api_error(OrderError::of(OK::NothingToSend)); }, 409, "nothing_to_send",
         "Everything was already sent", nullptr, ""},
        {"order station closed", [] { return api_error(OrderError::station_closed("Burger")); }, 409,
         "station_closed", "Burger: its work area is closed. Remove it or open the area.", nullptr, ""},
        {"order below paid", [] { return api_error(OrderError::of(OK::BelowPaid)); }, 409, "below_paid",
         "The order total can't go below what was already paid", nullptr, ""},
        {"order same order", [] { return api_error(OrderError::of(OK::SameOrder)); }, 422, "validation_failed",
         invalid("fromOrderId", "same_order"), field("fromOrderId", "same_order"), ""},
        {"order has payments", [] { return api_error(OrderError::of(OK::HasPayments)); }, 409, "order_has_payments",
         "That order already has payments. Charge or refund them first.", nullptr, ""},
        {"order has discount", [] { return api_error(OrderError::of(OK::HasDiscount)); }, 409, "order_has_discount",
         "That order has a discount on the whole order. Remove it first.", nullptr, ""},
        {"order wraps cart line", [] { return api_error(OrderError(st::cart::CartError::line(2, "quantity", "too_low"))); },
         422, "validation_failed", invalid("lines.2.quantity", "too_low"), field("lines.2.quantity", "too_low"), ""},
        {"order store", [] { return api_error(OrderError(db_error())); }, 500, "internal_error", internal, nullptr,
         store_line},
        {"cart empty", [] { return api_error(st::cart::CartError::empty()); }, 422, "validation_failed",
         invalid("lines", "required"), field("lines", "required"), ""},
        {"cart store", [] { return api_error(st::cart::CartError(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
        // payments, refunds, voids
        {"pay wraps order", [] { return api_error(st::payments::PayError(OrderError::of(OK::NotOpen))); }, 409,
         "order_not_open", "The order is already closed", nullptr, ""},
        {"pay unknown items", [] { return api_error(st::payments::PayError(st::payments::ItemNotFound{"x"})); }, 422,
         "validation_failed", invalid("itemIds", "unknown"), field("itemIds", "unknown"), ""},
        {"pay item paid", [] { return api_error(st::payments::PayError(st::payments::ItemAlreadyPaid{"item-2"})); },
         409, "item_already_paid", "That item was already paid", json{{"itemId", "item-2"}}, ""},
        {"pay overpayment", [] { return api_error(st::payments::PayError(st::payments::Overpayment{1250})); }, 409,
         "overpayment", "The amount is more than what is owed", json{{"balanceCents", 1250}}, ""},
        {"pay amount out of range", [] { return api_error(st::payments::PayError(st::payments::ZeroAmount{})); }, 422,
         "validation_failed", invalid("amountCents", "out_of_range"), field("amountCents", "out_of_range"), ""},
        {"pay tendered too low", [] { return api_error(st::payments::PayError(st::payments::Tendered{false})); }, 422,
         "validation_failed", invalid("tenderedCents", "too_low"), field("tenderedCents", "too_low"), ""},
        {"pay card mismatch", [] { return api_error(st::payments::PayError(st::payments::Tendered{true})); }, 422,
         "validation_failed", invalid("tenderedCents", "card_mismatch"), field("tenderedCents", "card_mismatch"), ""},
        {"pay key reused", [] { return api_error(st::payments::PayError(st::payments::KeyReused{})); }, 409,
         "idempotency_key_reused", "This idempotency key was already used for another request", nullptr, ""},
        {"refund not found", [] { return api_error(st::payments::RefundError(st::payments::PaymentNotFound{})); }, 404,
         "not_found", "No such payment", nullptr, ""},
        {"refund too large", [] { return api_error(st::payments::RefundError(st::payments::TooLarge{300})); }, 409,
         "refund_too_large", "That is more than what is left to refund", json{{"refundableCents", 300}}, ""},
        {"refund key reused", [] { return api_error(st::payments::RefundError(st::payments::KeyReused{})); }, 409,
         "idempotency_key_reused", "This idempotency key was already used for another request", nullptr, ""},
        {"refund store", [] { return api_error(st::payments::RefundError(db_error())); }, 500, "internal_error",
         internal, nullptr, store_line},
        {"void wraps order", [] { return api_error(st::voids::VoidError(OrderError::of(OK::NotFound))); }, 404,
         "not_found", "No such order", nullptr, ""},
        {"void item paid", [] { return api_error(st::voids::VoidError(st::voids::ItemPaid{"item-3"})); }, 409,
         "item_already_paid", "That item was paid; refund the payment instead", json{{"itemId", "item-3"}}, ""},
        {"void has payments", [] { return api_error(st::voids::VoidError(st::voids::HasPayments{})); }, 409,
         "order_has_payments", "Refund the payments before voiding the order", nullptr, ""},
        // staff, floor, shifts
        {"staff not found", [] { return api_error(st::staff::StaffError(st::staff::NotFound{})); }, 404, "not_found",
         "No such staff member", nullptr, ""},
        {"staff last owner", [] { return api_error(st::staff::StaffError(st::staff::LastOwner{})); }, 409,
         "last_owner", "The restaurant needs at least one active owner", nullptr, ""},
        {"staff store", [] { return api_error(st::staff::StaffError(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
        {"floor not found", [] { return api_error(st::floor::FloorError(st::floor::NotFound{"area"})); }, 404,
         "not_found", "No such area", nullptr, ""},
        {"floor area not empty", [] { return api_error(st::floor::FloorError(st::floor::AreaNotEmpty{})); }, 409,
         "area_not_empty", "Move or remove its tables first", nullptr, ""},
        {"floor table in use", [] { return api_error(st::floor::FloorError(st::floor::TableInUse{})); }, 409,
         "table_in_use", "The table has an open order", nullptr, ""},
        {"floor same table", [] { return api_error(st::floor::FloorError(st::floor::SameTable{})); }, 422,
         "validation_failed", invalid("tableId", "same_table"), field("tableId", "same_table"), ""},
        {"floor already joined", [] { return api_error(st::floor::FloorError(st::floor::AlreadyJoined{})); }, 409,
         "table_already_joined", "One of the tables is already joined to another; split it first", nullptr, ""},
        {"floor not joined", [] { return api_error(st::floor::FloorError(st::floor::NotJoined{})); }, 409,
         "table_not_joined", "The table isn't joined to another", nullptr, ""},
        {"floor wraps order",
         [] { return api_error(st::floor::FloorError(st::floor::OrderFailed{OrderError::of(OK::HasPayments)})); },
         409, "order_has_payments", "That order already has payments. Charge or refund them first.", nullptr, ""},
        {"floor store", [] { return api_error(st::floor::FloorError(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
        {"shift not found", [] { return api_error(st::shifts::ShiftError(st::shifts::NotFound{})); }, 404,
         "not_found", "No such shift", nullptr, ""},
        {"shift already open", [] { return api_error(st::shifts::ShiftError(st::shifts::AlreadyOpen{})); }, 409,
         "shift_already_open", "A shift is already open", nullptr, ""},
        {"shift closed", [] { return api_error(st::shifts::ShiftError(st::shifts::Closed{})); }, 409, "shift_closed",
         "That shift is already closed", nullptr, ""},
        {"shift count refused by the database",
         [] {
             // This wrapper changes the outcome of what it holds. The same InventoryError around a
             // database error gives a 500 in the "inventory store" row, but inside CountRefused it
             // becomes a 422 on ingredientCounts. The database text is still logged, under its own
             // "shift close count: " prefix and not as a store error.
             return api_error(
                 st::shifts::ShiftError(st::shifts::CountRefused{st::inventory::InventoryError(db_error())}));
         },
         422, "validation_failed", invalid("ingredientCounts", "unknown"), field("ingredientCounts", "unknown"),
         "shift close count: disk I/O error\n"},
        {"shift store", [] { return api_error(st::shifts::ShiftError(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
        // work areas, printers, kitchen, requests, online orders, setup
        {"station not found", [] { return api_error(st::stations::StationError(st::stations::NotFound{})); }, 404,
         "not_found", "No such work area", nullptr, ""},
        {"station printers", [] { return api_error(st::stations::StationError(st::stations::PrinterNotFound{"p"})); },
         422, "validation_failed", invalid("printerIds", "unknown"), field("printerIds", "unknown"), ""},
        {"station fallback", [] { return api_error(st::stations::StationError(st::stations::FallbackStation{})); },
         409, "fallback_station",
         "The fallback work area always stays open; make another one the fallback first", nullptr, ""},
        {"station store", [] { return api_error(st::stations::StationError(db_error())); }, 500, "internal_error",
         internal, nullptr, store_line},
        {"printer not found", [] { return api_error(st::printers::PrinterError(st::printers::NotFound{})); }, 404,
         "not_found", "No such printer", nullptr, ""},
        {"printer store", [] { return api_error(st::printers::PrinterError(db_error())); }, 500, "internal_error",
         internal, nullptr, store_line},
        {"kitchen not sent", [] { return api_error(st::kitchen::KitchenError(st::kitchen::NotSent{})); }, 422,
         "validation_failed", invalid("itemIds", "not_sent"), field("itemIds", "not_sent"), ""},
        {"kitchen store", [] { return api_error(st::kitchen::KitchenError(db_error())); }, 500, "internal_error",
         internal, nullptr, store_line},
        {"request not found", [] { return api_error(st::service_requests::ServiceError::of(SK::NotFound)); }, 404,
         "not_found", "No such request", nullptr, ""},
        {"request unknown table", [] { return api_error(st::service_requests::ServiceError::of(SK::UnknownTable)); },
         422, "validation_failed", invalid("tableId", "unknown"), field("tableId", "unknown"), ""},
        {"request handled", [] { return api_error(st::service_requests::ServiceError::of(SK::Handled)); }, 409,
         "request_handled", "Someone already took care of this request", nullptr, ""},
        {"request wraps order", [] { return api_error(st::service_requests::ServiceError(OrderError::of(OK::NotOpen))); },
         409, "order_not_open", "The order is already closed", nullptr, ""},
        {"request store", [] { return api_error(st::service_requests::ServiceError(db_error())); }, 500,
         "internal_error", internal, nullptr, store_line},
        {"online order not found", [] { return api_error(st::online_orders::OnlineOrderError::not_found()); }, 404,
         "not_found", "No such online order", nullptr, ""},
        {"online order answered",
         [] {
             // The status passed in comes back as text in the details: rejected becomes
             // {"status":"rejected"}. That lets a client tell which answer the order already got.
             return api_error(st::online_orders::OnlineOrderError::answered(core::online_order::OnlineOrderStatus::rejected));
         },
         409, "online_order_answered", "Someone already answered this order", json{{"status", "rejected"}}, ""},
        {"online order price changed",
         [] { return api_error(st::online_orders::OnlineOrderError::price_changed(1200, 1350)); }, 409,
         "online_order_price_changed", "The menu changed: the register's total differs from the guest's",
         json{{"onlineCents", 1200}, {"registerCents", 1350}}, ""},
        {"online order wraps order",
         [] { return api_error(st::online_orders::OnlineOrderError(OrderError::of(OK::TableOccupied))); }, 409,
         "table_occupied", "That table already has an open order", nullptr, ""},
        {"online order store", [] { return api_error(st::online_orders::OnlineOrderError(db_error())); }, 500,
         "internal_error", internal, nullptr, store_line},
        {"setup done", [] { return api_error(st::setup::SetupError(st::setup::AlreadySetUp{})); }, 409,
         "already_set_up", "This hub has already been set up", nullptr, ""},
        {"setup store", [] { return api_error(st::setup::SetupError(st::setup::Failed{db_error()})); }, 500,
         "internal_error", internal, nullptr, store_line},
        {"plugin unsupported", [] { return api_error(plugins::Error::unsupported()); }, 409, "plugin_unsupported",
         "This plugin doesn't do that", nullptr, ""},
        {"plugin not connected", [] { return api_error(plugins::Error::not_connected()); }, 409,
         "plugin_not_connected", "This plugin isn't connected to its account", nullptr, ""},
        {"plugin cloud", [] { return api_error(plugins::Error::cloud("connection refused\nagain")); }, 502,
         "plugin_cloud_unreachable",
         "Couldn't reach the plugin's service. Check the internet connection and try again", nullptr,
         "plugin cloud error: connection refused again\n"},
        {"plugin other", [] { return api_error(plugins::Error::other("bad key file")); }, 500, "internal_error",
         internal, nullptr, "plugin error: bad key file\n"},
        {"plugin store", [] { return api_error(plugins::Error(db_error())); }, 500, "internal_error", internal,
         nullptr, store_line},
    };
}

// Runs each row through the same checks. They are EXPECT checks and not ASSERT, so one wrong row
// doesn't hide the results of those after it, and a row with several mistakes reports them
// together.
TEST(ConversionTable, EveryRow) {
    // The temporary vector lives until the loop ends, so holding each row by reference is fine,
    // and the table is built just once.
    for (const auto& c : cases()) {
        // The checks below share the same source lines for all rows, so without this trace a
        // failure would not say which row it came from. It lasts until the end of the iteration.
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        // The conversion happens here, between the start of the capture and the read that follows.
        // Moving it outside those two calls would make rows that expect a log line see an empty
        // string.
        const ApiError e = c.make();
        // Reading the text also ends the capture. That has to happen once per iteration, because
        // the test library allows only one capture of standard error at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_line);
        // The accessors are checked separately from the body, so a value that is right in one and
        // wrong in the other is caught.
        EXPECT_EQ(e.status_code(), c.status);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        // Rebuilds the expected body from the row's own columns, so the table doesn't have to
        // repeat the JSON text.
        json inner = {{"code", c.code}, {"message", c.message}};
        // The key is added only when there is something to put in it. A "details" member holding
        // null would not equal a body that leaves the key out, so copying c.details
        // unconditionally would fail the rows without details.
        if (!c.details.is_null()) inner["details"] = c.details;
        // Comparing parsed values ignores key order and spacing, and it fails on extra keys as
        // well as missing ones. The exact text is left to the wire tests.
        EXPECT_EQ(json::parse(e.body()), json({{"error", inner}}));
        // Ties the accessor to the body: the optional holds a value exactly when the row expects
        // the key. For "pay overpayment" it must be set, for "pay key reused" it must be empty.
        EXPECT_EQ(e.details().has_value(), !c.details.is_null());
    }
}

// Fixes the serialized form byte for byte: no spaces, keys in alphabetical order and no details
// key when there are none. A client or a stored sample that compares text would notice a change
// here that the table test can't see.
TEST(ApiErrorWire, CompactSortedAndWithoutAbsentDetails) {
    // Needs no capture, because this conversion logs nothing, as the "shift not found" row checks.
    const auto missing = api_error(st::shifts::ShiftError(st::shifts::NotFound{}));
    EXPECT_EQ(missing.body(), R"({"error":{"code":"not_found","message":"No such shift"}})");

    // Two failures show what the one-field helpers can't: entries keep the order in which they
    // were added, both in the fields array and in the message.
    core::validation::ValidationErrors two;
    two.add("name", "required");
    two.add("priceCents", "out_of_range");
    const auto validation = ApiError::validation(two);
    // Keys are sorted at each level, so "details" comes between "code" and "message", and "code"
    // comes before "field" inside an entry. The raw strings carry the delimiter x because the
    // message ends in a parenthesis followed by a quote, which would close a raw string without
    // one. The three pieces are joined into a single literal.
    EXPECT_EQ(validation.body(),
              R"x({"error":{"code":"validation_failed","details":{"fields":[{"code":"required","field":"name"},)x"
              R"x({"code":"out_of_range","field":"priceCents"}]},)x"
              R"x("message":"invalid input (name: required, priceCents: out_of_range)"}})x");

    // The response must carry the same status and body as the error it came from, plus the JSON
    // content type.
    auto res = missing.to_response();
    EXPECT_EQ(res.status, Status::not_found);
    EXPECT_EQ(res.headers.get("content-type"), "application/json");
    // Compared with body() and not with a literal, so the text is pinned in one place above and
    // this line only checks that it is passed on unchanged.
    EXPECT_EQ(res.body, missing.body());
}

// A second with_details call replaces the first object and doesn't merge into it. A caller that
// needs both keys has to pass them together.
TEST(ApiErrorWire, WithDetailsReplaces) {
    auto e = ApiError(Status::forbidden, "forbidden", "No").with_details({{"a", 1}}).with_details({{"b", 2}});
    // Only b is left; a merge would have given {"a":1,"b":2}.
    EXPECT_EQ(e.body(), R"({"error":{"code":"forbidden","details":{"b":2},"message":"No"}})");
}

// Covers the path for exceptions that were never turned into an ApiError. The exception's own text
// goes to standard error and the client gets the generic 500.
TEST(ApiErrorWire, UnexpectedExceptionsAnswerTheGenericText) {
    ::testing::internal::CaptureStderr();
    // make_exception_ptr wraps the error without a throw and catch in the test, and the stored
    // exception keeps its InternalError type for the handler to recognise.
    auto res = error::answer_exception(std::make_exception_ptr(core::InternalError("money amount out of range")));
    // The prefix is "internal error: " here, different from the "store error: " and "plugin error:
    // " lines in the table, so the log shows which path an error took.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "internal error: money amount out of range\n");
    EXPECT_EQ(res.status, Status::internal_server_error);
    // The same body as the table's internal_error rows without details, with no trace of the text
    // about the money amount.
    EXPECT_EQ(res.body, R"({"error":{"code":"internal_error","message":"Something went wrong on the hub"}})");
}

}  // namespace
}  // namespace tavlo::hub
