/*
 * Stores the printers and works out which of them prints receipts, opens the drawer and gets each
 * kitchen item. Printer rows are read through select, which has hydrate add the station ids, and
 * archived printers stay in the table but out of these reads. create and update store the row, let
 * write take the receipt and drawer flags from the others, record an event through emit and return
 * the row as read back. Receipt settings, local time text and the bill-printed mark live here as
 * well.
 */
#include "tavlo/store/printers.hpp"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_text.hpp"
#include "row_reader.hpp"
#include "try.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::store::printers {
namespace {

// The decoder in select asks for these columns by name, so both lists change together.
constexpr std::string_view kSelect =
    "SELECT id, name, kind, address, paper_mm, is_receipt, opens_drawer, answers_status FROM printer";

// Runs the query and then one hydrate per row on the snapshot's connection, so four printers cost
// five queries. The tail follows the table name directly and must begin with a space.
template <class... A>
std::expected<std::vector<Printer>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.snapshot([&](Connection& c) -> Result<std::vector<Printer>> {
        TAVLO_TRY(auto rows, detail::decode_rows(c.query(fmt::format("{}{}", kSelect, tail), args...),
                                                 [](const Statement& st) {
                                                     detail::Columns col(st);
                                                     Row r{col.text("id"),         col.text("name"),
                                                           col.text("kind"),       col.text("address"),
                                                           col.int64("paper_mm"),  col.flag("is_receipt"),
                                                           col.flag("opens_drawer"), col.flag("answers_status")};
                                                     return col.finish(std::move(r));
                                                 }));
        std::vector<Printer> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            TAVLO_TRY(auto p, hydrate(Db(c), std::move(row)));
            out.push_back(std::move(p));
        }
        return out;
    });
}

// The printer this call just wrote; gone, it is a store error.
Result<Printer> written(Db db, std::string_view id) {
    TAVLO_TRY(auto got, get(db, id));
    if (!got) return std::unexpected(Error::database(fmt::format("printer {} not found", id)));
    return std::move(*got);
}

}  // namespace

Result<Printer> hydrate(Db db, Row row) {
    return db.with([&](Connection& c) -> Result<Printer> {
        Printer p;
        // This query binds row.id, so it has to run before the id is moved out below. Links to
        // archived stations are left out.
        TAVLO_TRY(p.station_ids,
                  detail::decode_rows(c.query("SELECT sp.station_id FROM station_printer sp JOIN station s ON s.id = "
                                              "sp.station_id WHERE sp.printer_id = ? AND s.archived_at IS NULL "
                                              "ORDER BY s.sort, s.name",
                                              row.id),
                                      detail::text_of("station_id")));
        p.id = std::move(row.id);
        p.name = std::move(row.name);
        // An unknown stored kind reads as network.
        p.kind = core::json::enum_parse<core::printer::PrinterKind>(row.kind).value_or(core::printer::PrinterKind::network);
        p.address = std::move(row.address);
        p.paper_mm = row.paper_mm;
        p.is_receipt = row.is_receipt;
        p.opens_drawer = row.opens_drawer;
        p.answers_status = row.answers_status;
        return p;
    });
}

// The order matters to callers: receipt_of and drawer_printer take the first match, so among
// several flagged printers the receipt one, then the lower name, wins.
Result<std::vector<Printer>> list(Db db) {
    return select(db, " WHERE archived_at IS NULL ORDER BY is_receipt DESC, name");
}

