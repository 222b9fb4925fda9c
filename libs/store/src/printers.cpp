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
#include "tavlo/core/error.hpp"
#include "tavlo/core/id.hpp"
#include "tavlo/core/json/record.hpp"
#include "tavlo/core/setup.hpp"
#include "tavlo/store/events.hpp"
#include "tavlo/store/settings.hpp"

namespace tavlo::store::printers {
namespace {

constexpr std::string_view kSelect =
    "SELECT id, name, kind, address, paper_mm, is_receipt, opens_drawer FROM printer";

template <class... A>
std::expected<std::vector<Printer>, Error> select(Db db, std::string_view tail, const A&... args) {
    return db.with([&](Connection& c) -> std::expected<std::vector<Printer>, Error> {
        auto st = c.query(fmt::format("{}{}", kSelect, tail), args...);
        if (!st) return std::unexpected(st.error());
        std::vector<Row> rows;
        auto read = detail::each_row(*st, [&](Statement& s) {
            rows.push_back(Row{s.text(0), s.text(1), s.text(2), s.text(3), s.int64(4), s.int64(5) != 0, s.int64(6) != 0});
        });
        if (!read) return std::unexpected(read.error());
        std::vector<Printer> out;
        out.reserve(rows.size());
        for (auto& row : rows) {
            auto p = hydrate(Db(c), std::move(row));
            if (!p) return std::unexpected(p.error());
            out.push_back(std::move(*p));
        }
        return out;
    });
}

Printer must_exist(std::expected<std::optional<Printer>, Error>& got, const char* what) {
    if (!*got) throw core::InternalError(what);
    return std::move(**got);
}

}  // namespace

std::expected<Printer, Error> hydrate(Db db, Row row) {
    return db.with([&](Connection& c) -> std::expected<Printer, Error> {
        auto st = c.query(
            "SELECT sp.station_id FROM station_printer sp JOIN station s ON s.id = sp.station_id "
            "WHERE sp.printer_id = ? AND s.archived_at IS NULL ORDER BY s.sort, s.name",
            row.id);
        if (!st) return std::unexpected(st.error());
        Printer p;
        auto read = detail::each_row(*st, [&](Statement& s) { p.station_ids.push_back(s.text(0)); });
        if (!read) return std::unexpected(read.error());
        p.id = std::move(row.id);
        p.name = std::move(row.name);
        p.kind = core::json::enum_parse<core::printer::PrinterKind>(row.kind).value_or(core::printer::PrinterKind::network);
        p.address = std::move(row.address);
        p.paper_mm = row.paper_mm;
        p.is_receipt = row.is_receipt;
        p.opens_drawer = row.opens_drawer;
        return p;
    });
}

std::expected<std::vector<Printer>, Error> list(Db db) {
    return select(db, " WHERE archived_at IS NULL ORDER BY is_receipt DESC, name");
}

std::expected<std::optional<Printer>, Error> get(Db db, std::string_view id) {
    auto found = select(db, " WHERE id = ? AND archived_at IS NULL", id);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return std::optional<Printer>{};
    return std::optional<Printer>{std::move(found->front())};
}

const Printer* receipt_of(const std::vector<Printer>& list) {
    for (const auto& p : list)
        if (p.is_receipt) return &p;
    return list.size() == 1 ? &list.front() : nullptr;
}

std::expected<std::optional<Printer>, Error> receipt_printer(Db db) {
    auto all = list(db);
    if (!all) return std::unexpected(all.error());
    const Printer* p = receipt_of(*all);
    return p ? std::optional<Printer>{*p} : std::nullopt;
}

std::expected<std::optional<Printer>, Error> drawer_printer(Db db) {
    auto all = list(db);
    if (!all) return std::unexpected(all.error());
    for (auto& p : *all)
        if (p.opens_drawer) return std::optional<Printer>{std::move(p)};
    return std::optional<Printer>{};
}

std::expected<std::vector<KitchenRoute>, Error> kitchen_routes(Db db, const std::vector<std::string>& item_ids) {
    return db.with([&](Connection& c) -> std::expected<std::vector<KitchenRoute>, Error> {
        auto all = list(Db(c));
        if (!all) return std::unexpected(all.error());
        auto areas = stations::list(Db(c));
        if (!areas) return std::unexpected(areas.error());
        const Printer* receipt = receipt_of(*all);

        std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
        auto to_receipt = [&](const std::string& heading, const std::string& item) {
            if (receipt) groups[{receipt->id, heading}].push_back(item);
        };
        auto st = c.prepare("SELECT station_id FROM order_item WHERE id = ?");
        if (!st) return std::unexpected(st.error());
        for (const auto& item : item_ids) {
            st->reset();
            if (auto b = st->bind(1, item); !b) return std::unexpected(b.error());
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            std::optional<std::string> station_id = *row ? st->opt_text(0) : std::nullopt;
            const core::station::Station* area = nullptr;
            if (station_id) {
                auto it = std::find_if(areas->begin(), areas->end(),
                                       [&](const core::station::Station& s) { return s.id == *station_id; });
                if (it != areas->end()) area = &*it;
            }
            if (!area) {
                if (receipt) to_receipt(receipt->name, item);
                continue;
            }
            if (area->printer_ids.empty()) {
                to_receipt(area->name, item);
                continue;
            }
            for (const auto& p : *all) {
                if (std::find(area->printer_ids.begin(), area->printer_ids.end(), p.id) != area->printer_ids.end())
                    groups[{p.id, area->name}].push_back(item);
            }
        }

        std::vector<KitchenRoute> out;
        for (auto& [key, ids] : groups) {
            auto it = std::find_if(all->begin(), all->end(), [&](const Printer& p) { return p.id == key.first; });
            if (it == all->end()) continue;
            out.push_back(KitchenRoute{*it, key.second, std::move(ids)});
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const KitchenRoute& a, const KitchenRoute& b) { return a.printer.name < b.printer.name; });
        return out;
    });
}

