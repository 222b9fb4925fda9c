/*
 * Sets up a new restaurant once and reads its location back. `apply` refuses when a location row
 * exists and otherwise has `create` write the location, the tax rates, the owner and the stations
 * in turn. The first three each get an event right after their insert. Nothing here undoes earlier
 * steps when a later one fails, so the caller has to give up the transaction on an error.
 */
#include "tavlo/store/setup.hpp"

#include <nlohmann/json.hpp>

#include "column_reader.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/stations.hpp"
#include "try.hpp"

namespace tavlo::store::setup {

// Empty until setup has run. The query has no WHERE clause and takes the first row, relying on
// `apply` to refuse a second location.
Result<std::optional<core::setup::Location>> location(Db db) {
    return db.with([](Connection& conn) -> Result<std::optional<core::setup::Location>> {
        TAVLO_TRY(
            auto st,
            conn.query(
                "SELECT id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at FROM location"));
        TAVLO_TRY(auto row, detail::decode_first(st, [](detail::Columns& c) {
                      return LocationRow{
                          c.text("id"),       c.text("name"),   c.text("currency"),      c.int64("currency_digits"),
                          c.text("timezone"), c.text("locale"), c.flag("tax_inclusive"), c.int64("created_at")};
                  }));
        if (!row) return std::nullopt;
        LocationRow& r = *row;
        // A value that does not fit in a `uint8_t` becomes 2; cast directly, 256 would turn into
        // 0.
        const auto digits = r.currency_digits >= 0 && r.currency_digits <= 255
                                ? static_cast<std::uint8_t>(r.currency_digits)
                                : std::uint8_t{2};
        return core::setup::Location{std::move(r.id),       std::move(r.name),   std::move(r.currency), digits,
                                     std::move(r.timezone), std::move(r.locale), r.tax_inclusive,       r.created_at};
    });
}

namespace {

// The rows and events of a new restaurant, each step's failure ending it.
Result<core::setup::Location> create(Tx db, const core::setup::ValidSetup& setup, const std::string& pin_hash) {
    Connection& conn = db.conn();
    // One timestamp for all rows written here, so the location, tax rates and owner agree on when
    // they were created.
    const std::int64_t now = core::id::now_ms();
    core::setup::Location loc{core::id::new_id(), setup.restaurant_name, setup.currency, setup.currency_digits,
                              setup.timezone,     setup.locale,          setup.tax_inclusive, now};
    TAVLO_TRY_VOID(
        conn.execute("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, "
                     "tax_inclusive, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     loc.id, loc.name, loc.currency, loc.currency_digits, loc.timezone, loc.locale, loc.tax_inclusive,
                     loc.created_at));
    TAVLO_TRY_VOID(events::append(db, "location.created", "location", loc.id, core::json::to_value(loc)));

    for (std::size_t i = 0; i < setup.tax_rates.size(); ++i) {
        const auto& rate = setup.tax_rates[i];
        const std::string id = core::id::new_id();
        TAVLO_TRY_VOID(
            conn.execute("INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         id, rate.name, rate.rate_bp, rate.is_default, static_cast<std::int64_t>(i), now));
        nlohmann::json payload{{"id", id}, {"name", rate.name}, {"rateBp", rate.rate_bp}, {"isDefault", rate.is_default}};
        TAVLO_TRY_VOID(events::append(db, "tax_rate.created", "tax_rate", id, std::move(payload)));
    }

    const std::string owner_id = core::id::new_id();
    // The plain PIN is used here for its length alone. The row gets the hash made by the caller,
    // and the event below carries neither hash nor length.
    const auto pin_length = static_cast<std::int64_t>(core::text::char_count(setup.owner_pin));
    TAVLO_TRY_VOID(
        conn.execute("INSERT INTO staff (id, name, pin_hash, pin_length, role, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, 'owner', ?, ?)",
                     owner_id, setup.owner_name, pin_hash, pin_length, now, now));
    nlohmann::json owner{{"id", owner_id}, {"name", setup.owner_name}, {"role", "owner"}};
    TAVLO_TRY_VOID(events::append(db, "staff.created", "staff", owner_id, std::move(owner)));

    TAVLO_TRY_VOID(stations::upgrade(db));
    return loc;
}

}  // namespace

// Tells two refusals apart: `AlreadySetUp` when a location is found, `Failed` with the underlying
// error when a read or write goes wrong. The check uses the same `Tx` as the writes that follow
// it.
Result<core::setup::Location, SetupError> apply(Tx db, const core::setup::ValidSetup& setup,
                                                const std::string& pin_hash) {
    auto existing = location(db);
    if (!existing) return std::unexpected(SetupError{Failed{std::move(existing).error()}});
    if (*existing) return std::unexpected(SetupError{AlreadySetUp{}});
    auto created = create(db, setup, pin_hash);
    if (!created) return std::unexpected(SetupError{Failed{std::move(created).error()}});
    return std::move(*created);
}

}  // namespace tavlo::store::setup
