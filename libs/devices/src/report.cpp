/*
 * Lays out a report as printer bytes: a centred heading, titled sections of two-column rows, then
 * totals in bold. Cell texts arrive already formatted and are placed by Doc::pair.
 */
#include "tavlo/devices/report.hpp"

#include <utility>

#include "tavlo/devices/escpos.hpp"

namespace tavlo::devices::report {

using escpos::Align;
using escpos::Size;

std::string render(const Report& r) {
    escpos::Doc doc(r.cols);
    doc.align(Align::Center).bold(true).size(Size::Double).line(r.title).size(Size::Normal).bold(false);
    for (const auto& h : r.header) doc.line(h);
    doc.align(Align::Left);
    for (const auto& s : r.sections) {
        // Skipping here also drops the rule and title, so no heading stands over nothing.
        if (s.rows.empty()) continue;
        doc.rule('-').bold(true).line(s.title).bold(false);
        for (const auto& row : s.rows) doc.pair(row.left, row.right);
    }
    if (!r.totals.empty()) {
        doc.rule('=').bold(true);
        for (const auto& row : r.totals) doc.pair(row.left, row.right);
        doc.bold(false);
    }
    doc.feed(4).cut();
    return std::move(doc).into_bytes();
}

}  // namespace tavlo::devices::report