std::expected<ReceiptSettings, Error> receipt_settings(Db db) {
    return db.with([&](Connection& c) -> std::expected<ReceiptSettings, Error> {
        auto st = c.query("SELECT value FROM setting WHERE key = ?", "receipt");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return ReceiptSettings{};
        const std::string text = st->text(0);
        // Read from the stored text itself, so that a duplicated key is seen.
        auto read = core::json::read_json<ReceiptSettings>(text);
        if (read) return std::move(*read);
        if (auto value = detail::parse_json(text, "setting"); !value) return std::unexpected(value.error());
        return ReceiptSettings{};
    });
}

std::expected<std::string, Error> local_time(Db db, std::int64_t at_ms, bool with_date) {
    auto name = db.with([&](Connection& c) -> std::expected<std::optional<std::string>, Error> {
        auto st = c.query("SELECT timezone FROM location");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        return st->opt_text(0);
    });
    if (!name) return std::unexpected(name.error());
    const date::time_zone* zone = *name ? core::setup::find_zone(**name) : nullptr;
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
    if (at_ms < kMin || at_ms > kMax) at_ms = 0;
    const auto at = floor<minutes>(sys_time<milliseconds>(milliseconds(at_ms)));
    const char* format = with_date ? "%d/%m/%Y %H:%M" : "%H:%M";
    if (!zone) return date::format(format, at);
    return date::format(format, date::make_zoned(zone, at));
}

std::expected<void, Error> write(Db db, std::string_view id, bool is_receipt, bool opens_drawer) {
    return db.with([&](Connection& c) -> std::expected<void, Error> {
        if (is_receipt) {
            if (auto r = c.execute("UPDATE printer SET is_receipt = 0 WHERE id != ?", id); !r)
                return std::unexpected(r.error());
        }
        if (opens_drawer) {
            if (auto r = c.execute("UPDATE printer SET opens_drawer = 0 WHERE id != ?", id); !r)
                return std::unexpected(r.error());
        }
        return {};
    });
}