Result<std::optional<Printer>> get(Db db, std::string_view id) {
    TAVLO_TRY(auto found, select(db, " WHERE id = ? AND archived_at IS NULL", id));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// The result points into the given list, which must outlive it and stay unchanged.
const Printer* receipt_of(const std::vector<Printer>& list) {
    for (const auto& p : list)
        if (p.is_receipt) return &p;
    // Without a flagged printer, a single one serves as the receipt printer. With none, or with
    // two or more unflagged, there is no answer.
    return list.size() == 1 ? &list.front() : nullptr;
}

Result<std::optional<Printer>> receipt_printer(Db db) {
    TAVLO_TRY(const auto all, list(db));
    const Printer* p = receipt_of(all);
    // Copied, since p points into the local list.
    return p ? std::optional<Printer>{*p} : std::nullopt;
}

// Unlike receipt_printer, this has no fallback: a single printer without the flag does not count.
Result<std::optional<Printer>> drawer_printer(Db db) {
    TAVLO_TRY(auto all, list(db));
    for (auto& p : all)
        if (p.opens_drawer) return std::optional<Printer>{std::move(p)};
    return std::nullopt;
}

// Groups the items by printer and heading. An item whose station Grill has printers A and B lands
// in two routes, both headed Grill; an item without a station goes to the receipt printer under
// that printer's own name. Within a route the items keep the order of item_ids.
Result<std::vector<KitchenRoute>> kitchen_routes(Db db, const std::vector<std::string>& item_ids) {
    return db.snapshot([&](Connection& c) -> Result<std::vector<KitchenRoute>> {
        TAVLO_TRY(const auto all, list(Db(c)));
        TAVLO_TRY(const auto areas, stations::list(Db(c)));
        const Printer* receipt = receipt_of(all);

        std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
        auto to_receipt = [&](const std::string& heading, const std::string& item) {
            // With no receipt printer the item gets no route, and the call still succeeds.
            if (receipt) groups[{receipt->id, heading}].push_back(item);
        };
        TAVLO_TRY(auto st, c.prepare("SELECT station_id FROM order_item WHERE id = ?"));
        for (const auto& item : item_ids) {
            // One prepared statement serves all items; SQLite refuses a new binding until the
            // previous run is reset.
            st.reset();
            TAVLO_TRY_VOID(st.bind(1, item));
            TAVLO_TRY(auto row, detail::decode_first(st, detail::opt_text_of("station_id")));
            // The outer optional is empty when the order item does not exist, the inner one when
            // its station is NULL. Both count as no station.
            const std::optional<std::string> station_id = row.value_or(std::nullopt);
            const core::station::Station* area = nullptr;
            if (station_id) {
                auto it = std::find_if(areas.begin(), areas.end(),
                                       [&](const core::station::Station& s) { return s.id == *station_id; });
                if (it != areas.end()) area = &*it;
            }
            // Also reached when the station id is set but not in the list of stations.
            if (!area) {
                if (receipt) to_receipt(receipt->name, item);
                continue;
            }
            // A station without printers still heads its own slip, on the receipt printer.
            if (area->printer_ids.empty()) {
                to_receipt(area->name, item);
                continue;
            }
            for (const auto& p : all) {
                if (std::find(area->printer_ids.begin(), area->printer_ids.end(), p.id) != area->printer_ids.end())
                    groups[{p.id, area->name}].push_back(item);
            }
        }

        std::vector<KitchenRoute> out;
        for (auto& [key, ids] : groups) {
            // The map holds only printer ids, so the full printer is looked up again and copied
            // into its route.
            auto it = std::find_if(all.begin(), all.end(), [&key = key](const Printer& p) { return p.id == key.first; });
            if (it == all.end()) continue;
            out.push_back(KitchenRoute{*it, key.second, std::move(ids)});
        }
        // The map yields routes by printer id, then heading. A stable sort keeps that order among
        // equal names, so two printers with the same name do not mix their routes.
        std::stable_sort(out.begin(), out.end(),
                         [](const KitchenRoute& a, const KitchenRoute& b) { return a.printer.name < b.printer.name; });
        return out;
    });
}

// Gives the defaults when nothing is stored, and also when the stored text is valid JSON that does
// not fit ReceiptSettings.
Result<ReceiptSettings> receipt_settings(Db db) {
    return db.with([&](Connection& c) -> Result<ReceiptSettings> {
        TAVLO_TRY(const auto stored, detail::decode_first(c.query("SELECT value FROM setting WHERE key = ?", "receipt"),
                                                          detail::text_of("value")));
        if (!stored) return ReceiptSettings{};
        // Read from the stored text itself, so that a duplicated key is seen.
        auto read = core::json::read_json<ReceiptSettings>(*stored);
        if (read) return std::move(*read);
        // Tells the two failures apart: text that is not JSON returns an error here, while other
        // JSON falls through to the defaults.
        TAVLO_TRY_VOID(detail::parse_json(*stored, "setting"));
        return ReceiptSettings{};
    });
}

// Formats a time in the location's zone, or in UTC when the zone is missing or unknown. In UTC,
// 90061000 ms is one day, one hour, one minute and one second, which gives "02/01/1970 01:01" with
// the date and "01:01" without.
Result<std::string> local_time(Db db, std::int64_t at_ms, bool with_date) {
    TAVLO_TRY(const auto stored, db.with([&](Connection& c) {
                  return detail::decode_first(c.query("SELECT timezone FROM location"),
                                              detail::opt_text_of("timezone"));
              }));
    const auto name = stored.value_or(std::nullopt);
    const date::time_zone* zone = name ? core::setup::find_zone(*name) : nullptr;
    if (!zone) zone = core::setup::find_zone("UTC");

    using namespace std::chrono;
    // The calendar's years stop at ±32767; a day's margin leaves room for the zone's offset.
    constexpr std::int64_t kDayMs = 86'400'000;
    constexpr std::int64_t kMin =
        duration_cast<milliseconds>(date::sys_days(date::year::min() / date::January / 1).time_since_epoch()).count() +
        kDayMs;
    constexpr std::int64_t kMax =
        duration_cast<milliseconds>(date::sys_days(date::year::max() / date::December / 31).time_since_epoch()).count() -
        kDayMs;
    // A time outside the range prints as the epoch instead of failing.
    if (at_ms < kMin || at_ms > kMax) at_ms = 0;
    // Floor rather than truncation, so times before 1970 round down too: -1 ms falls in 23:59 of
    // the day before.
    const auto at = std::chrono::floor<minutes>(sys_time<milliseconds>(milliseconds(at_ms)));
    const char* format = with_date ? "%d/%m/%Y %H:%M" : "%H:%M";
    // Reached only when the UTC lookup fails as well; the unzoned time is already UTC.
    if (!zone) return date::format(format, at);
    return date::format(format, date::make_zoned(zone, at));
}

// Keeps each flag on one printer at most by clearing it on the others. It does not set the flag on
// id itself, which the caller's own statement has done. A false flag changes nothing, so taking it
// off the one receipt printer leaves none flagged.
Result<void> write(Tx db, std::string_view id, bool is_receipt, bool opens_drawer) {
    return db.with([&](Connection& c) -> Result<void> {
        if (is_receipt) TAVLO_TRY_VOID(c.execute("UPDATE printer SET is_receipt = 0 WHERE id != ?", id));
        if (opens_drawer) TAVLO_TRY_VOID(c.execute("UPDATE printer SET opens_drawer = 0 WHERE id != ?", id));
        return {};
    });
}

// The event carries the id alone, and archive sends the same kind as create and update, so a
// listener has to read the printer to learn what changed.
Result<void> emit(Tx db, std::string_view id, const Actor& actor) {
    TAVLO_TRY_VOID(events::append(db, "printer.updated", "printer", std::string(id), nlohmann::json{{"id", id}},
                                  actor.device_id, actor.staff_id));
    return {};
}

Result<Printer> create(Tx db, const PrinterInput& input, const Actor& actor) {
    const std::string id = core::id::new_id();
    const std::int64_t now = core::id::now_ms();
    TAVLO_TRY(const auto all, list(db));
    // When no live printer has the receipt flag, the new one gets it whatever the input says. The
    // first printer therefore always becomes the receipt printer.
    const bool is_receipt =
        input.is_receipt || std::none_of(all.begin(), all.end(), [](const Printer& p) { return p.is_receipt; });
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute(
            // Whether it answers status requests is learnt from the printer's first answer.
            "INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, opens_drawer, answers_status, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
            id, input.name, core::json::enum_text(input.kind), input.address, input.paper_mm, is_receipt,
            input.opens_drawer, now, now);
    }));
    // Takes the computed is_receipt, not the one from the input, so that it agrees with the row
    // just inserted.
    TAVLO_TRY_VOID(write(db, id, is_receipt, input.opens_drawer));
    TAVLO_TRY_VOID(emit(db, id, actor));
    return written(db, id);
}

