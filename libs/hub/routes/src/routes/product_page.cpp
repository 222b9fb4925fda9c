/*
 * Registers the routes that handle a product, its recipe and its prices as one page, for staff
 * with `manage_menu`. The handlers hold no logic of their own: a lambda forwards to
 * `store::recipe`, and the wrapper around it (`read`, `create_with`, `update_with`, `on_record`)
 * turns the call into that function's arguments and its result into an answer. The documented
 * errors follow the shape of the route: 404 where the path names a product, 422 where a body is
 * sent.
 */
#include "tavlo/hub/routes/product_page.hpp"

#include "catalogue_path.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/store/recipe.hpp"

namespace tavlo::hub::routes::product_page {

namespace {
namespace recipe = store::recipe;
using core::recipe::ProductPage;
using core::recipe::ProductPageInput;
}  // namespace

void add_routes(RouteTable& table) {
    using catalogue::menu_operation;
    using openapi::body;
    using openapi::error;
    using openapi::reply;
    // Reads through a plain `Db`, with no transaction in the lambda, since nothing is written.
    table.add({.method = Method::get,
               .path = "/products/{id}/page",
               .handler = read([](store::Db db, const Call& c) { return recipe::page(db, c.id()); }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("getProductPage", std::nullopt, {reply<ProductPage>(200), error(404)},
                                           "The product with its recipe, costing per size and whether it uses "
                                           "stock.")});
    // The lambda takes whatever arguments the wrapper supplies, as lvalue references, so it copies
    // nothing and need not change when that list does. The wrapper has to pass named objects,
    // because a temporary does not bind to `auto&`.
    table.add({.method = Method::post,
               .path = "/products/page",
               .handler = catalogue::create_with<ProductPageInput>([](auto&... a) { return recipe::create_page(a...); }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("createProductPage", body<ProductPageInput>(),
                                           {reply<ProductPage>(201), error(422)},
                                           "Creates a product from its page: fields, recipe and prices in one go.")});
    table.add({.method = Method::put,
               .path = "/products/{id}/page",
               .handler = catalogue::update_with<ProductPageInput>([](auto&... a) { return recipe::save_page(a...); }),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = menu_operation(
                   "saveProductPage", body<ProductPageInput>(), {reply<ProductPage>(200), error(404), error(422)},
                   "Saves a product's page. Sizes, lines and groups sent with an `id` keep\n"
                   "it; missing ones are removed (archived when past orders point at them).")});
    // There is no request body, so `on_record` gets only the record named in the path.
    // `Status::created` is passed explicitly to match the documented 201.
    table.add({.method = Method::post,
               .path = "/products/{id}/duplicate",
               .handler = catalogue::on_record([](auto&... a) { return recipe::duplicate_page(a...); }, Status::created),
               .identity = Identity::staff,
               .permission = Permission::manage_menu,
               .operation = menu_operation("duplicateProduct", std::nullopt, {reply<ProductPage>(201), error(404)},
                                           "Copies a product and its recipe (\"Latte (copia)\"), without its "
                                           "codes.")});
}

}  // namespace tavlo::hub::routes::product_page
