/*
 * Registers the routes for stock: settings, ingredients, their categories, the three stock writes
 * (purchase, count, waste) and the paged list of movements. Reads go through run or read, changes
 * through write, which hands the handler a transaction; the lambdas then call the inventory store
 * with the path id, the body and the acting staff id. Most bodies arrive already validated through
 * Valid<>, but an ingredient patch is judged against the stored record inside its own handler. The
 * movements list makes a second query to learn whether another page follows.
 */
#include "tavlo/hub/routes/inventory.hpp"

#include <expected>
#include <utility>
#include <variant>
#include <vector>

#include "adapter.hpp"
#include "tavlo/core/inventory.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/store/inventory.hpp"

namespace tavlo::hub::routes::inventory {

namespace inv = core::inventory;
namespace st = store::inventory;
using core::menu::Category;
using core::menu::CategoryInput;
using core::menu::CategoryPatch;
using st::InventoryError;

namespace {

using store::Transaction;

// The store writes in this namespace take the acting staff member as an optional, and all of them
// get it from here.
std::optional<std::string> staff_id(const Call& c) { return c.staff().id; }

// A stock write of a validated body: f(tx, valid, staff id), answering the updated ingredients.
template <class Input, class F>
Handler stock(F f) {
    // f is captured by value because the returned Handler outlives this call.
    return write<Valid<Input>>([f](Transaction& tx, const Call& c, auto valid) {
        // Kept in a named variable on purpose: the callables passed to stock take `auto&...`, and
        // a temporary would not bind to those references.
        auto who = staff_id(c);
        return f(tx, valid, who);
    });
}

// An unknown ingredient answers 404 before its patch is judged.
std::expected<inv::Ingredient, std::variant<InventoryError, core::validation::ValidationErrors>> update(
    Transaction& tx, const Call& c, inv::IngredientPatch patch) {
    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the ingredient exists. They have to be tested in this order, since looking inside a failed
    // read is undefined.
    auto current = st::get(tx, c.id());
    if (!current) return std::unexpected(InventoryError(current.error()));
    if (!*current) return std::unexpected(InventoryError(InventoryError::Kind::not_found));
    // The patch is checked against the stored ingredient, which Valid<> could not do because it
    // sees the body alone. Read, check and update share one transaction.
    auto valid = patch.validate(**current);
    // Fills the other alternative of the error variant: field errors here, InventoryError for the
    // lookup and the store.
    if (!valid) return std::unexpected(std::move(valid.error()));
    // Passes on the result of validation, not the raw patch.
    auto updated = st::update(tx, c.id(), *valid, staff_id(c));
    if (!updated) return std::unexpected(std::move(updated.error()));
    return std::move(*updated);
}

}  // namespace

// The names read here have to match the parameters documented for listMovements. Nothing is
// defaulted or clamped: an absent or odd `limit` travels on to st::movements as it was read.
MovementQuery MovementQuery::read(QueryReader& q) {
    MovementQuery m;
    m.ingredient_id = q.text("ingredientId");
    m.before = q.integer("before");
    m.limit = q.integer("limit");
    return m;
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using openapi::Operation;
    // Copied into each operation below, and captured by reference in stock_row.
    const std::string tag = "inventory";
    // One schema for both integer query parameters of the movements list, `before` and `limit`.
    const auto int64 = openapi::inline_schema({{"type", "integer"}, {"format", "int64"}});

    // Names no permission, while the PATCH on the same path demands manage_settings.
    table.add({
        .method = Method::get,
        .path = "/settings/inventory",
        .handler = run([](store::Db db, const Call&) { return st::settings(db); }),
        .identity = Identity::staff,
        .operation =
            Operation{
                .id = "getInventorySettings",
                .tag = tag,
                .summary =
                    "Inventory settings (any signed-in staff can read them: the register needs the stock policy).",
                .responses = {openapi::reply<inv::InventorySettings>(200)},
            },
    });
    // The body type is not wrapped in Valid<>, so the patch reaches save_settings as parsed. The
    // permission is manage_settings, not the manage_inventory used by the ingredient rows, so
    // someone who may edit stock can't change the policy by that alone.
    table.add({
        .method = Method::patch,
        .path = "/settings/inventory",
        .handler = write<inv::InventorySettingsPatch>([](Transaction& tx, const Call& c, auto patch) {
            return st::save_settings(tx, patch, staff_id(c));
        }),
        .identity = Identity::staff,
        .permission = Permission::manage_settings,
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
        .handler = run([](store::Db db, const Call&) { return st::list(db); }),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "listIngredients",
                .tag = tag,
                .responses = {openapi::reply_array<inv::Ingredient>(200)},
            },
    });
    // The wrapper validates the body before the lambda runs, so st::create is not reached with a
    // rejected one.
    table.add({
        .method = Method::post,
        .path = "/ingredients",
        .handler = write<Valid<inv::IngredientInput>>(
            [](Transaction& tx, const Call& c, auto valid) { return st::create(tx, valid, staff_id(c)); },
            Status::created),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "createIngredient",
                .tag = tag,
                .request = openapi::body<inv::IngredientInput>(),
                .responses = {openapi::reply<inv::Ingredient>(201), openapi::error(422)},
            },
    });
    // Registered with the plain IngredientPatch, since update() does its own validation after the
    // lookup. Wrapping it in Valid<> would turn the 404 for an unknown id into a 422 whenever the
    // body is bad too.
    table.add({
        .method = Method::patch,
        .path = "/ingredients/{id}",
        .handler = write<inv::IngredientPatch>(update),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "updateIngredient",
                .tag = tag,
                .request = openapi::body<inv::IngredientPatch>(),
                .responses = {openapi::reply<inv::Ingredient>(200), openapi::error(404), openapi::error(422)},
            },
    });
    // An ingredient still in use is a documented conflict, so clients must expect 409 as well as
    // 404.
    table.add({
        .method = Method::delete_,
        .path = "/ingredients/{id}",
        .handler = write([](Transaction& tx, const Call& c) { return st::archive(tx, c.id(), staff_id(c)); },
                         Status::no_content),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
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
        .handler = run([](store::Db db, const Call&) { return st::categories(db); }),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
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
        .handler = write<Valid<CategoryInput>>(
            [](Transaction& tx, const Call& c, auto valid) { return st::create_category(tx, valid, staff_id(c)); },
            Status::created),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "createIngredientCategory",
                .tag = tag,
                .request = openapi::body<CategoryInput>(),
                .responses = {openapi::reply<Category>(201), openapi::error(422)},
            },
    });
    // Unlike an ingredient patch, this one can be checked without the stored record, so Valid<> is
    // enough.
    table.add({
        .method = Method::patch,
        .path = "/ingredient-categories/{id}",
        // Validated before the lookup: a bad body answers 422 even for an unknown id.
        .handler = write<Valid<CategoryPatch>>([](Transaction& tx, const Call& c, auto valid) {
            return st::update_category(tx, c.id(), valid, staff_id(c));
        }),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "updateIngredientCategory",
                .tag = tag,
                .request = openapi::body<CategoryPatch>(),
                .responses = {openapi::reply<Category>(200), openapi::error(404)},
            },
    });
    // No 409 is documented here, in contrast to deleting an ingredient: a category with
    // ingredients in it can go, as they simply lose their category.
    table.add({
        .method = Method::delete_,
        .path = "/ingredient-categories/{id}",
        .handler = write(
            [](Transaction& tx, const Call& c) { return st::archive_category(tx, c.id(), staff_id(c)); },
            Status::no_content),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "archiveIngredientCategory",
                .tag = tag,
                .summary = "Removes the category; its ingredients become uncategorized.",
                .responses = {openapi::empty(204), openapi::error(404)},
            },
    });

    // The three stock writes differ only in path, handler, texts and body; method, identity,
    // permission and answers are fixed here so they can't drift apart. Capturing by reference is
    // fine because the lambda is called only within this function, while `table` and `tag` are
    // alive.
    auto stock_row = [&](std::string path, Handler handler, std::string id, std::string summary,
                         openapi::Content request) {
        table.add({
            .method = Method::post,
            .path = std::move(path),
            .handler = std::move(handler),
            .identity = Identity::staff,
            .permission = Permission::manage_inventory,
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
    // A POST here runs the handler made by stock, which ends in st::purchase(tx, valid, who). The
    // input type appears twice in each of these calls, once for parsing and once for the
    // documented body, and the two must stay the same.
    stock_row("/inventory/purchases", stock<inv::PurchaseInput>([](auto&... a) { return st::purchase(a...); }), "receivePurchase",
              "Receives a delivery; updates stock and weighted-average costs.", openapi::body<inv::PurchaseInput>());
    stock_row("/inventory/counts", stock<inv::CountInput>([](auto&... a) { return st::count(a...); }), "recordCount",
              "Records a physical count; differences become `count` movements.", openapi::body<inv::CountInput>());
    stock_row("/inventory/waste", stock<inv::WasteInput>([](auto&... a) { return st::waste(a...); }), "recordWaste", "Records waste (\"merma\") with a reason.",
              openapi::body<inv::WasteInput>());

    // Uses read rather than run because the handler makes two queries that have to see the same
    // data.
    table.add({
        .method = Method::get,
        .path = "/inventory/movements",
        .handler = read<NoBody, MovementQuery>([](store::Db db, const Call&, const MovementQuery& q) {
            auto rows = st::movements(db, q.ingredient_id, q.before, q.limit);
            using Answer = std::expected<Paged<inv::MovementView>, typename decltype(rows)::error_type>;
            // The lambda has several returns and a deduced return type, so each one has to build
            // the same Answer type explicitly.
            if (!rows) return Answer(std::unexpected(rows.error()));
            // next_before starts out empty, which means "last page" until the query below proves
            // otherwise.
            Paged<inv::MovementView> page{std::move(*rows), std::nullopt};
            // Has to come before back(), which is undefined on an empty vector. An empty page has
            // no last movement to continue from.
            if (page.rows.empty()) return Answer(std::move(page));
            // one snapshot with the page: is there a movement older than its last?
            const std::int64_t last = page.rows.back().created_at;
            // Asks for a single row under the same ingredient filter. Say the page holds movements
            // created at 900, 800 and 700: last is 700, and the query looks for one before 700. If
            // it finds one at 650, next_before becomes 700 and the next request starts at 650.
            // This loses no rows only because a page never ends inside a millisecond; a second
            // movement at 700 left off this page would be skipped.
            auto older = st::movements(db, q.ingredient_id, last, 1);
            // Fails the whole answer, as a page sent without the marker would look like the last
            // one.
            if (!older) return Answer(std::unexpected(older.error()));
            if (!older->empty()) page.next_before = last;
            return Answer(std::move(page));
        }),
        .identity = Identity::staff,
        .permission = Permission::manage_inventory,
        .operation =
            Operation{
                .id = "listMovements",
                .tag = tag,
                .summary = "Stock movements, newest first. While older movements follow, the\n"
                           "answer's `X-Next-Before` header holds the `before` of the next page (a\n"
                           "page may hold more than `limit`: it never ends inside a millisecond).",
                .params = {openapi::query("ingredientId"),
                           openapi::query("before", "`createdAt` of the last movement already shown.", int64),
                           openapi::query("limit", "1-200, default 50.", int64)},
                .responses = {openapi::reply_array<inv::MovementView>(200)},
            },
    });
}

}  // namespace tavlo::hub::routes::inventory
