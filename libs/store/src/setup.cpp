#include "tavlo/store/setup.hpp"

#include <nlohmann/json.hpp>

#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/text.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/stations.hpp"

namespace tavlo::store::setup {

std::expected<std::optional<core::setup::Location>, Error> location(Db db) {
    return db.with([](Connection& conn) -> std::expected<std::optional<core::setup::Location>, Error> {
        auto st = conn.query(
            "SELECT id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at FROM location");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::nullopt;
        LocationRow r{st->text(0), st->text(1), st->text(2), st->int64(3),
                      st->text(4), st->text(5), st->int64(6) != 0, st->int64(7)};
        const auto digits = r.currency_digits >= 0 && r.currency_digits <= 255
                                ? static_cast<std::uint8_t>(r.currency_digits)
                                : std::uint8_t{2};
        return core::setup::Location{std::move(r.id),       std::move(r.name),   std::move(r.currency), digits,
                                     std::move(r.timezone), std::move(r.locale), r.tax_inclusive,       r.created_at};
    });
}

std::expected<core::setup::Location, SetupError> apply(Connection& conn, const core::setup::ValidSetup& setup,
                                                       const std::string& pin_hash) {
    auto fail = [](Error e) { return std::unexpected(SetupError{Failed{std::move(e)}}); };

    auto existing = location(conn);
    if (!existing) return fail(existing.error());
    if (*existing) return std::unexpected(SetupError{AlreadySetUp{}});

    const std::int64_t now = core::id::now_ms();
    core::setup::Location loc{core::id::new_id(), setup.restaurant_name, setup.currency, setup.currency_digits,
                              setup.timezone,     setup.locale,          setup.tax_inclusive, now};
    if (auto r = conn.execute("INSERT INTO location (id, name, currency, currency_digits, timezone, locale, "
                              "tax_inclusive, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                              loc.id, loc.name, loc.currency, loc.currency_digits, loc.timezone, loc.locale,
                              loc.tax_inclusive, loc.created_at);
        !r)
        return fail(r.error());
    if (auto e = events::append(conn, "location.created", "location", loc.id, core::json::to_value(loc)); !e)
        return fail(e.error());

    for (std::size_t i = 0; i < setup.tax_rates.size(); ++i) {
        const auto& rate = setup.tax_rates[i];
        const std::string id = core::id::new_id();
        if (auto r = conn.execute("INSERT INTO tax_rate (id, name, rate_bp, is_default, sort, created_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?)",
                                  id, rate.name, rate.rate_bp, rate.is_default, static_cast<std::int64_t>(i), now);
            !r)
            return fail(r.error());
        nlohmann::json payload{{"id", id}, {"name", rate.name}, {"rateBp", rate.rate_bp}, {"isDefault", rate.is_default}};
        if (auto e = events::append(conn, "tax_rate.created", "tax_rate", id, std::move(payload)); !e)
            return fail(e.error());
    }

    const std::string owner_id = core::id::new_id();
    const auto pin_length = static_cast<std::int64_t>(core::text::char_count(setup.owner_pin));
    if (auto r = conn.execute("INSERT INTO staff (id, name, pin_hash, pin_length, role, created_at, updated_at) "
                              "VALUES (?, ?, ?, ?, 'owner', ?, ?)",
                              owner_id, setup.owner_name, pin_hash, pin_length, now, now);
        !r)
        return fail(r.error());
    nlohmann::json owner{{"id", owner_id}, {"name", setup.owner_name}, {"role", "owner"}};
    if (auto e = events::append(conn, "staff.created", "staff", owner_id, std::move(owner)); !e)
        return fail(e.error());

    if (auto r = stations::upgrade(conn); !r) return fail(r.error());
    return loc;
}

}  // namespace tavlo::store::setup
