#pragma once

// The menu tables on the reading side: product, category and tax-rate
// records read from their rows, and the menu store's error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavlo/core/menu.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/sqlite.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::menu {

// The current row of a select of a category's columns (id, name, color,
// sort, station_id), decoded by name.
Result<core::menu::Category> read_category(const Statement& st);

// The menu store's error. Only a failed barcode index is told apart from
// other database failures.
class MenuError {
public:
    enum class Kind {
        NotFound,
        UnknownCategory,
        UnknownTaxRate,
        BarcodeTaken,
        CategoryNotEmpty,
        DefaultTaxRate,
        TaxRateInUse,
        UnknownStation,
        Store,
    };

    static MenuError not_found(std::string_view what) { return MenuError(Kind::NotFound, what); }
    static MenuError of(Kind kind) { return MenuError(kind, {}); }
    // Classifies a store error: a message naming "product.barcode" is the
    // barcode index, anything else stays a store error.
    static MenuError from(Error error);
    // Wraps without classifying.
    MenuError(Error error) : kind_(Kind::Store), store_(std::move(error)) {}

    Kind kind() const { return kind_; }
    // The kind of record missing, for NotFound ("product", "category", ...).
    std::string_view what() const { return what_; }
    const Error* store_error() const { return store_ ? &*store_ : nullptr; }

    bool operator==(const MenuError&) const = default;

private:
    MenuError(Kind kind, std::string_view what) : kind_(kind), what_(what) {}
    Kind kind_;
    std::string_view what_;
    std::optional<Error> store_;
};

// The tables whose new rows go last.
enum class SortTable { category, tax_rate };

// One more than the largest live `sort` of the table, 0 for none; stays at
// the largest 64-bit value instead of running past it.
Result<std::int64_t> next_sort(Db db, SortTable table);
// Takes the default flag from every tax rate, archived ones included.
Result<void> clear_default(Tx db);

Result<std::optional<core::menu::Category>> category(Db db, std::string_view id);
// Live rates by sort, then name.
Result<std::vector<core::menu::TaxRate>> tax_rates(Db db);
Result<std::optional<core::menu::TaxRate>> tax_rate(Db db, std::string_view id);
// The live product row, converted but without recipe data.
Result<std::optional<core::menu::Product>> product_row(Db db, std::string_view id);
// The live product with its recipe data attached.
Result<std::optional<core::menu::Product>> product(Db db, std::string_view id);

// The whole live menu: categories and products by sort, then name (products
// across all categories, with recipe data), tax rates and work areas.
Result<core::menu::Menu> menu(Db db);
// The same menu without the products' recipe data (no sizes, ingredient
// options or choice groups; tracksInventory false): all that a quote checks
// a line against before it reads that line's recipe itself.
Result<core::menu::Menu> menu_for_quote(Db db);

// Appends one menu event in the caller's transaction, with the acting staff
// member and never a device.
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, nlohmann::json payload,
                  const std::optional<std::string>& staff_id);
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::Product& payload,
                  const std::optional<std::string>& staff_id);
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::Category& payload,
                  const std::optional<std::string>& staff_id);
Result<void> emit(Tx db, const std::string& type, const std::string& entity,
                  const std::string& entity_id, const core::menu::TaxRate& payload,
                  const std::optional<std::string>& staff_id);

// Category and tax-rate writes; each runs in the caller's transaction and
// appends its event there.
// A work area given must be live.
Result<core::menu::Category, MenuError> create_category(Tx db, const core::menu::CategoryInput& input,
                                                        const std::optional<std::string>& staff_id);
// Merges the patch onto the live category; a work area given must be live.
Result<core::menu::Category, MenuError> update_category(Tx db, std::string_view id,
                                                        const core::menu::CategoryPatch& patch,
                                                        const std::optional<std::string>& staff_id);
Result<void, MenuError> archive_category(Tx db, std::string_view id,
                                         const std::optional<std::string>& staff_id);
// The first live rate becomes the default whatever the input says.
Result<core::menu::TaxRate> create_tax_rate(Tx db, const core::menu::TaxRateNew& input,
                                            const std::optional<std::string>& staff_id);
// The default moves only by making another rate the default.
Result<core::menu::TaxRate, MenuError> update_tax_rate(Tx db, std::string_view id,
                                                       const core::menu::TaxRatePatch& patch,
                                                       const std::optional<std::string>& staff_id);
Result<void, MenuError> archive_tax_rate(Tx db, std::string_view id,
                                         const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- products

// Inserts the product, last in its category, with a recipe of its own (one
// unnamed size at the product's price). A missing tax rate takes the live
// default, a cleared one leaves the product untaxed.
Result<core::menu::Product, MenuError> create_product(Tx db, const core::menu::ProductInput& input,
                                                      const std::optional<std::string>& staff_id);
// Merges the patch onto the live product. The recipe follows a new name and
// the first live size's price row follows a new price. Appends
// "product.availability" when availability changed, else "product.updated".
Result<core::menu::Product, MenuError> update_product(Tx db, std::string_view id,
                                                      const core::menu::ProductPatch& patch,
                                                      const std::optional<std::string>& staff_id);
// Archives the product together with its recipe.
Result<void, MenuError> archive_product(Tx db, std::string_view id,
                                        const std::optional<std::string>& staff_id);

// ---------------------------------------------------------------- photos

// Photos are always stored as JPEG made by the hub itself, so that is the
// one type served.
inline constexpr std::string_view kPhotoContentType = "image/jpeg";

struct Photo {
    std::int64_t version = 0;
    std::string content_type;
    Blob data;
    bool operator==(const Photo&) const = default;
};

struct PhotoThumb {
    std::int64_t version = 0;
    std::optional<Blob> thumb;  // none until one is stored for this version
    bool operator==(const PhotoThumb&) const = default;
};

// A JPEG prepared by the hub, with its size in pixels.
struct NewPhoto {
    Blob data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The photo of a live product, or nothing.
Result<std::optional<Photo>> photo(Db db, std::string_view product_id);
Result<std::optional<PhotoThumb>> photo_thumb(Db db, std::string_view product_id);
// Stores (or with nothing removes) the photo and moves the version on;
// gives the product as it now reads.
Result<core::menu::Product, MenuError> set_photo(Tx db, std::string_view product_id,
                                                 const std::optional<NewPhoto>& photo,
                                                 const std::optional<std::string>& staff_id);
// Stores the thumbnail only while `version` is still the product's photo.
Result<void> set_photo_thumb(Tx db, std::string_view product_id, const Blob& thumb,
                             std::int64_t version);

}  // namespace tavlo::store::menu