std::expected<void, Error> emit(Db db, std::string_view id, const Actor& actor) {
    auto e = events::append(db, "printer.updated", "printer", std::string(id), nlohmann::json{{"id", id}},
                            actor.device_id, actor.staff_id);
    if (!e) return std::unexpected(e.error());
    return {};
}

std::expected<Printer, Error> create(Db db, const PrinterInput& input, const Actor& actor) {
    const std::string id = core::id::new_id();
    const std::int64_t now = core::id::now_ms();
    auto all = list(db);
    if (!all) return std::unexpected(all.error());
    const bool is_receipt =
        input.is_receipt || std::none_of(all->begin(), all->end(), [](const Printer& p) { return p.is_receipt; });
    auto r = db.with([&](Connection& c) {
        return c.execute(
            "INSERT INTO printer (id, name, kind, address, paper_mm, is_receipt, opens_drawer, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            id, input.name, core::json::enum_text(input.kind), input.address, input.paper_mm, is_receipt,
            input.opens_drawer, now, now);
    });
    if (!r) return std::unexpected(r.error());
    if (auto w = write(db, id, is_receipt, input.opens_drawer); !w) return std::unexpected(w.error());
    if (auto e = emit(db, id, actor); !e) return std::unexpected(e.error());
    auto got = get(db, id);
    if (!got) return std::unexpected(got.error());
    return must_exist(got, "just created");
}

std::expected<Printer, PrinterError> update(Db db, std::string_view id, const PrinterInput& input, const Actor& actor) {
    auto changed = db.with([&](Connection& c) {
        return c.execute(
            "UPDATE printer SET name = ?, kind = ?, address = ?, paper_mm = ?, is_receipt = ?, opens_drawer = ?, "
            "updated_at = ? WHERE id = ? AND archived_at IS NULL",
            input.name, core::json::enum_text(input.kind), input.address, input.paper_mm, input.is_receipt,
            input.opens_drawer, core::id::now_ms(), id);
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(NotFound{});
    if (auto w = write(db, id, input.is_receipt, input.opens_drawer); !w) return std::unexpected(w.error());
    if (auto e = emit(db, id, actor); !e) return std::unexpected(e.error());
    auto got = get(db, id);
    if (!got) return std::unexpected(got.error());
    return must_exist(got, "exists");
}

std::expected<void, PrinterError> archive(Db db, std::string_view id, const Actor& actor) {
    auto changed = db.with([&](Connection& c) {
        return c.execute(
            "UPDATE printer SET archived_at = ?, is_receipt = 0, opens_drawer = 0 WHERE id = ? AND archived_at IS NULL",
            core::id::now_ms(), id);
    });
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(NotFound{});
    auto unlinked = db.with([&](Connection& c) { return c.execute("DELETE FROM station_printer WHERE printer_id = ?", id); });
    if (!unlinked) return std::unexpected(unlinked.error());
    if (auto e = emit(db, id, actor); !e) return std::unexpected(e.error());
    return {};
}

std::expected<void, Error> save_receipt_settings(Db db, const ReceiptSettings& settings, const Actor& actor) {
    const nlohmann::json value = core::json::to_value(settings);
    if (auto s = settings::set(db, "receipt", value); !s) return std::unexpected(s.error());
    auto e = events::append(db, "settings.updated", "setting", "receipt", value, actor.device_id, actor.staff_id);
    if (!e) return std::unexpected(e.error());
    return {};
}

std::expected<void, Error> mark_bill_printed(Db db, std::string_view order_id) {
    auto r = db.with([&](Connection& c) {
        return c.execute("UPDATE orders SET bill_printed_at = ? WHERE id = ? AND status = 'open'", core::id::now_ms(),
                         order_id);
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace tavlo::store::printers
