/*
 * Serves the stock side of the hub: settings, ingredients, their categories, stock changes and the
 * movement list. Handlers find the signed-in staff member, read the input, check the permission
 * and validate before the store call; reads go through rq.run and changes through rq.write with
 * the staff id. Updating an ingredient is the exception, as its patch can be judged only against
 * the stored record, inside the transaction. The route rows name no permission, so the handlers'
 * own checks guard them.
 */
#include "tavlo/hub/routes/inventory.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_encoded_view.hpp>

#include <expected>
#include <utility>
#include <vector>

#include "query_integer.hpp"
#include "tavlo/core/inventory.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/inventory.hpp"

namespace tavlo::hub::routes::inventory {

namespace inv = core::inventory;
namespace st = store::inventory;
using core::menu::Category;
using core::menu::CategoryInput;
using core::menu::CategoryPatch;
using st::InventoryError;

namespace {

// Wraps the id in the optional that the store calls below are given. In this code it is always
// filled, since a handler gets this far only with a staff member.
std::optional<std::string> staff_id(const CurrentStaff& me) { return me.id; }

}  // namespace

// ---------------------------------------------------------------- settings

Task<Response> get_settings(Request& rq) {
    // No permission is asked for, unlike in update_settings: any signed-in staff member may read
    // these.
    co_await CurrentStaff::from(rq);
    co_return co_await rq.run([](store::Db db) { return st::settings(db); }, Status::ok);
}

// Needs manage_settings, not the manage_inventory of the other handlers, so a stock keeper cannot
// change the stock policy. The patch goes to the store without a validate step here.
Task<Response> update_settings(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto patch = co_await rq.body<inv::InventorySettingsPatch>();
    me.require(Permission::manage_settings);
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::save_settings(tx, patch, staff_id(me)); }, Status::ok);
}

// ---------------------------------------------------------------- ingredients

Task<Response> list(Request& rq) {
    // With no body to read, the permission check comes directly after the sign-in.
    auto me = co_await CurrentStaff::from(rq);
    me.require(Permission::manage_inventory);
    co_return co_await rq.run([](store::Db db) { return st::list(db); }, Status::ok);
}

// A malformed body is refused before a missing right, and the validation errors come last, so a
// caller without the right does not see them.
Task<Response> create(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<inv::IngredientInput>();
    me.require(Permission::manage_inventory);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    // valid and me are captured by reference; both live in this coroutine until the awaited write
    // is done.
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::create(tx, *valid, staff_id(me)); }, Status::created);
}

// The lookup, the validation and the update share one transaction, so the record that the patch
// was judged against is the one that is changed.
Task<Response> update(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto patch = co_await rq.body<inv::IngredientPatch>();
    me.require(Permission::manage_inventory);
    co_return co_await rq.write(
        [&](store::Transaction& tx) -> std::expected<inv::Ingredient, InventoryError> {
            // An unknown ingredient answers 404 before its patch is judged.
            auto current = st::get(tx, id);
            // Two failures are told apart: the lookup itself failing passes on the store's error,
            // while a lookup that works but finds nothing becomes not_found.
            if (!current) return std::unexpected(InventoryError(current.error()));
            if (!*current) return std::unexpected(InventoryError(InventoryError::Kind::not_found));
            // A patch may leave fields out, so it is checked together with the current ingredient.
            // The throw leaves the closure before update is called.
            auto valid = patch.validate(**current);
            if (!valid) throw ApiError::validation(valid.error());
            return st::update(tx, id, *valid, staff_id(me));
        },
        Status::ok);
}

// An ingredient still in use is documented as a 409, decided by the store call and not here.
Task<Response> archive(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::manage_inventory);
    co_return co_await rq.write([&](store::Transaction& tx) { return st::archive(tx, id, staff_id(me)); },
                                Status::no_content);
}

// ---------------------------------------------------------------- categories

