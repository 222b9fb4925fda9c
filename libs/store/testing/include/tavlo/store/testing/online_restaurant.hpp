#pragma once

// The rows online orders are tested against, by the store's tests and the
// online plugin's alike: a restaurant with a kitchen (the fallback work
// area), a bar, a taco and a cola (made at the bar).

namespace tavlo::store::test {

inline constexpr const char* kOnlineRestaurant = R"sql(
    INSERT INTO location (id, name, currency, currency_digits, timezone, locale, tax_inclusive, created_at)
        VALUES ('loc', 'Casa', 'MXN', 2, 'UTC', 'es', 0, 0);
    INSERT INTO staff (id, name, pin_hash, role, created_at, updated_at) VALUES ('s1', 'Ana', 'x', 'manager', 0, 0);
    INSERT INTO station (id, name, is_fallback, created_at, updated_at) VALUES ('kitchen', 'Kitchen', 1, 0, 0);
    INSERT INTO station (id, name, when_closed, created_at, updated_at) VALUES ('bar', 'Bar', 'hide', 0, 0);
    INSERT INTO category (id, name, color, created_at) VALUES ('food', 'Food', '#fff', 0);
    INSERT INTO product (id, category_id, name, price_cents, station_id, created_at, updated_at) VALUES
        ('taco', 'food', 'Taco', 500, NULL, 0, 0), ('cola', 'food', 'Cola', 200, 'bar', 0, 0);
)sql";

}  // namespace tavlo::store::test
