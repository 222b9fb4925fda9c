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

core::recipe::ProductPageParts validated(ProductPageInput input) {
    auto parts = ProductPageInput::validate(std::move(input));
    if (!parts) throw ApiError::validation(std::move(parts.error()));
    return std::move(*parts);
}
}  // namespace

Task<Response> get(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_menu);
    co_return co_await rq.read([&](store::Db db) { return recipe::page(db, *id); }, Status::ok);
}

Task<Response> create(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<ProductPageInput>();
    me.require(Permission::manage_menu);
    const auto parts = validated(std::move(input));
    co_return co_await rq.write([&](store::Transaction& tx) { return recipe::create_page(tx, parts, me.id); },
                                Status::created);
}

Task<Response> put(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    auto input = co_await rq.body<ProductPageInput>();
    me.require(Permission::manage_menu);
    const auto parts = validated(std::move(input));
    co_return co_await rq.write([&](store::Transaction& tx) { return recipe::save_page(tx, *id, parts, me.id); },
                                Status::ok);
}

Task<Response> duplicate(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return recipe::duplicate_page(tx, *id, me.id); },
                                Status::created);
}

void add_routes(RouteTable& table) {
    using openapi::body;
    using openapi::error;
    using openapi::reply;
    const auto op = [](std::string id, std::string summary, std::optional<openapi::Content> request,
                       std::vector<openapi::Reply> responses) {
        return openapi::Operation{.id = std::move(id),
                                  .tag = "menu",
                                  .summary = std::move(summary),
                                  .request = std::move(request),
                                  .responses = std::move(responses),
                                  .security = openapi::kStaff};
    };
    table.add({.method = Method::get,
               .path = "/products/{id}/page",
               .handler = get,
               .operation = op("getProductPage",
                               "The product with its recipe, costing per size and whether it uses stock.",
                               std::nullopt, {reply<ProductPage>(200), error(404)})});
    table.add({.method = Method::post,
               .path = "/products/page",
               .handler = create,
               .operation = op("createProductPage",
                               "Creates a product from its page: fields, recipe and prices in one go.",
                               body<ProductPageInput>(), {reply<ProductPage>(201), error(422)})});
    table.add({.method = Method::put,
               .path = "/products/{id}/page",
               .handler = put,
               .operation = op("saveProductPage",
                               "Saves a product's page. Sizes, lines and groups sent with an `id` keep\n"
                               "it; missing ones are removed (archived when past orders point at them).",
                               body<ProductPageInput>(), {reply<ProductPage>(200), error(404), error(422)})});
    table.add({.method = Method::post,
               .path = "/products/{id}/duplicate",
               .handler = duplicate,
               .operation = op("duplicateProduct",
                               "Copies a product and its recipe (\"Latte (copia)\"), without its codes.",
                               std::nullopt, {reply<ProductPage>(201), error(404)})});
}

}  // namespace tavlo::hub::routes::product_page
