#pragma once

// The floor plan: areas, their tables with a summary of each table's open
// order, and the inputs that change the plan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/json/record.hpp"
#include "tavlo/core/kitchen.hpp"
#include "tavlo/core/money.hpp"
#include "tavlo/core/validation.hpp"

namespace tavlo::core::floor {

// One area of the floor, shown by ascending sort, then name.
struct Area {
    std::string id;
    std::string name;
    std::int64_t sort = 0;
    bool operator==(const Area&) const = default;
};
constexpr auto describe(json::Tag<Area>) {
    return json::record<Area>("Area", json::field("id", &Area::id), json::field("name", &Area::name),
                              json::field("sort", &Area::sort));
}

// One dining table. The three open-order fields are all set or all absent.
struct Table {
    std::string id;
    std::string area_id;
    std::string name;
    std::int64_t seats = 2;
    std::int64_t sort = 0;
    std::optional<std::string> open_order_id;
    std::optional<std::string> open_order_number;
    std::optional<Money> open_order_total_cents;
    bool bill_printed = false;
    std::optional<kitchen::KitchenStatus> kitchen_status;
    std::optional<std::string> joined_to;  // the host table while pushed against it
    bool operator==(const Table&) const = default;
};
constexpr auto describe(json::Tag<Table>) {
    return json::record<Table>(
        "Table", json::field("id", &Table::id), json::field("areaId", &Table::area_id),
        json::field("name", &Table::name), json::field("seats", &Table::seats), json::field("sort", &Table::sort),
        json::field("openOrderId", &Table::open_order_id).description("The open order using this table, if any."),
        json::field("openOrderNumber", &Table::open_order_number),
        json::field("openOrderTotalCents", &Table::open_order_total_cents),
        json::field("billPrinted", &Table::bill_printed)
            .description("The bill for the open order was printed (waiting to pay)."),
        json::field("kitchenStatus", &Table::kitchen_status)
            .description("The open order's kitchen progress (`ready`: everything sent is ready)."),
        json::field("joinedTo", &Table::joined_to)
            .description("Pushed against this table to seat one party: it shares that table's\n"
                         "order and takes none of its own until the tables are split."));
}

// The whole plan: live areas and their tables, in display order.
struct Floor {
    std::vector<Area> areas;
    std::vector<Table> tables;
    bool operator==(const Floor&) const = default;
};
constexpr auto describe(json::Tag<Floor>) {
    return json::record<Floor>("Floor", json::field("areas", &Floor::areas), json::field("tables", &Floor::tables));
}

// Creates or changes an area.
struct AreaInput {
    std::string name;
    std::optional<std::int64_t> sort;

    // Trims the name: 1 to 40 characters.
    static std::expected<AreaInput, validation::ValidationErrors> validate(AreaInput in);

    bool operator==(const AreaInput&) const = default;
};
constexpr auto describe(json::Tag<AreaInput>) {
    return json::record<AreaInput>("AreaInput", json::field("name", &AreaInput::name).text(40),
                                   json::field("sort", &AreaInput::sort));
}

// Creates or changes a table. Whether the area exists is the store's concern.
struct TableInput {
    std::string area_id;
    std::string name;
    std::int64_t seats = 2;
    std::optional<std::int64_t> sort;

    // Trims the name (1 to 20 characters); seats from 1 to 50.
    static std::expected<TableInput, validation::ValidationErrors> validate(TableInput in);

    bool operator==(const TableInput&) const = default;
};
constexpr auto describe(json::Tag<TableInput>) {
    return json::record<TableInput>("TableInput", json::field("areaId", &TableInput::area_id),
                                    json::field("name", &TableInput::name).text(20),
                                    json::field("seats", &TableInput::seats).defaulted().range(1, 50),
                                    json::field("sort", &TableInput::sort));
}

// Pushes a table against the one in the request path, which hosts the party.
struct JoinInput {
    std::string table_id;
    bool operator==(const JoinInput&) const = default;
};
constexpr auto describe(json::Tag<JoinInput>) {
    return json::record<JoinInput>("JoinInput", json::field("tableId", &JoinInput::table_id))
        .description("Joins a table to the one in the path (which hosts the party).");
}

}  // namespace tavlo::core::floor

// Instantiated once in the library (TAVLO_JSON_INSTANTIATE).
#define TAVLO_CORE_FLOOR_RECORDS(X) \
    X(tavlo::core::floor::Area) \
    X(tavlo::core::floor::Table) \
    X(tavlo::core::floor::Floor) \
    X(tavlo::core::floor::AreaInput) \
    X(tavlo::core::floor::TableInput) \
    X(tavlo::core::floor::JoinInput)
TAVLO_CORE_FLOOR_RECORDS(TAVLO_JSON_EXTERN)
