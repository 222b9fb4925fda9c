/*
 * Turns failures of the store, the plugins and the hub's operations into one form of answer: a
 * status, a code for programs, a message for people and, for some, JSON details. The api_error
 * overloads switch on an error's kind or visit its variant, and an error that wraps another is
 * handed to the overload of the inner type, so a store failure gets the same answer whichever
 * operation met it. answer_exception does the same for what was thrown and gives a finished
 * Response. Text meant for the log goes through report.
 */
#include "tavlo/hub/error.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <string>
#include <variant>

#include "tavlo/core/error.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/online_order.hpp"
#include "tavlo/net/error_body.hpp"
#include "tavlo/core/overload.hpp"
#include "tavlo/store/backup.hpp"
#include "tavlo/store/menu.hpp"
#include "tavlo/store/online_orders.hpp"
#include "tavlo/store/recipe.hpp"
#include "tavlo/store/service_requests.hpp"
#include "tavlo/store/take_payment.hpp"

namespace tavlo::hub::error {

using core::Overload;

namespace {

// For requests that are well formed but refused by the present state of the data (409). Bad values
// in the request itself go through ApiError::validation (422) instead.
ApiError conflict(std::string_view code, std::string message) {
    return ApiError(Status::conflict, code, std::move(message));
}

}  // namespace

// ---------------------------------------------------------------- ApiError

ApiError::ApiError(Status status, std::string_view code, std::string message)
    : status_(status), code_(code), message_(std::move(message)) {}

ApiError ApiError::not_found(std::string message) { return ApiError(Status::not_found, "not_found", std::move(message)); }

// Puts all the collected field errors into details under "fields", so a form can mark them
// together, and uses their joined text as the message. errors is only read here, so to_string
// still sees the full list after the loop.
ApiError ApiError::validation(core::validation::ValidationErrors errors) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : errors.errors()) fields.push_back(core::json::to_value(f));
    return ApiError(Status::unprocessable_entity, "validation_failed", errors.to_string())
        .with_details(nlohmann::json{{"fields", std::move(fields)}});
}

// Shorthand for one bad field: validation("tableId", "unknown") answers 422 with a single entry in
// "fields", in the same form as a list of several.
ApiError ApiError::validation(std::string field, std::string_view code) {
    core::validation::ValidationErrors errors;
    errors.add(std::move(field), code);
    return validation(std::move(errors));
}

// The text is fixed and tells nothing of the cause. A caller that knows the cause has to pass it
// to report first, or it is lost.
ApiError ApiError::internal() {
    return ApiError(Status::internal_server_error, "internal_error", "Something went wrong on the hub");
}

// Replaces the details as a whole and does not merge them: used on the result of validation, it
// would drop the "fields" list. It works on a temporary only, which is why the calls are chained
// straight onto a new ApiError.
ApiError ApiError::with_details(nlohmann::json details) && {
    details_ = std::move(details);
    return std::move(*this);
}

// Without details a null pointer is passed, which keeps "no details" distinct from details that
// hold an empty or null JSON value.
std::string ApiError::body() const {
    return net::error_body(code_, message_, details_ ? &*details_ : nullptr);
}

Response ApiError::to_response() const { return make_response(status_, body(), "application/json"); }