Result<Printer, PrinterError> update(Tx db, std::string_view id, const PrinterInput& input, const Actor& actor) {
    // In an UPDATE, SQL reads the old values on the right-hand side, so the CASE compares the
    // stored kind and address with the new ones. A mere rename keeps answers_status; a new address
    // sets it to 0.
    TAVLO_TRY(const auto changed, db.with([&](Connection& c) {
        return c.execute(
            "UPDATE printer SET name = ?, kind = ?, address = ?, paper_mm = ?, is_receipt = ?, opens_drawer = ?, "
            // Another address may be another printer: whether it answers status is not known yet.
            "answers_status = CASE WHEN kind = ? AND address = ? THEN answers_status ELSE 0 END, "
            "updated_at = ? WHERE id = ? AND archived_at IS NULL",
            input.name, core::json::enum_text(input.kind), input.address, input.paper_mm, input.is_receipt,
            input.opens_drawer, core::json::enum_text(input.kind), input.address, core::id::now_ms(), id);
    }));
    // An unknown or archived id stops here, before write could clear the flags of the other
    // printers.
    if (changed == 0) return std::unexpected(NotFound{});
    TAVLO_TRY_VOID(write(db, id, input.is_receipt, input.opens_drawer));
    TAVLO_TRY_VOID(emit(db, id, actor));
    return written(db, id);
}

