/*
 * Serves the menu and the changes to its categories, products and tax rates. The read checks the
 * caller itself, while the writing handlers pass a permission, a success status and a store call
 * to shared helpers and return the helper's task. The helper depends on the route: validated_write
 * for a body without an id in the path, validated_write_at for both, write_at for an id alone. Two
 * functions add the rows, one for tax rates and one for the rest; neither calls the other, so the
 * full set needs both.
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
using catalogue::validated_write;
using catalogue::validated_write_at;
using catalogue::menu_operation;
using catalogue::write_at;

}  // namespace

// ---------------------------------------------------------------- the menu

Task<Response> get_menu(Request& rq) {
    // No permission is required here, and the result is dropped: the menu is the same whoever
    // reads it.
    co_await StaffOrScreen::from(rq);
    // One snapshot for all lists: read apart, a product could be listed
    // without the category it was created in.
    co_return co_await rq.read([](store::Db db) { return st::menu(db); }, Status::ok);
}

// ---------------------------------------------------------------- categories

Task<Response> create_category(Request& rq) {
    // A plain function, not a coroutine: it returns the helper's task, so rq has to outlive that
    // task. The generic lambda passes on whatever arguments the helper supplies, in the same
    // order, so the store function's parameters have to fit the helper's call.
    return validated_write<CategoryInput>(rq, Permission::manage_menu, Status::created,
                                          [](auto&... a) { return st::create_category(a...); });
}

Task<Response> update_category(Request& rq) {
    return validated_write_at<CategoryPatch>(rq, Permission::manage_menu, Status::ok,
                                             [](auto&... a) { return st::update_category(a...); });
}

Task<Response> archive_category(Request& rq) {
    // No body type is named, because an archive request carries nothing but the id in its path;
    // success answers 204 without content.
    return write_at(rq, Permission::manage_menu, Status::no_content,
                    [](auto&... a) { return st::archive_category(a...); });
}

// ---------------------------------------------------------------- products

Task<Response> create_product(Request& rq) {
    // The success status is stated again as 201 in this handler's row in add_routes, so change
    // both together.
    return validated_write<ProductInput>(rq, Permission::manage_menu, Status::created,
                                         [](auto&... a) { return st::create_product(a...); });
}

Task<Response> update_product(Request& rq) {
    return validated_write_at<ProductPatch>(rq, Permission::manage_menu, Status::ok,
                                            [](auto&... a) { return st::update_product(a...); });
}

Task<Response> archive_product(Request& rq) {
    return write_at(rq, Permission::manage_menu, Status::no_content,
                    [](auto&... a) { return st::archive_product(a...); });
}

// ---------------------------------------------------------------- tax rates

Task<Response> create_tax_rate(Request& rq) {
    // Tax rates ask for manage_settings where categories and products ask for manage_menu, so the
    // right to edit the menu does not by itself cover them.
    return validated_write<TaxRateNew>(rq, Permission::manage_settings, Status::created,
                                       [](auto&... a) { return st::create_tax_rate(a...); });
}

Task<Response> update_tax_rate(Request& rq) {
    return validated_write_at<TaxRatePatch>(rq, Permission::manage_settings, Status::ok,
                                            [](auto&... a) { return st::update_tax_rate(a...); });
}

Task<Response> archive_tax_rate(Request& rq) {
    return write_at(rq, Permission::manage_settings, Status::no_content,
                    [](auto&... a) { return st::archive_tax_rate(a...); });
}

// ---------------------------------------------------------------- rows

void add_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    // This is the one row of the file with scopes, here two joined with |; the writing rows name
    // none and leave that member at its default.
    table.add({.method = Method::get,
               .path = "/menu",
               .handler = get_menu,
               .scopes = scope::kds | scope::table,
               .operation = menu_operation("getMenu", std::nullopt, {reply<Menu>(200)},
                                           "The full menu for the register (any signed-in staff).")});
    table.add({.method = Method::post,
               .path = "/categories",
               .handler = create_category,
               .operation = menu_operation("createCategory", body<CategoryInput>(),
                                           {reply<Category>(201), error(422)})});
    table.add({.method = Method::patch,
               .path = "/categories/{id}",
               .handler = update_category,
               .operation = menu_operation("updateCategory", body<CategoryPatch>(),
                                           {reply<Category>(200), error(404)})});
    // Shares its path with the PATCH row above; the method tells them apart. The 409 covers a
    // category that still holds something and so cannot be archived.
    table.add({.method = Method::delete_,
               .path = "/categories/{id}",
               .handler = archive_category,
               .operation = menu_operation("archiveCategory", std::nullopt,
                                           {empty(204), error(409, "`category_not_empty`")})});
    // A barcode already in use is a conflict, 409, kept apart from the 422 for invalid input; the
    // update row below lists both as well.
    table.add({.method = Method::post,
               .path = "/products",
               .handler = create_product,
               .operation = menu_operation("createProduct", body<ProductInput>(),
                                           {reply<Product>(201), error(409, "`barcode_taken`"), error(422)})});
    table.add({.method = Method::patch,
               .path = "/products/{id}",
               .handler = update_product,
               .operation = menu_operation("updateProduct", body<ProductPatch>(),
                                           {reply<Product>(200), error(404), error(409, "`barcode_taken`"),
                                            error(422)})});
    table.add({.method = Method::delete_,
               .path = "/products/{id}",
               .handler = archive_product,
               .operation = menu_operation("archiveProduct", std::nullopt, {empty(204), error(404)})});
}

void add_tax_rate_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    table.add({.method = Method::post,
               .path = "/tax-rates",
               .handler = create_tax_rate,
               .operation = menu_operation("createTaxRate", body<TaxRateNew>(), {reply<TaxRate>(201), error(422)})});
    table.add({.method = Method::patch,
               .path = "/tax-rates/{id}",
               .handler = update_tax_rate,
               .operation = menu_operation("updateTaxRate", body<TaxRatePatch>(), {reply<TaxRate>(200), error(404)})});
    // Two reasons share the 409: the rate is the default, or it is in use. The description names
    // the code for each.
    table.add({.method = Method::delete_,
               .path = "/tax-rates/{id}",
               .handler = archive_tax_rate,
               .operation = menu_operation("archiveTaxRate", std::nullopt,
                                           {empty(204), error(409, "`default_tax_rate` or `tax_rate_in_use`")})});
}

}  // namespace tavlo::hub::routes::menu