Task<Response> list_categories(Request& rq) {
    // Categories of ingredients fall under manage_inventory, although their types come from the
    // menu.
    auto me = co_await CurrentStaff::from(rq);
    me.require(Permission::manage_inventory);
    co_return co_await rq.run([](store::Db db) { return st::categories(db); }, Status::ok);
}

// CategoryInput::validate is static and consumes the input, unlike the member validate of the
// ingredient types; use only the validated value after it.
Task<Response> create_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<CategoryInput>();
    me.require(Permission::manage_inventory);
    auto valid = CategoryInput::validate(std::move(input));
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::create_category(tx, *valid, staff_id(me)); },
        Status::created);
}

// CategoryPatch can be judged without the stored record, so its check stays outside the
// transaction. With a bad patch and an unknown id, this answers 422 where the ingredient update
// answers 404.
Task<Response> update_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    auto patch = co_await rq.body<CategoryPatch>();
    me.require(Permission::manage_inventory);
    // Validated before the lookup: a bad body answers 422 even for an unknown id.
    auto valid = CategoryPatch::validate(std::move(patch));
    // Thrown before the write starts, so no transaction is opened for a bad patch.
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::update_category(tx, id, *valid, staff_id(me)); },
        Status::ok);
}

// The ingredients of the category are not looked at here; the route describes them as becoming
// uncategorized.
Task<Response> archive_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    const std::string id = rq.param(0);
    me.require(Permission::manage_inventory);
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::archive_category(tx, id, staff_id(me)); },
        Status::no_content);
}

// ---------------------------------------------------------------- stock

Task<Response> purchase(Request& rq) {
    // The whole delivery is handed over in one call inside one transaction. Success is 200 with
    // the updated ingredients, not 201, as no new resource is returned.
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<inv::PurchaseInput>();
    me.require(Permission::manage_inventory);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write(
        [&](store::Transaction& tx) { return st::purchase(tx, *valid, staff_id(me)); }, Status::ok);
}

// Takes the same steps as purchase but reports what was found on the shelf; the store call works
// out the differences.
Task<Response> count(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<inv::CountInput>();
    me.require(Permission::manage_inventory);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write([&](store::Transaction& tx) { return st::count(tx, *valid, staff_id(me)); },
                                Status::ok);
}

// Follows the same path as purchase and count, and its reply has the same shape, so a client can
// treat the three alike.
Task<Response> waste(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<inv::WasteInput>();
    me.require(Permission::manage_inventory);
    auto valid = input.validate();
    if (!valid) throw ApiError::validation(valid.error());
    co_return co_await rq.write([&](store::Transaction& tx) { return st::waste(tx, *valid, staff_id(me)); },
                                Status::ok);
}

// ---------------------------------------------------------------- movements

std::variant<MovementQuery, std::string> MovementQuery::parse(std::string_view query_string) {
    // Returns either the query or the text of the first failure, which movements sends as a plain
    // 400. Keys that match none of the three names are skipped without an error, even when
    // repeated.
    MovementQuery q;
    // Seen flags belong to the keys, not to the values, and live across the whole loop, so a
    // repeat is caught wherever it stands in the query.
    bool seen_id = false, seen_before = false, seen_limit = false;
    boost::urls::params_encoded_view params(boost::core::string_view(query_string.data(), query_string.size()));
    for (auto p : params) {
        // Keys are decoded before they are compared, so "%6Cimit=5" counts as limit.
        boost::urls::decode_view k(p.key);
        const std::string key(k.begin(), k.end());
        std::string value;
        // A key without "=" leaves the value empty, so "before" and "before=" are treated alike.
        if (p.has_value) {
            boost::urls::decode_view v(p.value);
            value.assign(v.begin(), v.end());
        }
        // Marks a key as used, or gives the failure text when it was used already. With
        // "limit=5&limit=6" the second pass finds the flag set and the answer ends in "duplicate
        // field `limit`", even if both values were equal.
        auto once = [&](bool& seen) -> std::optional<std::string> {
            if (seen) return "duplicate field `" + key + "`";
            seen = true;
            return std::nullopt;
        };
        // Writes to out only on success, so a failed number leaves the field unset. The key is put
        // in front of the parser's message to show which value was wrong.
        auto integer = [&](std::optional<std::int64_t>& out) -> std::optional<std::string> {
            auto n = query_integer::parse(value);
            if (!n) return key + ": " + n.error();
            out = *n;
            return std::nullopt;
        };
        std::optional<std::string> failure;
        // An empty ingredientId is stored as given and so differs from a missing one.
        if (key == "ingredientId") {
            failure = once(seen_id);
            if (!failure) q.ingredient_id = value;
        } else if (key == "before") {
            failure = once(seen_before);
            // The duplicate check runs first, so a repeated key is reported as such even when its
            // second value is no number.
            if (!failure) failure = integer(q.before);
        } else if (key == "limit") {
            failure = once(seen_limit);
            if (!failure) failure = integer(q.limit);
        }
        // The first failure ends the parse, and the parameters after it are not looked at.
        if (failure) return "Failed to deserialize query string: " + *failure;
    }
    return q;
}

