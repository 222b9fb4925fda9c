#include "tavlo/hub/routes/menu.hpp"

#include "catalogue_path.hpp"
#include "tavlo/core/menu.hpp"
#include "tavlo/hub/staff_auth.hpp"
#include "tavlo/store/menu.hpp"

namespace tavlo::hub::routes::menu {

namespace {

namespace st = store::menu;
using namespace core::menu;
using catalogue::path_id;

template <class T>
T valid_or_throw(std::expected<T, core::validation::ValidationErrors> r) {
    if (!r) throw ApiError::validation(std::move(r.error()));
    return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------- the menu

Task<Response> get_menu(Request& rq) {
    co_await StaffOrScreen::from(rq);
    // One snapshot for all lists: read apart, a product could be listed
    // without the category it was created in.
    co_return co_await rq.read([](store::Db db) { return st::menu(db); }, Status::ok);
}

// ---------------------------------------------------------------- categories

Task<Response> create_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<CategoryInput>();
    me.require(Permission::manage_menu);
    const auto valid = valid_or_throw(CategoryInput::validate(std::move(input)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::create_category(tx, valid, me.id); },
                                Status::created);
}

Task<Response> update_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    auto patch = co_await rq.body<CategoryPatch>();
    me.require(Permission::manage_menu);
    const auto valid = valid_or_throw(CategoryPatch::validate(std::move(patch)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::update_category(tx, *id, valid, me.id); },
                                Status::ok);
}

Task<Response> archive_category(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return st::archive_category(tx, *id, me.id); },
                                Status::no_content);
}

// ---------------------------------------------------------------- products

Task<Response> create_product(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<ProductInput>();
    me.require(Permission::manage_menu);
    const auto valid = valid_or_throw(ProductInput::validate(std::move(input)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::create_product(tx, valid, me.id); },
                                Status::created);
}

Task<Response> update_product(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    auto patch = co_await rq.body<ProductPatch>();
    me.require(Permission::manage_menu);
    const auto valid = valid_or_throw(ProductPatch::validate(std::move(patch)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::update_product(tx, *id, valid, me.id); },
                                Status::ok);
}

Task<Response> archive_product(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_menu);
    co_return co_await rq.write([&](store::Transaction& tx) { return st::archive_product(tx, *id, me.id); },
                                Status::no_content);
}

// ---------------------------------------------------------------- tax rates

Task<Response> create_tax_rate(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto input = co_await rq.body<TaxRateNew>();
    me.require(Permission::manage_settings);
    const auto valid = valid_or_throw(TaxRateNew::validate(std::move(input)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::create_tax_rate(tx, valid, me.id); },
                                Status::created);
}

Task<Response> update_tax_rate(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    auto patch = co_await rq.body<TaxRatePatch>();
    me.require(Permission::manage_settings);
    const auto valid = valid_or_throw(TaxRatePatch::validate(std::move(patch)));
    co_return co_await rq.write([&](store::Transaction& tx) { return st::update_tax_rate(tx, *id, valid, me.id); },
                                Status::ok);
}

Task<Response> archive_tax_rate(Request& rq) {
    auto me = co_await CurrentStaff::from(rq);
    auto id = path_id(rq);
    if (!id) co_return std::move(id.error());
    me.require(Permission::manage_settings);
    co_return co_await rq.write([&](store::Transaction& tx) { return st::archive_tax_rate(tx, *id, me.id); },
                                Status::no_content);
}

// ---------------------------------------------------------------- rows

namespace {

openapi::Operation op(std::string id, std::optional<openapi::Content> request, std::vector<openapi::Reply> responses,
                      std::string summary = {}) {
    return openapi::Operation{.id = std::move(id),
                              .tag = "menu",
                              .summary = std::move(summary),
                              .request = std::move(request),
                              .responses = std::move(responses),
                              .security = openapi::kStaff};
}

}  // namespace

void add_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    table.add({.method = Method::get,
               .path = "/menu",
               .handler = get_menu,
               .scopes = scope::kds | scope::table,
               .operation = op("getMenu", std::nullopt, {reply<Menu>(200)},
                               "The full menu for the register (any signed-in staff).")});
    table.add({.method = Method::post,
               .path = "/categories",
               .handler = create_category,
               .operation = op("createCategory", body<CategoryInput>(), {reply<Category>(201), error(422)})});
    table.add({.method = Method::patch,
               .path = "/categories/{id}",
               .handler = update_category,
               .operation = op("updateCategory", body<CategoryPatch>(), {reply<Category>(200), error(404)})});
    table.add({.method = Method::delete_,
               .path = "/categories/{id}",
               .handler = archive_category,
               .operation = op("archiveCategory", std::nullopt, {empty(204), error(409, "`category_not_empty`")})});
    table.add({.method = Method::post,
               .path = "/products",
               .handler = create_product,
               .operation = op("createProduct", body<ProductInput>(),
                               {reply<Product>(201), error(409, "`barcode_taken`"), error(422)})});
    table.add({.method = Method::patch,
               .path = "/products/{id}",
               .handler = update_product,
               .operation = op("updateProduct", body<ProductPatch>(),
                               {reply<Product>(200), error(404), error(409, "`barcode_taken`"), error(422)})});
    table.add({.method = Method::delete_,
               .path = "/products/{id}",
               .handler = archive_product,
               .operation = op("archiveProduct", std::nullopt, {empty(204), error(404)})});
}

void add_tax_rate_routes(RouteTable& table) {
    using openapi::body;
    using openapi::empty;
    using openapi::error;
    using openapi::reply;
    table.add({.method = Method::post,
               .path = "/tax-rates",
               .handler = create_tax_rate,
               .operation = op("createTaxRate", body<TaxRateNew>(), {reply<TaxRate>(201), error(422)})});
    table.add({.method = Method::patch,
               .path = "/tax-rates/{id}",
               .handler = update_tax_rate,
               .operation = op("updateTaxRate", body<TaxRatePatch>(), {reply<TaxRate>(200), error(404)})});
    table.add({.method = Method::delete_,
               .path = "/tax-rates/{id}",
               .handler = archive_tax_rate,
               .operation = op("archiveTaxRate", std::nullopt,
                               {empty(204), error(409, "`default_tax_rate` or `tax_rate_in_use`")})});
}

}  // namespace tavlo::hub::routes::menu
