/*
 * Registers the menu routes: one read of the full menu, create, update and archive for categories
 * and products, and the same three for tax rates in a function of its own. The writes are built by
 * helpers from catalogue_path.hpp: create_with and update_with take the body type, on_record takes
 * none, and each gets a small generic lambda that forwards its arguments to the matching store
 * function. The writes are staff only and need a permission, while the menu itself can also be
 * read by screens.
 */
#include "tavlo/hub/routes/menu.hpp"

#include "catalogue_path.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/menu.hpp"

namespace tavlo::hub::routes::menu {

namespace {

namespace st = store::menu;
using namespace core::menu;
using catalogue::create_with;
using catalogue::menu_operation;
using catalogue::on_record;
using catalogue::update_with;

// A staff write's row fields.
constexpr Identity kStaff = Identity::staff;

}  // namespace

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    // The one row here open to more than staff: staff_or_screen with the kds and table scopes
    // combined, so either kind of screen is covered. It names no permission.
    table.add({.method = Method::get,
               .path = "/menu",
               .handler = read([](store::Db db, const Call&) {
                   // One snapshot for all lists: read apart, a product could be listed
                   // without the category it was created in.
                   return st::menu(db);
               }),
               .identity = Identity::staff_or_screen,
               .scopes = scope::kds | scope::table,
               .operation = menu_operation("getMenu", std::nullopt, {reply<Menu>(200)},
                                           "The full menu for the register (any signed-in staff).")});
    // The lambda forwards whatever create_with passes, so the store function's parameters have to
    // fit that helper's call. CategoryInput is named for parsing and again for the documented
    // body; change both together.
    table.add({.method = Method::post,
               .path = "/categories",
               .handler = create_with<CategoryInput>([](auto&... a) { return st::create_category(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("createCategory", body<CategoryInput>(),
                                           {reply<Category>(201), error(422)})});
    // Takes CategoryPatch, a type apart from the CategoryInput used to create, so a new field may
    // have to be added to both.
    table.add({.method = Method::patch,
               .path = "/categories/{id}",
               .handler = update_with<CategoryPatch>([](auto&... a) { return st::update_category(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("updateCategory", body<CategoryPatch>(),
                                           {reply<Category>(200), error(404)})});
    // on_record gets no body type, which matches the std::nullopt request in the operation. A
    // category that still holds products is a documented conflict.
    table.add({.method = Method::delete_,
               .path = "/categories/{id}",
               .handler = on_record([](auto&... a) { return st::archive_category(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("archiveCategory", std::nullopt,
                                           {empty(204), error(404), error(409, "`category_not_empty`")})});
    // Two kinds of refusal are documented: 422 for a bad body and 409 for a barcode another
    // product already has.
    table.add({.method = Method::post,
               .path = "/products",
               .handler = create_with<ProductInput>([](auto&... a) { return st::create_product(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("createProduct", body<ProductInput>(),
                                           {reply<Product>(201), error(409, "`barcode_taken`"), error(422)})});
    // The barcode conflict applies here too, since a patch can change the barcode.
    table.add({.method = Method::patch,
               .path = "/products/{id}",
               .handler = update_with<ProductPatch>([](auto&... a) { return st::update_product(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("updateProduct", body<ProductPatch>(),
                                           {reply<Product>(200), error(404), error(409, "`barcode_taken`"),
                                            error(422)})});
    // Unlike the category's delete, no conflict is documented; 404 is the only error listed.
    table.add({.method = Method::delete_,
               .path = "/products/{id}",
               .handler = on_record([](auto&... a) { return st::archive_product(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("archiveProduct", std::nullopt, {empty(204), error(404)})});
}

// Separate from add_routes, which does not call it, so a table filled by add_routes alone has no
// tax rate routes. These rows require manage_settings instead of manage_menu: someone who may edit
// products can't change tax rates by that permission alone.
void add_tax_rate_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    table.add({.method = Method::post,
               .path = "/tax-rates",
               .handler = create_with<TaxRateNew>([](auto&... a) { return st::create_tax_rate(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_settings,
               .operation = menu_operation("createTaxRate", body<TaxRateNew>(), {reply<TaxRate>(201), error(422)})});
    // Documents 404 for an unknown rate.
    table.add({.method = Method::patch,
               .path = "/tax-rates/{id}",
               .handler = update_with<TaxRatePatch>([](auto&... a) { return st::update_tax_rate(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_settings,
               .operation = menu_operation("updateTaxRate", body<TaxRatePatch>(), {reply<TaxRate>(200), error(404)})});
    // One status covers two cases, the default rate and a rate still in use, so a client has to
    // read the error code to tell them apart.
    table.add({.method = Method::delete_,
               .path = "/tax-rates/{id}",
               .handler = on_record([](auto&... a) { return st::archive_tax_rate(a...); }),
               .identity = kStaff,
               .permission = Permission::manage_settings,
               .operation = menu_operation("archiveTaxRate", std::nullopt,
                                           {empty(204), error(404), error(409, "`default_tax_rate` or `tax_rate_in_use`")})});
}

}  // namespace tavlo::hub::routes::menu