// The query is parsed before the permission is checked, so a malformed one gives 400 even to a
// caller without the right. This mirrors the handlers that read a body first.
Task<Response> movements(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto parsed = MovementQuery::parse(rq.query_string());
    if (auto* message = std::get_if<std::string>(&parsed)) {
        co_return make_response(Status::bad_request, *message, "text/plain; charset=utf-8");
    }
    // Safe to take out unconditionally, because the error text was the only other alternative and
    // has been answered above.
    const auto q = std::get<MovementQuery>(std::move(parsed));
    me.require(Permission::manage_inventory);
    // before and limit are passed on as parsed. The range and the default that the route documents
    // are not applied in this handler, so they rest with the store call.
    co_return co_await rq.run(
        [&](store::Db db) { return st::movements(db, q.ingredient_id, q.before, q.limit); }, Status::ok);
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using openapi::Operation;
    // The tag groups all these operations in the document, and int64 is the schema shared by the
    // two numeric query parameters.
    const std::string tag = "inventory";
    const auto int64 = openapi::inline_schema({{"type", "integer"}, {"format", "int64"}});

    table.add({
        .method = Method::get,
        .path = "/settings/inventory",
        .handler = get_settings,
        .operation =
            Operation{
                .id = "getInventorySettings",
                .tag = tag,
                .summary =
                    "Inventory settings (any signed-in staff can read them: the register needs the stock policy).",
                .responses = {openapi::reply<inv::InventorySettings>(200)},
            },
    });
    // Only this row lists a 403, the answer to staff who lack manage_settings.
    table.add({
        .method = Method::patch,
        .path = "/settings/inventory",
        .handler = update_settings,
        .operation =
            Operation{
                .id = "updateInventorySettings",
                .tag = tag,
                .summary = "Changes how stock is deducted and enforced (owner).",
                .request = openapi::body<inv::InventorySettingsPatch>(),
                .responses = {openapi::reply<inv::InventorySettings>(200), openapi::error(403)},
            },
    });

    table.add({
        .method = Method::get,
        .path = "/ingredients",
        .handler = list,
        .operation =
            Operation{
                .id = "listIngredients",
                .tag = tag,
                .responses = {openapi::reply_array<inv::Ingredient>(200)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/ingredients",
        .handler = create,
        .operation =
            Operation{
                .id = "createIngredient",
                .tag = tag,
                .request = openapi::body<inv::IngredientInput>(),
                .responses = {openapi::reply<inv::Ingredient>(201), openapi::error(422)},
            },
    });
    // Both 404 and 422 are listed, and update checks for them in that order.
    table.add({
        .method = Method::patch,
        .path = "/ingredients/{id}",
        .handler = update,
        .operation =
            Operation{
                .id = "updateIngredient",
                .tag = tag,
                .request = openapi::body<inv::IngredientPatch>(),
                .responses = {openapi::reply<inv::Ingredient>(200), openapi::error(404), openapi::error(422)},
            },
    });
    // The 409 is kept apart from the 404 so that a client can tell an ingredient in use from one
    // that is unknown.
    table.add({
        .method = Method::delete_,
        .path = "/ingredients/{id}",
        .handler = archive,
        .operation =
            Operation{
                .id = "archiveIngredient",
                .tag = tag,
                .responses = {openapi::empty(204), openapi::error(404),
                              openapi::error(409, "`ingredient_in_use`")},
            },
    });

    table.add({
        .method = Method::get,
        .path = "/ingredient-categories",
        .handler = list_categories,
        .operation =
            Operation{
                .id = "listIngredientCategories",
                .tag = tag,
                .responses = {openapi::reply_array<Category>(200)},
            },
    });
    table.add({
        .method = Method::post,
        .path = "/ingredient-categories",
        .handler = create_category,
        .operation =
            Operation{
                .id = "createIngredientCategory",
                .tag = tag,
                .request = openapi::body<CategoryInput>(),
                .responses = {openapi::reply<Category>(201), openapi::error(422)},
            },
    });
    table.add({
        .method = Method::patch,
        .path = "/ingredient-categories/{id}",
        .handler = update_category,
        .operation =
            Operation{
                .id = "updateIngredientCategory",
                .tag = tag,
                .request = openapi::body<CategoryPatch>(),
                .responses = {openapi::reply<Category>(200), openapi::error(404)},
            },
    });
    // Has no 409, unlike the ingredient row: a category with ingredients in it can still be
    // removed.
    table.add({
        .method = Method::delete_,
        .path = "/ingredient-categories/{id}",
        .handler = archive_category,
        .operation =
            Operation{
                .id = "archiveIngredientCategory",
                .tag = tag,
                .summary = "Removes the category; its ingredients become uncategorized.",
                .responses = {openapi::empty(204), openapi::error(404)},
            },
    });

    // Builds the rows of the three stock changes, which differ only in path, handler, texts and
    // body type. The replies are fixed here, so an operation that needs another one must get a row
    // of its own.
    auto stock_row = [&](std::string path, Handler handler, std::string id, std::string summary,
                         openapi::Content request) {
        // The tag is copied while the parameters are moved, since the tag is needed again by the
        // later rows.
        table.add({
            .method = Method::post,
            .path = std::move(path),
            .handler = std::move(handler),
            .operation =
                Operation{
                    .id = std::move(id),
                    .tag = tag,
                    .summary = std::move(summary),
                    .request = std::move(request),
                    .responses = {openapi::reply_array<inv::Ingredient>(200, "The updated ingredients"),
                                  openapi::error(404), openapi::error(422)},
                },
        });
    };
    // The handler's success status must stay 200 to fit the reply that stock_row documents.
    stock_row("/inventory/purchases", purchase, "receivePurchase",
              "Receives a delivery; updates stock and weighted-average costs.", openapi::body<inv::PurchaseInput>());
    stock_row("/inventory/counts", count, "recordCount",
              "Records a physical count; differences become `count` movements.", openapi::body<inv::CountInput>());
    stock_row("/inventory/waste", waste, "recordWaste", "Records waste (\"merma\") with a reason.",
              openapi::body<inv::WasteInput>());

    // To page, a client sends the createdAt of the last movement it has as before. The names here
    // must match the keys compared in MovementQuery::parse, because a misspelt key is ignored
    // there and not refused.
    table.add({
        .method = Method::get,
        .path = "/inventory/movements",
        .handler = movements,
        .operation =
            Operation{
                .id = "listMovements",
                .tag = tag,
                .summary = "Stock movements, newest first.",
                .params = {openapi::query("ingredientId"),
                           openapi::query("before", "`createdAt` of the last movement already shown.", int64),
                           openapi::query("limit", "1-200, default 50.", int64)},
                .responses = {openapi::reply_array<inv::MovementView>(200)},
            },
    });
}

}  // namespace tavlo::hub::routes::inventory
