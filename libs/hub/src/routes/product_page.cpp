/*
 * Reads, creates, saves and copies a product together with its recipe as one page. The read runs
 * its own steps: caller, id, permission, then a store read. The three writes hand the request to
 * shared catalogue helpers along with the permission, the success status and the store function to
 * call. Every handler here asks for the same permission, manage_menu.
 */
#include "tavlo/hub/routes/product_page.hpp"

#include "catalogue_path.hpp"
#include "tavlo/core/recipe.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/recipe.hpp"

namespace tavlo::hub::routes::product_page {

namespace {
namespace recipe = store::recipe;
using core::recipe::ProductPage;
using core::recipe::ProductPageInput;
using catalogue::path_id;
}  // namespace

Task<Response> get(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    // path_id gives either the id or a finished error response, which is moved out and returned as
    // it is. This comes before the permission check, so a bad id is answered first even for staff
    // without the permission.
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_menu);
    co_return co_await rq.read([&](store::Db db) { return recipe::page(db, *id); }, Status::ok);
}

Task<Response> create(Request& rq) {
    return catalogue::validated_write<ProductPageInput>(rq, Permission::manage_menu, Status::created,
                                                        [](auto&... a) { return recipe::create_page(a...); });
}

Task<Response> put(Request& rq) {
    // Takes the same body type as create, a whole page and not a patch, which is why parts missing
    // from it count as removed.
    return catalogue::validated_write_at<ProductPageInput>(rq, Permission::manage_menu, Status::ok,
                                                           [](auto&... a) { return recipe::save_page(a...); });
}

Task<Response> duplicate(Request& rq) {
    // No body type is named, yet the status is 201: the copy is a new product, and its page is the
    // answer.
    return catalogue::write_at(rq, Permission::manage_menu, Status::created,
                               [](auto&... a) { return recipe::duplicate_page(a...); });
}

void add_routes(RouteTable& table) {
    using catalogue::menu_operation;
    using openapi::body;
    using openapi::error;
    using openapi::reply;
    table.add({.method = Method::get,
               .path = "/products/{id}/page",
               .handler = get,
               .operation = menu_operation("getProductPage", std::nullopt, {reply<ProductPage>(200), error(404)},
                                           "The product with its recipe, costing per size and whether it uses "
                                           "stock.")});
    // The path has `page` where the other rows have an id, since no product exists yet.
    table.add({.method = Method::post,
               .path = "/products/page",
               .handler = create,
               .operation = menu_operation("createProductPage", body<ProductPageInput>(),
                                           {reply<ProductPage>(201), error(422)},
                                           "Creates a product from its page: fields, recipe and prices in one go.")});
    table.add({.method = Method::put,
               .path = "/products/{id}/page",
               .handler = put,
               .operation = menu_operation(
                   "saveProductPage", body<ProductPageInput>(), {reply<ProductPage>(200), error(404), error(422)},
                   "Saves a product's page. Sizes, lines and groups sent with an `id` keep\n"
                   "it; missing ones are removed (archived when past orders point at them).")});
    table.add({.method = Method::post,
               .path = "/products/{id}/duplicate",
               .handler = duplicate,
               .operation = menu_operation("duplicateProduct", std::nullopt, {reply<ProductPage>(201), error(404)},
                                           "Copies a product and its recipe (\"Latte (copia)\"), without its "
                                           "codes.")});
}

}  // namespace tavlo::hub::routes::product_page