// Writes one error as one line on standard error. Line breaks inside text become spaces, so a
// message of several lines can't pass for several log entries; prefix is written as given. The
// extra 1 in the reserved size is for the closing line break.
void report(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    line.push_back('\n');
    // The line goes out in a single call, rather than piece by piece, so that reports from several
    // threads don't mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// ---------------------------------------------------------------- the conversion table

ApiError api_error(const store::Error& e) {
    // Nothing went wrong: the write waits for the restart that a staged
    // restore asked for, and can be sent again after it.
    if (const auto* closed = e.get<store::ClosedError>())
        return ApiError(Status::service_unavailable, "restore_pending", closed->message);
    // Reads go on; a write would go into a damaged file. Said once, when found.
    if (const auto* damaged = e.get<store::DamagedError>())
        return ApiError(Status::internal_server_error, "database_damaged", damaged->message);
    // Only what is left after the two cases above is logged: those return early, with a message
    // and code of their own.
    report("store error: ", e.to_string());
    // The answer stays 500 "internal_error"; the cause lets the screens say the
    // one thing staff can act on.
    const auto* db = e.get<store::DatabaseError>();
    // SQLite keeps the primary result code in the low byte and adds detail above it, so the mask
    // is needed before comparing. For example 266 (a failed read) masks to 10, the general I/O
    // error, which is not SQLITE_FULL (13) and so gets the plain answer below.
    if (db && (db->code & 0xff) == SQLITE_FULL) return ApiError::internal().with_details({{"cause", "disk_full"}});
    return ApiError::internal();
}

// The visitor has one handler for each kind of backup failure. With Overload and no catch-all
// handler, a new alternative in the variant fails to compile until it is given an answer here.
ApiError api_error(const store::backup::BackupError& e) {
    return std::visit(Overload{
                          [](const store::backup::Unavailable&) {
                              return conflict("backups_unavailable", "This hub has no database file to back up");
                          },
                          [](const store::backup::Invalid& v) {
                              return ApiError(Status::unprocessable_entity, "invalid_backup",
                                              fmt::format("That file isn't a usable tavlo backup ({})", v.reason));
                          },
                          [](const store::backup::TooNew&) {
                              return ApiError(Status::unprocessable_entity, "backup_too_new",
                                              "That backup was made by a newer version of tavlo");
                          },
                          [](const store::backup::Failed& v) {
                              // A file error is answered with its own text, since it says what
                              // kept the backup from being written. Other store failures take the
                              // general path, where they are logged and a full disk gets its
                              // "cause".
                              if (const auto* io = v.error.get<store::IoError>()) {
                                  return ApiError(Status::internal_server_error, "backup_failed",
                                                  fmt::format("Couldn't write the backup: {}", io->message));
                              }
                              return api_error(v.error);
                          },
                      },
                      e.value());
}

ApiError api_error(const plugins::Error& e) {
    using K = plugins::Error::Kind;
    // The switch has no default, so a compiler that warns about unhandled enum values can point at
    // a new kind. The return after it covers a value outside the listed ones; the other switches
    // here are built the same way.
    switch (e.kind()) {
        case K::unsupported: return conflict("plugin_unsupported", "This plugin doesn't do that");
        case K::not_connected: return conflict("plugin_not_connected", "This plugin isn't connected to its account");
        case K::cloud:
            // The detailed message goes to the log only. The caller gets a 502 with fixed text,
            // which sets a failure of the outside service apart from one of the hub (500).
            report("plugin cloud error: ", e.message());
            return ApiError(Status::bad_gateway, "plugin_cloud_unreachable",
                            "Couldn't reach the plugin's service. Check the internet connection and try again");
        case K::other: report("plugin error: ", e.message()); return ApiError::internal();
        // The pointer is dereferenced without a check, so an error of this kind must carry its
        // store error. The same holds for the other kinds here that wrap an inner error.
        case K::store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::menu::MenuError& e) {
    using K = store::menu::MenuError::Kind;
    switch (e.kind()) {
        // what() supplies the noun of the message: "product" would give "No such product". It
        // therefore has to be a word fit for people to read.
        case K::NotFound: return ApiError::not_found(fmt::format("No such {}", e.what()));
        // An id that the request only refers to is a bad field (422), while the record the request
        // is about is a 404 when missing. The other overloads keep the same split, so a screen can
        // tell a wrong choice from a record that is gone.
        case K::UnknownCategory: return ApiError::validation("categoryId", "unknown");
        case K::UnknownTaxRate: return ApiError::validation("taxRateId", "unknown");
        case K::BarcodeTaken: return conflict("barcode_taken", "Another product already uses this barcode");
        case K::CategoryNotEmpty: return conflict("category_not_empty", "Move or remove its products first");
        case K::DefaultTaxRate: return conflict("default_tax_rate", "Choose another default rate first");
        case K::TaxRateInUse: return conflict("tax_rate_in_use", "Products still use this tax rate");
        case K::UnknownStation: return ApiError::validation("stationId", "unknown");
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::recipe::RecipeError& e) {
    using K = store::recipe::RecipeError::Kind;
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found(fmt::format("No such {}", e.what()));
        case K::UnknownIngredient: return ApiError::validation("lines", "unknown_ingredient");
        case K::InvalidPrices: return ApiError::validation("pricesCents", "invalid");
        // A recipe change can fail in the menu code beneath it. Such an error goes to the menu
        // overload and, if that wraps a store failure, on to the one for store::Error.
        case K::Menu: return api_error(*e.menu_error());
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::inventory::InventoryError& e) {
    using K = store::inventory::InventoryError::Kind;
    switch (e.kind()) {
        case K::not_found: return ApiError::not_found("No such ingredient");
        case K::in_use: return conflict("ingredient_in_use", "Remove it from recipes first");
        // Two category failures with different answers: here the category named for an ingredient
        // does not exist, which is a fault of the field; category_not_found below is about the
        // category itself and gives a 404.
        case K::unknown_category: return ApiError::validation("categoryId", "unknown");
        case K::category_not_found: return ApiError::not_found("No such category");
        case K::store: return api_error(*e.store());
    }
    return ApiError::internal();
}

ApiError api_error(const store::orders::OrderError& e) {
    using K = store::orders::OrderError::Kind;
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found("No such order");
        case K::NotOpen: return conflict("order_not_open", "The order is already closed");
        case K::TableNotFound: return ApiError::validation("tableId", "unknown");
        case K::TableOccupied: return conflict("table_occupied", "That table already has an open order");
        case K::TableJoined: return conflict("table_joined", "That table is joined to another; use that one");
        // text() is the item's id in this case, sent as "itemId" so that a screen can find the
        // line concerned. For StationClosed below, the same accessor gives the words that open the
        // message.
        case K::SentItemMissing:
            return conflict("sent_item_missing", "Items already sent to the kitchen can only be voided")
                .with_details({{"itemId", e.text()}});
        case K::UnknownItem: return ApiError::validation("lines", "unknown_item");
        case K::NothingToSend: return conflict("nothing_to_send", "Everything was already sent");
        case K::StationClosed:
            return conflict("station_closed",
                            fmt::format("{}: its work area is closed. Remove it or open the area.", e.text()));
        case K::BelowPaid: return conflict("below_paid", "The order total can't go below what was already paid");
        case K::SameOrder: return ApiError::validation("fromOrderId", "same_order");
        case K::HasPayments:
            return conflict("order_has_payments", "That order already has payments. Charge or refund them first.");
        case K::HasDiscount:
            return conflict("order_has_discount", "That order has a discount on the whole order. Remove it first.");
        // Problems with the lines of an order come from the cart checks, and that overload names
        // the exact line and field.
        case K::Cart: return api_error(*e.cart_error());
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::cart::CartError& e) {
    using K = store::cart::CartError::Kind;
    switch (e.kind()) {
        case K::Empty: return ApiError::validation("lines", "required");
        // Builds a path into the request's list: index 2 with the field "quantity" gives
        // "lines.2.quantity". The index is used just as the cart error holds it, and the code is
        // passed on unchanged.
        case K::Line: return ApiError::validation(fmt::format("lines.{}.{}", e.index(), e.field()), e.code());
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

// A key stored for another payment or refund: answering with that record
// would report money taken that was not.
static ApiError key_reused() {
    using K = store::payments::KeyReused;
    // Code and text are taken from the KeyReused type itself, so payments and refunds answer
    // alike, as does other code that uses the same constants.
    return conflict(K::kCode, std::string(K::kMessage));
}

ApiError api_error(const store::payments::PayError& e) {
    namespace p = store::payments;
    // The variant may hold an order error, which is passed to that overload; a store failure met
    // while paying arrives inside it, as this visitor has no handler for store::Error itself.
    return std::visit(Overload{
                          [](const store::orders::OrderError& v) { return api_error(v); },
                          [](const p::ItemNotFound&) { return ApiError::validation("itemIds", "unknown"); },
                          [](const p::ItemAlreadyPaid& v) {
                              return conflict("item_already_paid", "That item was already paid")
                                  .with_details({{"itemId", v.item_id}});
                          },
                          [](const p::Overpayment& v) {
                              // The balance goes along in whole cents, so a screen can offer the
                              // right amount: if 1250 is owed and 1500 is sent, the details say
                              // 1250.
                              return conflict("overpayment", "The amount is more than what is owed")
                                  .with_details({{"balanceCents", v.balance_cents}});
                          },
                          [](const p::ZeroAmount&) { return ApiError::validation("amountCents", "out_of_range"); },
                          [](const p::Tendered& v) {
                              // One alternative stands for two faults of the same field.
                              // card_mismatch picks the code, and "too_low" is what remains when
                              // it is false.
                              return ApiError::validation("tenderedCents", v.card_mismatch ? "card_mismatch" : "too_low");
                          },
                          [](const p::KeyReused&) { return key_reused(); },
                      },
                      e);
}

ApiError api_error(const store::payments::RefundError& e) {
    namespace p = store::payments;
    return std::visit(Overload{
                          [](const p::PaymentNotFound&) { return ApiError::not_found("No such payment"); },
                          [](const p::TooLarge& v) {
                              // Carries the amount that can still be refunded, in cents, so the
                              // caller can correct the request without reading the payment again.
                              return conflict("refund_too_large", "That is more than what is left to refund")
                                  .with_details({{"refundableCents", v.refundable_cents}});
                          },
                          [](const p::KeyReused&) { return key_reused(); },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

// The type alone says everything, so the parameter has no name. The code and the text come from
// constants on the type.
ApiError api_error(const store::payments::NoOpenShift&) {
    using N = store::payments::NoOpenShift;
    return conflict(N::kCode, std::string(N::kMessage));
}

ApiError api_error(const store::voids::VoidError& e) {
    namespace v = store::voids;
    return std::visit(Overload{
                          [](const store::orders::OrderError& o) { return api_error(o); },
                          [](const v::ItemPaid& p) {
                              // The same code as for paying an item twice, but with other advice
                              // in the message. A client that matches on "item_already_paid" has
                              // to know which request it made.
                              return conflict("item_already_paid", "That item was paid; refund the payment instead")
                                  .with_details({{"itemId", p.item_id}});
                          },
                          [](const v::HasPayments&) {
                              // Shares its code with OrderError's HasPayments, again under a
                              // different text, so the code alone does not tell the two cases
                              // apart.
                              return conflict("order_has_payments", "Refund the payments before voiding the order");
                          },
                      },
                      e);
}

ApiError api_error(const store::staff::StaffError& e) {
    namespace s = store::staff;
    return std::visit(Overload{
                          [](const s::NotFound&) { return ApiError::not_found("No such staff member"); },
                          [](const s::LastOwner&) {
                              // Refused as a conflict, not as a bad field: the same request can
                              // succeed once there is another active owner.
                              return conflict("last_owner", "The restaurant needs at least one active owner");
                          },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::floor::FloorError& e) {
    namespace f = store::floor;
    // Most of these cases depend on how the tables stand now and give a 409. Naming the same table
    // twice is wrong whatever the floor looks like, so it is reported against the "tableId" field.
    return std::visit(Overload{
                          [](const f::NotFound& v) { return ApiError::not_found(fmt::format("No such {}", v.what)); },
                          [](const f::AreaNotEmpty&) { return conflict("area_not_empty", "Move or remove its tables first"); },
                          [](const f::TableInUse&) { return conflict("table_in_use", "The table has an open order"); },
                          [](const f::SameTable&) { return ApiError::validation("tableId", "same_table"); },
                          [](const f::AlreadyJoined&) {
                              return conflict("table_already_joined",
                                              "One of the tables is already joined to another; split it first");
                          },
                          [](const f::NotJoined&) { return conflict("table_not_joined", "The table isn't joined to another"); },
                          [](const f::OrderFailed& v) { return api_error(v.error); },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::shifts::ShiftError& e) {
    namespace s = store::shifts;
    return std::visit(Overload{
                          [](const s::NotFound&) { return ApiError::not_found("No such shift"); },
                          [](const s::AlreadyOpen&) { return conflict("shift_already_open", "A shift is already open"); },
                          [](const s::Closed&) { return conflict("shift_closed", "That shift is already closed"); },
                          [](const s::CountRefused& v) {
                              // The answer says only that the counts hold something unknown. The
                              // exact reason is in the log, which is the one place to find which
                              // count was refused.
                              report("shift close count: ", v.error.to_string());
                              return ApiError::validation("ingredientCounts", "unknown");
                          },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::stations::StationError& e) {
    namespace s = store::stations;
    // A missing work area is a 404 as the thing asked for, whereas a missing printer is a bad
    // entry in the "printerIds" list sent with it.
    return std::visit(Overload{
                          [](const s::NotFound&) { return ApiError::not_found("No such work area"); },
                          [](const s::PrinterNotFound&) { return ApiError::validation("printerIds", "unknown"); },
                          [](const s::FallbackStation&) {
                              return conflict(
                                  "fallback_station",
                                  "The fallback work area always stays open; make another one the fallback first");
                          },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::printers::PrinterError& e) {
    return std::visit(Overload{
                          [](const store::printers::NotFound&) { return ApiError::not_found("No such printer"); },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::kitchen::KitchenError& e) {
    // Asking for an item that was not sent to the kitchen is a fault of the "itemIds" field; the
    // remaining alternative is a plain store failure.
    return std::visit(Overload{
                          [](const store::kitchen::NotSent&) { return ApiError::validation("itemIds", "not_sent"); },
                          [](const store::Error& v) { return api_error(v); },
                      },
                      e);
}

ApiError api_error(const store::kitchen_send::SendError& e) {
    namespace ks = store::kitchen_send;
    // Turns the shortages into a JSON array for the two answers that list them, which is why those
    // two handlers capture by reference. No shortages would give an empty array, not null.
    auto listed = [](const std::vector<ks::Shortage>& shortages) {
        auto out = nlohmann::json::array();
        for (const auto& s : shortages) out.push_back(core::json::to_value(s));
        return out;
    };
    return std::visit(Overload{
                          [](const store::Error& v) { return api_error(v); },
                          [](const store::orders::OrderError& v) { return api_error(v); },
                          [&](const ks::LowStock& v) {
                              return conflict("insufficient_stock", "Some ingredients are running out")
                                  .with_details({{"shortages", listed(v.shortages)}});
                          },
                          [&](const ks::Blocked& v) {
                              // The code is the plain "forbidden", so a client has to look at
                              // "overridable" to know that a manager's PIN can help here.
                              // "permission" names the right that is needed, and the shortages
                              // show what would be approved.
                              return ApiError(Status::forbidden, "forbidden",
                                              "Your role doesn't allow this. A manager can approve it with their PIN.")
                                  .with_details({{"overridable", true},
                                                 {"permission", "sell_out_of_stock"},
                                                 {"shortages", listed(v.shortages)}});
                          },
                          [](const ks::Unattended&) {
                              // Uses the code of LowStock but has no "shortages" in its answer, so
                              // a client must not count on that detail being there whenever it
                              // sees "insufficient_stock".
                              return conflict("insufficient_stock",
                                              "Some ingredients are running low; a person has to confirm");
                          },
                      },
                      e);
}

ApiError api_error(const store::service_requests::ServiceError& e) {
    using K = store::service_requests::ServiceError::Kind;
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found("No such request");
        case K::UnknownTable: return ApiError::validation("tableId", "unknown");
        case K::Handled: return conflict("request_handled", "Someone already took care of this request");
        // Order failures keep the codes they have on the order routes, such as "table_occupied",
        // so clients need no second set of codes for service requests.
        case K::Order: return api_error(*e.order_error());
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::online_orders::OnlineOrderError& e) {
    using K = store::online_orders::OnlineOrderError::Kind;
    switch (e.kind()) {
        case K::NotFound: return ApiError::not_found("No such online order");
        case K::Answered:
            // The details carry the status the order already has, so the screen that came second
            // can show the outcome instead of a bare refusal.
            return conflict("online_order_answered", "Someone already answered this order")
                .with_details({{"status", std::string(core::json::enum_text(e.status()))}});
        case K::PriceChanged:
            // Both totals are sent in cents, for example 1890 for the guest's and 2050 for the
            // register's, so that staff can see the difference before they decide.
            return conflict("online_order_price_changed",
                            "The menu changed: the register's total differs from the guest's")
                .with_details({{"onlineCents", e.online_cents()}, {"registerCents", e.register_cents()}});
        case K::Order: return api_error(*e.order_error());
        case K::Store: return api_error(*e.store_error());
    }
    return ApiError::internal();
}

ApiError api_error(const store::setup::SetupError& e) {
    return std::visit(Overload{
                          [](const store::setup::AlreadySetUp&) {
                              // Setting up works once; a repeated request gets a 409. Any other
                              // failure is a store error and is handled as one.
                              return conflict("already_set_up", "This hub has already been set up");
                          },
                          [](const store::setup::Failed& v) { return api_error(v.error); },
                      },
                      e);
}

// Turns a caught exception into the answer to send. e must hold an exception, since rethrowing a
// null pointer is undefined. The handlers are tried from the top, so the special types have to
// stay above std::exception.
Response answer_exception(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const ApiError& err) {
        // A thrown ApiError is a finished answer: it keeps its status and details and is not
        // logged here.
        return err.to_response();
    } catch (const core::InternalError& err) {
        report("internal error: ", err.what());
    } catch (const std::exception& err) {
        report("internal error: ", err.what());
    } catch (...) {
        report("internal error: ", "unknown exception");
    }
    // The three logging handlers end up here. The caller sees the fixed 500 text, and what() stays
    // in the log.
    return ApiError::internal().to_response();
}

}  // namespace tavlo::hub::error
