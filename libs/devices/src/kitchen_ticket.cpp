/*
 * Lays out one kitchen ticket as printer bytes: a centred heading, the items with their changes
 * and notes, then general notes and a cut. It keeps no state beyond a local Doc, whose calls run
 * in paper order. Bold and size stay on until changed, so each block switches them back before the
 * next begins.
 */
#include "tavlo/devices/kitchen_ticket.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavlo/devices/escpos.hpp"
#include "tavlo/devices/text.hpp"

namespace tavlo::devices::kitchen {

using escpos::Align;
using escpos::Size;

std::string render(const Ticket& t) {
    escpos::Doc doc(t.cols);
    doc.align(Align::Center).line(text::upper(t.station));
    doc.bold(true).size(Size::Double).line(fmt::format("#{}", t.number)).size(Size::Normal);
    if (t.added) doc.line(fmt::format("** {} **", t.lang == text::Lang::Es ? "ADICIONAL" : "ADD-ON"));
    doc.line(t.service).bold(false);
    doc.line(t.staff ? fmt::format("{} \xc2\xb7 {}", t.time, *t.staff) : t.time);
    doc.align(Align::Left).rule('=');

    for (const auto& l : t.lines) {
        doc.bold(true).size(Size::Tall).line(fmt::format("{}x {}", l.quantity, l.name)).size(Size::Normal).bold(false);
        // The leading spaces are an indent to Doc::line, which repeats it on wrapped lines, so
        // long options stay under their item.
        for (const auto& o : l.options) doc.line(fmt::format("   {}", o));
        // Changes are printed in bold, removals before extras, so that they stand out from the
        // plain options above.
        if (!l.removed.empty() || !l.extra.empty()) {
            doc.bold(true);
            for (const auto& name : l.removed) doc.line(fmt::format("   {} {}", t.lang.change(true), name));
            for (const auto& name : l.extra) doc.line(fmt::format("   {} {}", t.lang.change(false), name));
            doc.bold(false);
        }
        if (l.notes) doc.line(fmt::format("   > {}", *l.notes));
    }
    if (t.notes) doc.rule('-').bold(true).line(*t.notes).bold(false);
    doc.rule('=').feed(4).cut();
    return std::move(doc).into_bytes();
}

}  // namespace tavlo::devices::kitchen
