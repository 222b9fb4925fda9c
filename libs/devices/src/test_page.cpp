/*
 * Builds a page for checking a printer's paper width and character set by eye. It goes through the
 * same Doc calls as real documents, so what it shows holds for them too.
 */
#include "tavlo/devices/test_page.hpp"

#include <utility>

#include "tavlo/devices/escpos.hpp"

namespace tavlo::devices {

using escpos::Align;
using escpos::Size;

std::string test_page(std::string_view printer_name, unsigned cols, text::Lang lang) {
    const bool es = lang == text::Lang::Es;
    // Exactly one line wide: on narrower paper it wraps, which the hint explains.
    std::string ruler;
    // The digits repeat 0 to 9, so the last one printed tells where the paper ends: at 32 columns
    // the ruler finishes with 1.
    for (unsigned i = 0; i < cols; ++i) ruler.push_back(static_cast<char>('0' + i % 10));

    escpos::Doc doc(cols);
    doc.align(Align::Center).size(Size::Double).line("tavlo").size(Size::Normal);
    doc.line(printer_name);
    doc.line(es ? "Impresora lista" : "Printer ready");
    doc.align(Align::Left).rule('-');
    // Accented letters, inverted marks and the euro sign, all outside ASCII: wrong glyphs here
    // mean the printer reads the bytes in another code page.
    doc.line("\xc3\xa1\xc3\xa9\xc3\xad\xc3\xb3\xc3\xba \xc3\xb1 \xc2\xbf? \xc2\xa1! \xe2\x82\xac");
    doc.line(ruler);
    doc.line(es ? "Si los n\xc3\xbameros se cortan o pasan a otro rengl\xc3\xb3n, cambia el ancho de papel en "
                  "Ajustes > Impresoras."
                : "If the numbers are cut off or wrap to a second line, change the paper width in Settings > "
                  "Printers.");
    doc.feed(3).cut();
    return std::move(doc).into_bytes();
}

}  // namespace tavlo::devices