// Keeps the row but drops its flags and station links. No other printer is given the flags in its
// place; receipt_of then falls back to a single remaining printer.
Result<void, PrinterError> archive(Tx db, std::string_view id, const Actor& actor) {
    TAVLO_TRY(const auto changed, db.with([&](Connection& c) {
        return c.execute(
            "UPDATE printer SET archived_at = ?, is_receipt = 0, opens_drawer = 0 WHERE id = ? AND archived_at IS NULL",
            core::id::now_ms(), id);
    }));
    // Archiving a second time ends here, so it keeps the first archived_at and sends no second
    // event.
    if (changed == 0) return std::unexpected(NotFound{});
    TAVLO_TRY_VOID(
        db.with([&](Connection& c) { return c.execute("DELETE FROM station_printer WHERE printer_id = ?", id); }));
    TAVLO_TRY_VOID(emit(db, id, actor));
    return {};
}

Result<void> save_receipt_settings(Tx db, const ReceiptSettings& settings, const Actor& actor) {
    const nlohmann::json value = core::json::to_value(settings);
    // The key must match the one receipt_settings reads. The event below carries the same value in
    // full.
    TAVLO_TRY_VOID(settings::set(db, "receipt", value));
    TAVLO_TRY_VOID(events::append(db, "settings.updated", "setting", "receipt", value, actor.device_id, actor.staff_id));
    return {};
}

// Leaves updated_at alone and sends no event. An unknown or archived printer is no error.
Result<void> set_answers_status(Tx db, std::string_view id, bool answers) {
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute("UPDATE printer SET answers_status = ? WHERE id = ? AND archived_at IS NULL", answers, id);
    }));
    return {};
}

// Marks only an order that is still open; for another status or an unknown id it succeeds without
// a change. Printing the bill again replaces the earlier time.
Result<void> mark_bill_printed(Tx db, std::string_view order_id) {
    TAVLO_TRY_VOID(db.with([&](Connection& c) {
        return c.execute("UPDATE orders SET bill_printed_at = ? WHERE id = ? AND status = 'open'", core::id::now_ms(),
                         order_id);
    }));
    return {};
}

}  // namespace tavlo::store::printers
